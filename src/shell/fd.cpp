/*
 * Moves whole buffers and byte ranges between streams, descriptors and sealed memory files,
 * looping over short transfers and retrying interrupted calls. The loops answer a byte count and
 * leave `err` alone unless something fails, so a caller sets it to 0 first, compares the count,
 * and only then reads `err` to tell an early end from a failure. A memory file is created, filled
 * and then sealed, in that order, since a sealed one takes no more bytes.
 */
#include "shell/fd.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>

#include "shell/request.hpp"

namespace quarn {

std::filesystem::path fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::size_t read_full(std::FILE* f, char* dst, std::size_t n, int& err) {
  std::size_t got = 0;
  while (got < n) {
    // fread need not set errno, so an old value is cleared first and a failure that leaves 0 is
    // reported as EIO.
    errno = 0;
    const std::size_t r = std::fread(dst + got, 1, n - got, f);
    got += r;
    if (got == n) break;
    if (std::ferror(f)) {
      const int e = errno;
      // The stream's error flag stays set until cleared; left alone, it would make a retry that
      // succeeds in part look failed.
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
    // With n = 10 and a first read of 4, the next asks for 6 bytes at `at` + 4. The descriptor's
    // own position is neither used nor moved.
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
    // Trying again after a write of 0 bytes could loop for ever.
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

namespace {

UniqueFd new_memory_file(int& err) {
  // Without MFD_ALLOW_SEALING the file would refuse the seals added later.
  UniqueFd fd(::memfd_create("quarn-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) err = errno;
  return fd;
}

bool seal(int fd, int& err) {
  // Seals belong to the file, not to one descriptor, so they bind every holder; F_SEAL_SEAL also
  // fixes the set itself.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0) return true;
  err = errno;
  return false;
}

// Copies through one buffer of at most 1 MiB, for sources the kernel will not splice from.
std::size_t copy_by_buffer(int from, std::uint64_t at, int to, std::uint64_t to_at, std::size_t done, std::size_t n,
                           int& err) {
  // With 2.5 MiB left, the rounds copy 1, 1 and 0.5 MiB.
  Bytes buffer(std::min<std::size_t>(n - done, std::size_t{1} << 20));
  while (done < n) {
    const std::size_t want = std::min(buffer.size(), n - done);
    const std::size_t got = read_full_at(from, buffer.data(), want, at + done, err);
    // What a failed read did deliver is still written, so `done` counts bytes that reached the
    // target.
    if (write_full_at(to, buffer.data(), got, to_at + done, err) != got) {
      if (!err) err = EIO;
      return done;
    }
    done += got;
    if (got < want) break;
  }
  return done;
}

}  // namespace

UniqueFd create_in_folder(int dir, const std::string& name, int& err, mode_t mode) {
  // Unlinking takes a link itself away, never what it points to; an exclusive create then makes
  // sure that nothing else took the name since.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    err = errno;
    return UniqueFd();
  }
  UniqueFd f(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) err = errno ? errno : EIO;
  return f;
}

namespace {

// sendfile writes at the target's own position, which the caller has set to `to_at`.
std::size_t copy_from(int from, std::uint64_t at, int to, std::uint64_t to_at, std::size_t n, int& err) {
  std::size_t done = 0;
  auto offset = static_cast<off_t>(at);
  while (done < n) {
    const ssize_t put = ::sendfile(to, from, &offset, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      // `done` goes along, so the buffer copy resumes after what sendfile already moved.
      if (errno == EINVAL || errno == ENOSYS) return copy_by_buffer(from, at, to, to_at, done, n, err);
      err = errno;
      return done;
    }
    if (put == 0) break;
    done += static_cast<std::size_t>(put);
  }
  return done;
}

}  // namespace

// A new file's position is 0, which follows `done`.
std::size_t copy_range(int from, std::uint64_t at, int to, std::size_t n, int& err) {
  return copy_from(from, at, to, 0, n, err);
}

std::size_t copy_range_at(int from, std::uint64_t at, int to, std::uint64_t to_at, std::size_t n, int& err) {
  // A larger offset would turn negative in the cast to off_t.
  if (to_at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    err = EFBIG;
    return 0;
  }
  if (::lseek(to, static_cast<off_t>(to_at), SEEK_SET) < 0) {
    err = errno;
    return 0;
  }
  return copy_from(from, at, to, to_at, n, err);
}

UniqueFd memory_file_from(int from, std::uint64_t at, std::size_t n, int& err) {
  err = 0;
  UniqueFd fd = new_memory_file(err);
  if (!fd) return {};
  const std::size_t done = copy_range(from, at, fd.fd, n, err);
  // A short copy is never sealed; returning none closes the unfinished file.
  if (done != n || !seal(fd.fd, err)) return {};
  return fd;
}

UniqueFd memory_file_of(const void* src, std::size_t n, int& err) {
  err = 0;
  UniqueFd fd = new_memory_file(err);
  if (!fd) return {};
  if (write_full_at(fd.fd, src, n, 0, err) != n) {
    if (!err) err = EIO;
    return {};
  }
  if (!seal(fd.fd, err)) return {};
  return fd;
}

std::optional<Mapping> map_read_only(int fd, std::size_t size, int& err) {
  Mapping m;
  // mmap rejects a length of 0, so the empty mapping is answered without calling it.
  if (size == 0) return m;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    err = errno;
    return std::nullopt;
  }
  // Set only after success, so the destructor never unmaps MAP_FAILED.
  m.data = static_cast<const std::uint8_t*>(p);
  m.size = size;
  return m;
}

}  // namespace quarn
