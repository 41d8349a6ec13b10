/*
 * Provides the splitter's file access: opening streams, reading forward through a buffer, and
 * collecting small writes into larger ones. Reader and writer work in a buffer handed in by the
 * caller and keep their own file offset. An error stays in `err` and stops further work, so a
 * caller may write many pieces and look at the result of close.
 */
#include "ifcsplit/fileio.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace quarn {

// The splitter keeps buffers of its own, so the stream's buffering is switched off.
static FileHandle open_unbuffered(const std::filesystem::path& path, const char* mode, int& err) {
  FileHandle f(std::fopen(path.c_str(), mode));
  if (!f) {
    err = errno ? errno : EIO;
    return f;
  }
  std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

FileHandle open_for_read(const std::filesystem::path& path, int& err) { return open_unbuffered(path, "rb", err); }

void advise_sequential(std::FILE* f) {
  if (f) ::posix_fadvise(::fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void advise_sequential(int fd) {
  if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

ForwardReader::ForwardReader(int file, char* buffer, std::size_t capacity) : fd(file), buf(buffer), cap(capacity) {}

bool ForwardReader::fill() {
  if (pos < len) return true;
  if (at_end || err) return false;
  // Moves past the bytes already used up; the next read starts where the last one ended.
  buf_offset += len;
  pos = 0;
  len = read_full_at(fd, buf, cap, buf_offset, err);
  if (len < cap) at_end = true;
  // Bytes read before an error or the end are still handed out; the call after them answers false.
  return len > 0;
}

void ForwardReader::skip_to(std::uint64_t at) {
  // Forward only: `at` must not lie before buf_offset. With buf_offset 4096 and len 4096, 5000
  // just sets pos to 904, while 10000 empties the buffer so that fill reads from there.
  if (at <= buf_offset + len) {
    pos = static_cast<std::size_t>(at - buf_offset);
    return;
  }
  buf_offset = at;
  pos = len = 0;
}

BufferedWriter::BufferedWriter(UniqueFd f, char* buffer, std::size_t capacity)
    : file(std::move(f)), buf(buffer), cap(capacity) {}

namespace {

// A piece at least this large is written straight from where it lies: copying it into the
// buffer first would cost more than the call it saves.
constexpr std::size_t k_write_through = 256u << 10;

bool write_out(BufferedWriter& w, const char* p, std::size_t n) {
  const std::size_t done = write_full_at(w.file.fd, p, n, w.written, w.err);
  w.written += done;
  if (done == n) return true;
  if (w.err == 0) w.err = EIO;
  return false;
}

}  // namespace

void BufferedWriter::write(const char* p, std::size_t n) {
  if (err) return;
  if (n <= cap - used && n < k_write_through) {
    std::memcpy(buf + used, p, n);
    used += n;
    return;
  }
  // What is buffered must go out first to keep the bytes in order. With cap 100 and used 80, a
  // piece of 20 still fits; one of 30 flushes the 80 and then starts the buffer anew.
  if (!flush()) return;
  if (n >= cap || n >= k_write_through) {
    write_out(*this, p, n);
    return;
  }
  std::memcpy(buf, p, n);
  used = n;
}

bool BufferedWriter::flush() {
  if (err || !file) return false;
  if (used) {
    if (!write_out(*this, buf, used)) return false;
    used = 0;
  }
  return true;
}

bool BufferedWriter::close() {
  bool ok = flush();
  if (file) {
    // Closed even when the flush failed, but then the earlier error is kept. release() prevents a
    // second close by the handle.
    if (::close(file.release()) != 0 && ok) {
      err = errno ? errno : EIO;
      ok = false;
    }
  }
  return ok;
}

}  // namespace quarn
