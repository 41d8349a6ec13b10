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

// Forward-only reader over an open file with a fixed buffer that the caller owns.
struct ForwardReader {
  std::FILE* file = nullptr;
  char* buf = nullptr;
  std::size_t cap = 0;
  std::size_t pos = 0;
  std::size_t len = 0;
  std::uint64_t buf_offset = 0;  // file offset of buf[0]
  bool at_end = false;
  int err = 0;

  ForwardReader(std::FILE* f, char* buffer, std::size_t capacity);
  // Makes at least one unread byte available unless the file has ended or failed.
  bool fill();
  std::uint64_t offset() const { return buf_offset + pos; }
};

// Buffered writer on a file it owns, through a buffer the caller owns. The first failure sticks
// and later writes do nothing.
struct BufferedWriter {
  FileHandle file;
  char* buf = nullptr;
  std::size_t cap = 0;
  std::size_t used = 0;
  int err = 0;

  BufferedWriter(FileHandle f, char* buffer, std::size_t capacity);
  BufferedWriter(BufferedWriter&&) = default;
  BufferedWriter& operator=(BufferedWriter&&) = delete;
  // A writer dropped after a failure elsewhere still hands over what it holds.
  ~BufferedWriter() { flush(); }
  void write(const char* p, std::size_t n);
  void write(std::string_view s) { write(s.data(), s.size()); }
  void put(char c) {
    if (used < cap) buf[used++] = c;
    else write(&c, 1);
  }
  bool flush();
  bool close();  // flushes and closes; answers false on any failure so far
};

FileHandle create_for_write(const std::filesystem::path& path, int& err);

// Tells the kernel that the file will be read once from start to end, so it reads ahead further.
void advise_sequential(std::FILE* f);

}  // namespace quarn
