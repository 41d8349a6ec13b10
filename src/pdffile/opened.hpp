// The numbered list of PDFs opened in this run, and the path helpers the document commands share.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/request.hpp"

namespace quarn {

// It only grows, so a number keeps naming one path for the whole run. The lock is held only while
// the list itself is searched, read or appended to, never during file work.
struct Opened {
  std::mutex lock;
  std::vector<std::filesystem::path> paths;
};

// Two paths are the same when their components are, compared exactly and without touching the file
// system: doubled and trailing separators and "." inside a path make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Two paths name the same file on disk, however they are spelled: the same device and inode when
// both exist (links followed), else the same name in the same folder with every link of the
// folders resolved. A path that exists and one that does not are different files.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// One number per given path, in order: the first equal entry's number, or a new entry's.
std::vector<std::uint64_t> add_opened(Opened& opened, std::vector<std::filesystem::path> paths);

// A copy of entry `n` (0 when absent), or none ("no file").
std::optional<std::filesystem::path> opened_path(Opened& opened, std::optional<std::uint64_t> n);

// Where at most 32 MiB from `at` of PDF `n` lie: its open file and the slice's length (0 at or past
// the end), or none with `error` set ("no file", "not found" or an I/O error text).
struct PdfSlice {
  UniqueFd file;
  std::uint64_t at = 0;
  std::size_t count = 0;
};
std::optional<PdfSlice> pdf_slice(Opened& opened, std::optional<std::uint64_t> n, std::uint64_t at,
                                  std::uint64_t len, std::string& error);

// The file name's extension is "pdf" in any letter case.
bool has_pdf_extension(const std::filesystem::path& path);
// The file name's extension is "pdf" in any letter case and the path names a regular file
// (following links).
bool is_pdf_file(const std::filesystem::path& path);

// The last component when it is a name (not "." or ".."), else none.
std::optional<std::string> file_name(const std::filesystem::path& path);
// The file name as UTF-8 text, invalid bytes replaced by U+FFFD; empty when there is none.
std::string file_name_text(const std::filesystem::path& path);
// The file name without its last extension (a name whose only dot leads is its own stem), as text.
std::optional<std::string> file_stem_text(const std::filesystem::path& path);
// The extension: the text after the last dot of the file name, none for a leading only dot.
std::optional<std::string> file_extension(const std::filesystem::path& path);
// The folder above the path, none for a root or an empty path.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

}  // namespace quarn
