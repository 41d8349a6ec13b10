// New PDF files the program reserves for the page to write: save-as targets and copy names.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct App;

// Equal to a path reserved in this run (save-as or copy). Reserved paths are kept in one list of
// the module for the whole run; nothing removes them.
bool made_this_run(const std::filesystem::path& path);
void add_made_this_run(const std::filesystem::path& path);
// Empties that list. For tests, so that each starts as a new run would.
void forget_made_this_run();

// The first of "{stem} - Quarn.pdf", "{stem} - Quarn 2.pdf" … "{stem} - Quarn 999.pdf" in `folder`
// that nothing on disk occupies and that was not reserved in this run; none when all are taken.
std::optional<std::filesystem::path> free_pdf_name(const std::filesystem::path& folder, std::string_view stem);

// The name that save-as suggests for the page's `name`: without characters that cannot stand in a
// file name, surrounding white space and trailing ".pdf", then with ".pdf"; none when nothing is left.
std::optional<std::string> clean_suggested_name(std::string_view name);

// The native save dialog on `folder` with `suggested` and one "PDF" filter; none when cancelled.
std::optional<std::filesystem::path> ask_save_path(App& app, const std::filesystem::path& folder,
                                                   const std::string& suggested);

}  // namespace quarn
