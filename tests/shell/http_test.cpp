/*
 * Drives http_fetch over real loopback sockets against scripted responses, so the tests see both
 * what the client sends and how it reads the answer. Each test starts a server with one response
 * per expected connection, fetches from its url, then checks the result, the sink's bytes and, for
 * the redirect, the recorded requests. The server must outlive the fetch, as its destructor ends
 * the accepting thread.
 */
#include "shell/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// A loopback server that answers each connection with the next canned response, byte for byte.
struct CannedServer {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  std::vector<std::string> requests;

  explicit CannedServer(std::vector<std::string> responses) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Bound with port 0, the socket gets a free port from the kernel, which getsockname then reads
    // back for url.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 8);
    thread = std::thread([this, responses = std::move(responses)] {
      for (const auto& response : responses) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // Reads up to the blank line that ends a request's head; a body would not be waited for.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        // Recorded before the response is written, so a client that has its answer finds its
        // request already in the list.
        requests.push_back(req);
        (void)!::write(c, response.data(), response.size());
        ::close(c);
      }
    });
  }
  // Shutting the listening socket down wakes a thread still blocked in accept, which then returns;
  // without it the join could wait forever when fewer connections came than responses. The
  // descriptor is closed only after the join, since the thread uses it until then.
  ~CannedServer() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(Http, StreamsBodyAndReportsTheFinalHead) {
  CannedServer server({
      "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 404 Not Found Here\r\nX-Thing:  v1 \r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
  });
  HttpRequest req;
  req.url = server.url("/a");
  req.headers = {{"Range", "bytes=3-"}};
  req.user_agent = "quarn-test/1";
  std::string body;
  HttpResult r = http_fetch(req, [&](const HttpHead&, std::string_view b) {
    body.append(b);
    return true;
  });
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.head);
  EXPECT_EQ(r.head->status, 404);
  EXPECT_EQ(r.head->reason, "Not Found Here");
  EXPECT_EQ(r.head->content_length, 5u);
  EXPECT_EQ(header_value(*r.head, "x-thing"), "v1");
  EXPECT_EQ(body, "hello");
  // One request for /a and one for the redirect's /b. The user agent is looked for in the second,
  // so it must survive the redirect.
  ASSERT_EQ(server.requests.size(), 2u);
  EXPECT_NE(server.requests[0].find("Range: bytes=3-\r\n"), std::string::npos);
  EXPECT_NE(server.requests[1].find("User-Agent: quarn-test/1\r\n"), std::string::npos);
}

TEST(Http, ContentLengthThatIsNotANumberIsUnknown) {
  CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\nConnection: close\r\n\r\n"});
  HttpRequest req;
  // HEAD expects no body, so the unreadable length cannot leave the client waiting for one.
  req.method = "HEAD";
  req.url = server.url("/");
  HttpResult r = http_fetch(req, [](const HttpHead&, std::string_view) { return true; });
  ASSERT_TRUE(r.head);
  EXPECT_EQ(r.head->status, 200);
  EXPECT_FALSE(r.head->content_length);
}

TEST(Http, SinkStopsTheTransferAndRefusedConnectionIsAnError) {
  CannedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"});
  HttpRequest req;
  req.url = server.url("/");
  // A sink that answers false gives both the aborted flag and an error text.
  HttpResult r = http_fetch(req, [](const HttpHead&, std::string_view) { return false; });
  EXPECT_TRUE(r.aborted);
  EXPECT_FALSE(r.error.empty());

  HttpRequest closed;
  closed.url = "http://127.0.0.1:1/";
  HttpResult refused = http_fetch(closed, [](const HttpHead&, std::string_view) { return true; });
  EXPECT_FALSE(refused.error.empty());
  EXPECT_FALSE(refused.head);
}

}  // namespace
}  // namespace quarn
