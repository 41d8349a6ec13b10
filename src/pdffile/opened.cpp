/*
 * Keeps the numbered list of opened PDFs, finds slices of them to read, and takes paths apart. An
 * entry's number is its index in the list, so `add_opened` hands out what `opened_path` and
 * `pdf_slice` later look up. The path helpers all rest on `components`, so comparing, naming and
 * finding a parent agree on what counts as a part of a path. `same_file`, `is_pdf_file` and
 * `pdf_slice` go on to ask the file system.
 */
#include "pdffile/opened.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "shell/fd.hpp"
#include "shell/text.hpp"
#include "shell/utf8.hpp"
#include "workdir/piece.hpp"

namespace quarn {
namespace fs = std::filesystem;

namespace {

// The path's components: "/" for the root, then the names between separators. Empty components
// and "." anywhere but at the start of a relative path carry no meaning and are left out.
std::vector<std::string_view> components(const fs::path& path) {
  // The parts are views into the path's own text, so the path must outlive them.
  const std::string_view text = path.native();
  std::vector<std::string_view> out;
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    // A leading "." is kept, so "./a.pdf" and "a.pdf" differ, while "a//./b/" yields just "a" and
    // "b". A ".." is kept too, unresolved.
    if (!part.empty() && (part != "." || at == 0)) out.push_back(part);
    at = end + 1;
  }
  return out;
}

// Splits a file name at its last dot: the stem and, when there is one, the extension.
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // ".pdf" has no extension and is its own stem; "a.b.pdf" splits into "a.b" and "pdf", and "a."
  // has an empty extension, not none.
  if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

namespace {

// Where a file that does not exist (yet) would be: its folder with links resolved, and its name.
fs::path resolved_place(const fs::path& path) {
  const std::optional<fs::path> folder = parent_folder(path);
  const std::optional<std::string> name = file_name(path);
  if (!folder || !name) return path.lexically_normal();
  std::error_code ec;
  // A bare name has an empty folder, which stands for the current one. Folders that do not exist
  // are accepted, where `canonical` would fail.
  fs::path real = fs::weakly_canonical(folder->empty() ? fs::path(".") : *folder, ec);
  if (ec) return path.lexically_normal();
  return real / *name;
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
  if (same_path(a, b)) return true;
  struct stat sa {}, sb {};
  const bool a_exists = ::stat(a.c_str(), &sa) == 0;
  const bool b_exists = ::stat(b.c_str(), &sb) == 0;
  if (a_exists && b_exists) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (a_exists != b_exists) return false;
  return same_path(resolved_place(a), resolved_place(b));
}

std::vector<std::uint64_t> add_opened(Opened& opened, std::vector<fs::path> paths) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(paths.size());
  std::lock_guard lk(opened.lock);
  for (fs::path& path : paths) {
    auto& list = opened.paths;
    // The search sees paths added earlier in this call, so a duplicate within `paths` gets the
    // same number.
    const auto found = std::find_if(list.begin(), list.end(), [&](const fs::path& p) { return same_path(p, path); });
    // Worked out before `push_back`, which can invalidate `found`. For a new path the distance is
    // the old size: with two entries stored it gets 2, the index it then takes.
    numbers.push_back(static_cast<std::uint64_t>(found - list.begin()));
    if (found == list.end()) list.push_back(std::move(path));
  }
  return numbers;
}

std::optional<fs::path> opened_path(Opened& opened, std::optional<std::uint64_t> n) {
  const std::uint64_t index = n.value_or(0);
  std::lock_guard lk(opened.lock);
  if (index >= opened.paths.size()) return std::nullopt;
  // A copy, as another thread's append can move the entries once the lock is released.
  return opened.paths[static_cast<std::size_t>(index)];
}

std::optional<PdfSlice> pdf_slice(Opened& opened, std::optional<std::uint64_t> n, std::uint64_t at,
                                  std::uint64_t len, std::string& error) {
  const std::optional<fs::path> path = opened_path(opened, n);
  if (!path) {
    error = "no file";
    return std::nullopt;
  }
  // Non-blocking, so that a FIFO put in the PDF's place cannot hold the window; only a regular
  // file counts as one that opens.
  UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!file) {
    error = "not found";
    return std::nullopt;
  }
  // Asks the descriptor, not the path, so the checks apply to the very file handed back even if
  // the path is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) {
    error = io_error_text(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "not found";
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The first test keeps `size - at` from wrapping below zero. With 100 bytes, `at` 90 and `len`
  // 50 give 10; `at` 100 gives 0.
  const std::uint64_t count = at >= size ? 0 : std::min({size - at, len, k_max_piece});
  return PdfSlice{std::move(file), at, static_cast<std::size_t>(count)};
}

bool has_pdf_extension(const fs::path& path) {
  const std::optional<std::string> ext = file_extension(path);
  return ext && ascii_iequals(*ext, "pdf");
}

bool is_pdf_file(const fs::path& path) {
  if (!has_pdf_extension(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> file_name(const fs::path& path) {
  const std::vector<std::string_view> parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "/" || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string file_name_text(const fs::path& path) {
  const std::optional<std::string> name = file_name(path);
  return name ? utf8_lossy(*name) : std::string();
}

std::optional<std::string> file_stem_text(const fs::path& path) {
  const std::optional<std::string> name = file_name(path);
  if (!name) return std::nullopt;
  return utf8_lossy(split_name(*name).first);
}

std::optional<std::string> file_extension(const fs::path& path) {
  const std::optional<std::string> name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).second;
}

std::optional<fs::path> parent_folder(const fs::path& path) {
  const std::vector<std::string_view> parts = components(path);
  // A bare "a.pdf" is not refused: its folder is the empty path. "/a.pdf" gives "/".
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[i];
  }
  return fs::path(out);
}

}  // namespace quarn
