// Plain file input and output for the splitter: a forward reader and a writer with their own
// buffers. Errors are kept as the system's error numbers.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/fd.hpp"

namespace quarn {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens for reading without the C library's own buffering (callers bring their buffers).
FileHandle open_for_read(const std::filesystem::path& path, int& err);

// Forward-only reader over an open descriptor with a fixed buffer that the caller owns. Each fill
// reads on from the end of the last one, or from where `skip_to` moved it: bytes skipped past the
// end of the buffer are never read.
struct ForwardReader {
  int fd = -1;
  char* buf = nullptr;
  std::size_t cap = 0;
  std::size_t pos = 0;
  std::size_t len = 0;
  std::uint64_t buf_offset = 0;  // file offset of buf[0]
  bool at_end = false;
  int err = 0;

  ForwardReader(int file, char* buffer, std::size_t capacity);
  // Makes at least one unread byte available unless the file has ended or failed.
  bool fill();
  std::uint64_t offset() const { return buf_offset + pos; }
  // Moves forward to `at`, which is not before the current offset.
  void skip_to(std::uint64_t at);
};

// Buffered writer on a descriptor it owns, through a buffer the caller owns. The first failure
// sticks and later writes do nothing.
struct BufferedWriter {
  UniqueFd file;
  char* buf = nullptr;
  std::size_t cap = 0;
  std::size_t used = 0;
  std::uint64_t written = 0;  // bytes handed to the file so far
  int err = 0;

  BufferedWriter(UniqueFd f, char* buffer, std::size_t capacity);
  BufferedWriter(BufferedWriter&&) = default;
  BufferedWriter& operator=(BufferedWriter&&) = delete;
  // A writer dropped after a failure elsewhere still hands over what it holds.
  ~BufferedWriter() { flush(); }
  // Large pieces go to the file at once rather than through the buffer.
  void write(const char* p, std::size_t n);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void put(char c) {
    if (used < cap) buf[used++] = c;
    else write(&c, 1);
  }
  bool flush();
  bool close();  // flushes and closes; answers false on any failure so far
};

// Tells the kernel that the file will be read once from start to end, so it reads ahead further.
void advise_sequential(std::FILE* f);
void advise_sequential(int fd);

}  // namespace quarn
