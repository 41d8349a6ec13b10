#include "shell/fd.hpp"

#include <cerrno>
#include <string>

#include "shell/request.hpp"

namespace quarn {

std::filesystem::path fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::size_t read_full(std::FILE* f, char* dst, std::size_t n, int& err) {
  std::size_t got = 0;
  while (got < n) {
    errno = 0;
    const std::size_t r = std::fread(dst + got, 1, n - got, f);
    got += r;
    if (got == n) break;
    if (std::ferror(f)) {
      const int e = errno;
      std::clearerr(f);
      if (e == EINTR) continue;
      err = e ? e : EIO;
      break;
    }
    if (std::feof(f)) break;
  }
  return got;
}

std::size_t read_full_at(int fd, void* dst, std::size_t n, std::uint64_t at, int& err) {
  auto* p = static_cast<unsigned char*>(dst);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t write_full_at(int fd, const void* src, std::size_t n, std::uint64_t at, int& err) {
  const auto* p = static_cast<const unsigned char*>(src);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t put = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (put == 0) break;
    done += static_cast<std::size_t>(put);
  }
  return done;
}

std::optional<std::string> write_all_at(int fd, const void* src, std::size_t n, std::uint64_t at) {
  int err = 0;
  if (write_full_at(fd, src, n, at, err) == n) return std::nullopt;
  return err ? io_error_text(err) : std::string(k_write_whole_buffer);
}

}  // namespace quarn
