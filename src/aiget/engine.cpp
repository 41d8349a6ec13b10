#include "aiget/engine.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "ai/folder.hpp"
#include "aiget/manifest.hpp"
#include "shell/fd.hpp"
#include "shell/request.hpp"
#include "shell/text.hpp"

namespace quarn {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_server = k_engine_exe_name;
constexpr std::size_t k_piece = 8192;

std::string_view base_name(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

bool is_server(std::string_view base) { return ascii_lower(base) == k_server; }

// The server, or a shared library ("libx.so", "libx.so.1.2").
bool wanted(std::string_view base) {
  std::string low = ascii_lower(base);
  return low == k_server || low.ends_with(".so") || low.find(".so.") != std::string::npos;
}

// Only names made of ASCII letters, digits, ".", "_" and "-" are written; the others are skipped.
bool plain_name(std::string_view base) {
  if (base.empty()) return false;
  for (char c : base) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A name that stays inside the engine folder when a link points at it.
bool link_target_ok(std::string_view target) { return plain_name(target) && target != "." && target != ".."; }

std::string os_error(int err) { return io_error_text(err); }

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

std::string reader_error(archive* a) {
  const char* s = archive_error_string(a);
  return s && *s ? std::string(s) : std::string("unreadable engine archive");
}

// Removes whatever has the name (a file or a link; never followed) so that a new file is made.
void clear_name(const fs::path& p) { ::unlink(p.c_str()); }

// Copies the current entry's data into dest/base. An error text, or none.
std::optional<std::string> write_entry(archive* a, const fs::path& path, bool server) {
  clear_name(path);
  UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, server ? 0755 : 0644));
  if (!out) return os_error(errno);
  // The server must run whatever the process's file mode mask.
  if (server && ::fchmod(out.fd, 0755) != 0) return os_error(errno);
  char piece[k_piece] = {};
  std::uint64_t at = 0;
  for (;;) {
    la_ssize_t n = archive_read_data(a, piece, sizeof piece);
    if (n == 0) break;
    if (n == ARCHIVE_RETRY) continue;
    if (n < 0) return reader_error(a);
    if (auto err = write_all_at(out.fd, piece, static_cast<std::size_t>(n), at)) return err;
    at += static_cast<std::uint64_t>(n);
  }
  // On the disk before "engine.ok" names the folder.
  if (::fsync(out.fd) != 0 || ::close(out.release()) != 0) return os_error(errno);
  return std::nullopt;
}

}  // namespace

std::string engine_dir_name(std::string_view sha256) { return "e-" + ascii_lower(first_chars(sha256, 12)); }

std::optional<std::string> extract_engine(const fs::path& archive_path, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return io_error_text(ec);

  UniqueFd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return os_error(errno);

  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return std::string("unreadable engine archive");
  // The published engines come as zip (read through its central directory) or as .tar.gz.
  archive_read_support_format_zip_seekable(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  if (archive_read_open_fd(a.get(), in.fd, 65536) != ARCHIVE_OK) return reader_error(a.get());

  std::size_t taken = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r == ARCHIVE_RETRY) continue;
    if (r < ARCHIVE_WARN) return reader_error(a.get());
    // A name the reader could not convert comes as its raw bytes; those are never plain ASCII.
    const char* raw = archive_entry_pathname(entry);
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    if (!raw) continue;
    std::string_view name(raw);
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    std::string_view base = base_name(name);
    if (!wanted(base) || !plain_name(base)) continue;
    fs::path path = dest / std::string(base);

    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hardlink) {
      // A tar's second name for a file extracted before: copy that file if it was taken.
      std::string_view from = base_name(hardlink);
      if (!link_target_ok(from) || !wanted(from)) continue;
      clear_name(path);
      fs::copy_file(dest / std::string(from), path, ec);
      if (ec) continue;
      UniqueFd copy(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!copy || ::fsync(copy.fd) != 0) return os_error(errno);
    } else if (type == AE_IFLNK) {
      // Library versions often come as links ("libx.so.1" -> "libx.so.1.2"): kept when they point
      // at a plain name beside them, so the link cannot reach outside the engine folder.
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_target_ok(target)) continue;
      clear_name(path);
      if (::symlink(target, path.c_str()) != 0) return os_error(errno);
    } else if (type == AE_IFREG) {
      if (auto err = write_entry(a.get(), path, is_server(base))) return err;
    } else {
      continue;
    }
    ++taken;
  }
  if (taken == 0 || !is_file(dest / k_server)) return std::string(k_no_engine);
  // The folder's entries too.
  UniqueFd folder(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::fsync(folder.fd) != 0) return os_error(errno);
  return std::nullopt;
}

}  // namespace quarn
