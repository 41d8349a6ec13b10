/*
 * Reads a file in one pass, checking its kind and size on the open descriptor, so that the file
 * judged is the file read even if the path is replaced meanwhile.
 */
#include "shell/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "shell/fd.hpp"

namespace quarn {

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit, bool follow_links) {
  // Non-blocking open so that a pipe under the name cannot hold the caller.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW)));
  if (!file) return std::nullopt;
  const int fd = file.fd;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit) {
    std::string data;
    char buf[4096];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) { ok = false; break; }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > limit) { ok = false; break; }  // grew while we read
    }
    // A failed or oversized read drops the partial bytes.
    if (ok) out = std::move(data);
  }
  return out;
}

}  // namespace quarn
