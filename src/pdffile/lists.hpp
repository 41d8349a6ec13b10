// The recent list ("recent-pdf.json", 30 paths, most recent first) and the made list
// ("made-pdf.json", 500 paths of PDFs the program made and the page wrote) in the per-user data
// folder. Every failure of theirs is silent: a list that cannot be read is empty, a write that
// fails leaves the file as it was.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pdffile/opened.hpp"
#include "shell/request.hpp"

namespace quarn {

struct App;

inline constexpr std::size_t k_recent_limit = 30;
inline constexpr std::size_t k_made_limit = 500;
// A list file larger than this reads as empty (500 long paths take far less).
inline constexpr std::size_t k_list_file_limit = 4u << 20;

std::optional<std::filesystem::path> recent_list_path(App& app);
std::optional<std::filesystem::path> made_list_path(App& app);
std::vector<std::filesystem::path> load_recent_list(App& app);
std::vector<std::filesystem::path> load_made_list(App& app);

// Puts the paths at the front in the given order, each once. Rewrites the file even when no path
// is given.
void add_recent(App& app, const std::vector<std::filesystem::path>& paths);
// Puts a path reserved in this run at the front of the made list; any other path is ignored.
void add_made(App& app, const std::filesystem::path& path);
// Reserved in this run, or listed in the made list.
bool is_made_pdf(App& app, const std::filesystem::path& path);
// Forgets the made list kept in memory between questions: the next one reads the file. For tests,
// so that each starts as a new run would.
void forget_kept_made_list();

// 64-bit FNV-1a over the path's UTF-8 text, as 16 lower-case hex digits.
std::string recent_key(const std::filesystem::path& path);

struct RecentEntry {
  std::string key;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t at = 0;  // last modification, whole milliseconds since 1970
};
// The entry the page sees for a path, or none when it is not a PDF file now, has no name or
// dates from before 1970.
std::optional<RecentEntry> recent_entry(const std::filesystem::path& path);

// The document edition's start: the command line's PDFs go to the front of the recent list.
void add_command_line_to_recent(App& app);

}  // namespace quarn
