#include "ifcsplit/fileio.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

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

FileHandle create_for_write(const std::filesystem::path& path, int& err) { return open_unbuffered(path, "wb", err); }

void advise_sequential(std::FILE* f) {
  if (f) ::posix_fadvise(::fileno(f), 0, 0, POSIX_FADV_SEQUENTIAL);
}

ForwardReader::ForwardReader(std::FILE* f, char* buffer, std::size_t capacity)
    : file(f), buf(buffer), cap(capacity) {}

bool ForwardReader::fill() {
  if (pos < len) return true;
  if (at_end || err) return false;
  buf_offset += len;
  pos = 0;
  len = read_full(file, buf, cap, err);
  if (len < cap) at_end = true;
  return len > 0;
}

BufferedWriter::BufferedWriter(FileHandle f, char* buffer, std::size_t capacity)
    : file(std::move(f)), buf(buffer), cap(capacity) {}

void BufferedWriter::write(const char* p, std::size_t n) {
  if (err) return;
  if (n <= cap - used) {
    std::memcpy(buf + used, p, n);
    used += n;
    return;
  }
  if (!flush()) return;
  if (n >= cap) {
    errno = 0;
    if (std::fwrite(p, 1, n, file.get()) != n) err = errno ? errno : EIO;
    return;
  }
  std::memcpy(buf, p, n);
  used = n;
}

bool BufferedWriter::flush() {
  if (err || !file) return false;
  if (used) {
    errno = 0;
    if (std::fwrite(buf, 1, used, file.get()) != used) {
      err = errno ? errno : EIO;
      return false;
    }
    used = 0;
  }
  return true;
}

bool BufferedWriter::close() {
  bool ok = flush();
  if (file) {
    errno = 0;
    if (std::fclose(file.release()) != 0 && ok) {
      err = errno ? errno : EIO;
      ok = false;
    }
  }
  return ok;
}

}  // namespace quarn
