// File descriptors and whole-buffer reads and writes that retry interrupted calls.
#pragma once
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quarn {

// An open file descriptor, closed when it goes.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(std::exchange(o.fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  // Hands the descriptor over; this one holds none afterwards.
  int release() { return std::exchange(fd, -1); }
  explicit operator bool() const { return fd >= 0; }
};

// A name under /proc/self/fd for an open descriptor: opening it, or a name below it for a folder,
// reaches what the descriptor holds, whatever has become of the path it was opened by.
std::filesystem::path fd_path(int fd);

// Reads up to `n` bytes from the stream, fewer only at its end. On failure answers what was read and
// sets `err` to the system error; interrupted reads are retried.
std::size_t read_full(std::FILE* f, char* dst, std::size_t n, int& err);

// Reads up to `n` bytes at offset `at`, fewer only at the end of the file. On failure answers what was
// read and sets `err`; interrupted reads are retried.
std::size_t read_full_at(int fd, void* dst, std::size_t n, std::uint64_t at, int& err);

// Writes `n` bytes at offset `at`. Answers how many were written: fewer on failure, with `err` set to
// the system error, or with `err` 0 when the system wrote nothing more without saying why.
std::size_t write_full_at(int fd, const void* src, std::size_t n, std::uint64_t at, int& err);

// The same; none when every byte was written, else the failure's display text (io_error_text).
std::optional<std::string> write_all_at(int fd, const void* src, std::size_t n, std::uint64_t at);

// Creates the file `name` in the open folder `dir` for writing, never through a link at that name:
// whatever stands there already, a link included, is removed first (a folder is not, and fails).
// `mode` goes through the process's file mode mask.
UniqueFd create_in_folder(int dir, const std::string& name, int& err, mode_t mode = 0666);

// Copies `n` bytes of `from` at offset `at` to `to` at its current position (the start of a new file),
// by the kernel (sendfile) where it can, else through a small reused buffer. Answers how many were
// copied: fewer when `from` ended first (`err` 0) or on failure (`err` set to the system error).
std::size_t copy_range(int from, std::uint64_t at, int to, std::size_t n, int& err);

// The same, written at offset `to_at` of the regular file `to` (its position moves past what was written).
std::size_t copy_range_at(int from, std::uint64_t at, int to, std::uint64_t to_at, std::size_t n, int& err);

// A memory file (memfd) for an answer's bytes: filled once, then sealed against any change, so it can
// be mapped or handed to another process as it is.

// A sealed memory file holding the `n` bytes of `from` at offset `at`, copied by the kernel (sendfile),
// so the bytes never pass through this process's memory; through a small reused buffer where the
// kernel cannot. None on failure, with `err` set to the system error, or to 0 when the file ended
// before `n` bytes.
UniqueFd memory_file_from(int from, std::uint64_t at, std::size_t n, int& err);

// A sealed memory file holding a copy of `n` bytes at `src`; none on failure, with `err` set.
UniqueFd memory_file_of(const void* src, std::size_t n, int& err);

// A read-only mapping of the first `size` bytes of a file, unmapped when it goes.
struct Mapping {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  Mapping() = default;
  Mapping(Mapping&& o) noexcept : data(std::exchange(o.data, nullptr)), size(std::exchange(o.size, 0)) {}
  Mapping& operator=(Mapping&& o) noexcept {
    std::swap(data, o.data);
    std::swap(size, o.size);
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data) ::munmap(const_cast<std::uint8_t*>(data), size);
  }
};

// Maps `size` bytes of `fd` read-only; an empty mapping for 0 bytes; none on failure, with `err` set.
std::optional<Mapping> map_read_only(int fd, std::size_t size, int& err);

// Asks for huge pages on the whole 2 MiB pages inside a large block that is about to be filled:
// far fewer page faults than with 4 KiB pages. A hint only; nothing changes when it is refused.
inline void advise_huge_pages(void* p, std::size_t n) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(huge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace quarn
