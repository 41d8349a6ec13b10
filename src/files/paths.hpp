// The working folder and the rules that keep every page-supplied path inside it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

struct App;

// The folder "Quarn" in the documents folder (else in the home folder), created when missing and
// returned in canonical form. Worked out afresh on every call.
std::optional<std::filesystem::path> root_folder(App& app, std::string& error);

// Whether a relative path text from the page passes the path rules.
bool check_rel_path(std::string_view rel);

// The validated components of a relative path text ("/" and "\" both separate), or none when the
// text breaks a rule. Never holds "." or ".." and never starts at a root.
std::optional<std::vector<std::string>> split_rel_path(std::string_view rel);

// The working folder joined with a validated relative path. With `create`, the missing parent
// folders are made first (never through a link that leads out of the working folder).
// Errors: "no Documents folder", "bad path", "not found" or an I/O error text.
std::optional<std::filesystem::path> resolve_path(App& app, std::string_view rel, bool create,
                                                  std::string& error);

// Whether `path` equals `root` or lies below it, compared by whole components.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The path carried by header "x-quarn-path": the value of the first pair of the form-encoded text
// "p=" + value ("+" is a space, "%" and two hex digits one byte, "&" ends it), as lossy UTF-8.
std::string decode_form_path(std::string_view value);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quarn
