#include "shell/net.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "shell/request.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// A bounded read ends at its size bound or its deadline, whatever the peer does; what it took in
// stays within one read of the bound.
TEST(Net, BoundedReadEndsAtItsBoundOrDeadline) {
  constexpr std::size_t limit = std::size_t{1} << 20;
  struct Case {
    const char* what;
    std::size_t sends;  // bytes the peer sends before it closes or goes quiet
    bool closes;        // else it holds the connection open until the reader goes
    std::string error;
    std::size_t most_taken;
  };
  const Case cases[] = {
      {"ends at the bound", limit, true, "", limit},
      {"ends one byte over", limit + 1, true, io_error_text(EMSGSIZE), limit + 1},
      // Far more than the bound, as fast as it goes: refused long before all of it came.
      {"floods", std::size_t{64} << 20, false, io_error_text(EMSGSIZE), limit + 64 * 1024},
      {"goes quiet before the end", 10, false, io_error_text(ETIMEDOUT), 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd reader(pair[0]);
    std::thread peer([fd = pair[1], &c] {
      const std::string piece(64 * 1024, 'f');
      for (std::size_t sent = 0; sent < c.sends;) {
        const ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), c.sends - sent), MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader went away
        sent += static_cast<std::size_t>(n);
      }
      char byte;
      if (!c.closes) (void)::recv(fd, &byte, 1, 0);  // until the reader closes its end
      ::close(fd);
    });
    std::string out;
    const auto error = receive_to_end(reader, out, std::chrono::steady_clock::now() + 2s, limit);
    reader.reset();
    peer.join();
    EXPECT_EQ(error.value_or(""), c.error);
    EXPECT_LE(out.size(), c.most_taken);
    if (c.error.empty()) {
      EXPECT_EQ(out.size(), c.sends);
    }
  }
}

}  // namespace
}  // namespace quarn
