#include "shell/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "shell/request.hpp"

namespace quarn {

namespace {
// Port and address are stored in network byte order. Port 0 asks the system to choose one at bind.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

std::optional<std::string> free_loopback_port(std::uint16_t& port) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return io_error_text(errno);
  sockaddr_in a = loopback(0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return io_error_text(errno);
  if (::listen(s.fd, 1) != 0) return io_error_text(errno);
  socklen_t len = sizeof a;
  // Overwrites the address with the one really bound, so the port read next is the system's choice
  // and no longer 0.
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return io_error_text(errno);
  port = ntohs(a.sin_port);
  return std::nullopt;
}

ConnectError connect_loopback(std::uint16_t port, int timeout_ms, UniqueFd& out, std::string& error) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) {
    error = io_error_text(errno);
    return ConnectError::other;
  }
  sockaddr_in a = loopback(port);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      error = io_error_text(errno);
      return ConnectError::other;
    }
    // A fixed deadline keeps interrupted polls from stretching the wait: of 500 ms, a signal after
    // 200 ms leaves 300 ms. A rest below 1 ms is cut to 0 and counts as timed out.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ConnectError::timed_out;
      pollfd p{s.fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error = io_error_text(errno);
        return ConnectError::other;
      }
      if (r == 0) return ConnectError::timed_out;
      break;
    }
    // poll also wakes for a refused connection. Only SO_ERROR tells whether the connect succeeded.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error != 0) {
      error = io_error_text(so_error);
      return ConnectError::other;
    }
  }
  // Back to blocking use: the receive timeout bounds every later read.
  int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    error = io_error_text(errno);
    return ConnectError::other;
  }
  // `out` is set only here, so on failure it keeps what it held.
  out = std::move(s);
  return ConnectError::none;
}

std::optional<std::string> set_receive_timeout(const UniqueFd& s, unsigned seconds) {
  timeval tv{};
  // Zero seconds means no limit to the system. When the time runs out, recv fails and the receive
  // function returns that as an error.
  tv.tv_sec = static_cast<time_t>(seconds);
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return io_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> send_all(const UniqueFd& s, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(s.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error_text(errno);
    // send may take only part: if 60 of 100 bytes go out, the next round starts at byte 60.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> receive_to_end(const UniqueFd& s, std::string& out) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error_text(errno);
    // Zero bytes mean the peer closed its side. Data is appended to `out`, so earlier content
    // stays, as do the bytes received before an error.
    if (n == 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> receive_to_end(const UniqueFd& s, std::string& out,
                                          std::chrono::steady_clock::time_point deadline, std::size_t limit) {
  char buf[64 * 1024];
  for (;;) {
    // Rounded up, so that a rest below 1 ms still waits 1 ms instead of ending early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return io_error_text(ETIMEDOUT);
    pollfd p{s.fd, POLLIN, 0};
    // The cap keeps the wait within an int. An expired poll only loops back to the deadline check,
    // so 90 s are waited as 60 and then 30.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return io_error_text(errno);
    if (r == 0) continue;
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error_text(errno);
    if (n == 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after the append, counting what `out` held before the call. Exactly `limit` bytes
    // pass, and `out` can exceed the limit by up to one buffer when this fails.
    if (out.size() > limit) return io_error_text(EMSGSIZE);
  }
}

}  // namespace quarn
