/*
 * Tests the HTTP client that talks to the engine, from the inside out: first the text of a request
 * head, then the parsing of complete answers held in strings, then whole requests over a loopback
 * socket. The socket tests run against a small server that serves one connection on its own
 * thread, or only listens and never accepts. In all of them an empty optional means success, and
 * anything else is the error text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "ai/http.hpp"

namespace quarn {
namespace {

using namespace std::string_literals;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(EngineHttp, RequestHead) {
  // Even a GET without a body announces a length of 0. The test server below depends on that
  // header and on its exact spelling to know when a request is complete.
  EXPECT_EQ(engine_request_head("GET", "/health", "00ff", 0),
            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer 00ff\r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(EngineHttp, Answers) {
  struct Case {
    const char* what;
    std::string answer;
    // Empty when the answer is accepted. `body` is compared only then, so nothing is promised
    // about the output after an error.
    std::optional<std::string> error;
    std::string body;
  };
  // Holds no blank line, so each case adds its own headers and ends the head itself.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "TRANSFER-Encoding: Chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: "A" announces the ten bytes of "lo, world!". A chunk that is cut
  // short is dropped without an error and the chunks before it are kept, but an unreadable size
  // fails the whole answer, even after good chunks or under status 500. The largest 64-bit size
  // therefore counts as cut off, while one digit more is a bad chunk. Status 65736 is 65536 + 200
  // and would pass as 200 if it were cut to 16 bits.
  const Case cases[] = {
      {"plain", ok + "Content-Length: 2\r\n\r\nhi", std::nullopt, "hi"},
      {"plain ignores content-length", ok + "Content-Length: 1\r\n\r\nhello", std::nullopt, "hello"},
      {"empty body", ok + "\r\n", std::nullopt, ""},
      {"mixed-case chunked", chunked + "5\r\nhello\r\n0\r\n\r\n", std::nullopt, "hello"},
      {"several chunks", chunked + "3\r\nhel\r\nA\r\nlo, world!\r\n0\r\n\r\n", std::nullopt, "hello, world!"},
      {"extension", chunked + "5;name=value\r\nhello\r\n0\r\n\r\n", std::nullopt, "hello"},
      {"size with blanks and plus", chunked + " +5 \r\nhello\r\n0\r\n\r\n", std::nullopt, "hello"},
      {"trailer ignored", chunked + "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", std::nullopt, "hello"},
      {"cut off mid chunk", chunked + "5\r\nhello\r\n5\r\nwor", std::nullopt, "hello"},
      {"cut off before data's line end", chunked + "5\r\nhello", std::nullopt, "hello"},
      {"no final chunk", chunked + "5\r\nhello\r\n", std::nullopt, "hello"},
      {"huge size is a cut-off chunk", chunked + "ffffffffffffffff\r\nabc", std::nullopt, ""},
      {"bad size", chunked + "zz\r\nhello\r\n0\r\n\r\n", "bad chunk", ""},
      {"bad size under 500", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "bad chunk", ""},
      {"minus", chunked + "-5\r\nhello\r\n", "bad chunk", ""},
      {"lone plus", chunked + "+\r\nhello\r\n", "bad chunk", ""},
      {"empty size line", chunked + "\r\nhello\r\n", "bad chunk", ""},
      {"beyond 64 bits", chunked + "10000000000000000\r\nhello\r\n", "bad chunk", ""},
      {"later bad size", chunked + "5\r\nhello\r\nxyz\r\n", "bad chunk", ""},
      {"no space after colon is not chunked", ok + "Transfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       std::nullopt, "5\r\nhello\r\n0\r\n\r\n"},
      {"status 404", "HTTP/1.1 404 Not Found\r\n\r\nnope", "engine 404", ""},
      {"status 400", "HTTP/1.1 400 Bad\r\n\r\n", "engine 400", ""},
      {"status with plus", "HTTP/1.1 +200 OK\r\n\r\nx", std::nullopt, "x"},
      {"status over 16 bits", "HTTP/1.1 65736 OK\r\n\r\nx", "no status", ""},
      {"status not a number", "HTTP/1.1 2OO OK\r\n\r\nx", "no status", ""},
      {"protocol word alone", "HTTP/1.1\r\n\r\nx", "no status", ""},
      {"blanks before status", "HTTP/1.1  \t 200\r\n\r\nx", std::nullopt, "x"},
      {"no end of head", "HTTP/1.1 200 OK\r\n", "no answer", ""},
      {"empty answer", "", "no answer", ""},
      {"binary body", ok + "\r\n\x00\xff\x80"s, std::nullopt, "\x00\xff\x80"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes body;
    EXPECT_EQ(parse_engine_answer(c.answer, body), c.error);
    if (!c.error) {
      EXPECT_EQ(text_of(body), c.body);
    }
  }
}

// A one-connection server on a free loopback port that records the request and answers with
// `reply`, then closes (or keeps the connection open).
struct OneShotServer {
  int listener = -1;
  std::uint16_t port = 0;
  // Written by the thread without a lock, so read it only after joining.
  std::string received;
  std::thread thread;
  // With a backlog of 0 no thread is started and connections are never accepted; `reply` and
  // `hold_open` then have no effect.
  OneShotServer(std::string reply, bool hold_open, int backlog = 4) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which lets the system pick a free one at bind. getsockname then reads
    // back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, backlog);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (backlog == 0) return;  // nobody accepts
    thread = std::thread([this, reply = std::move(reply), hold_open] {
      int fd = ::accept(listener, nullptr, nullptr);
      char buf[4096];
      // The request is complete once its head and announced body have arrived.
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        received.append(buf, static_cast<std::size_t>(n));
        auto end = received.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        // The number starts 16 characters on, the length of "Content-Length: ", and stoul stops at
        // the line end. A 7-byte body is complete once 7 bytes have followed the 4 bytes of the
        // blank line.
        auto at = received.find("Content-Length: ");
        std::size_t length = std::stoul(received.substr(at + 16));
        if (received.size() >= end + 4 + length) break;
      }
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (hold_open) ::recv(fd, buf, sizeof buf, 0);  // until the client gives up
      ::close(fd);
    });
  }
  ~OneShotServer() {
    // The thread must be done with the listener before it is closed. A server that accepts needs
    // one client to connect, or this join waits forever.
    if (thread.joinable()) thread.join();
    ::close(listener);
  }
};

TEST(EngineHttp, RequestOverTheSocket) {
  // The body as the bridge hands it over: its bytes, or the memory file it came in, which is sent from
  // the file whole, however large.
  std::string large((1u << 20) + 12345, '\0');
  // The second term shifts the pattern by one every 4096 bytes. Without it all such blocks would
  // be equal, and a repeated or swapped block would go unnoticed.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string small = "{\"a\":1}";
  int err = 0;
  struct Case {
    const char* what;
    std::string text;
    Body body;
  } cases[] = {
      {"in memory", small, body_from_wire(false, Bytes(small.begin(), small.end()))},
      {"in its memory file", large, body_from_file(memory_file_of(large.data(), large.size(), err), large.size())},
  };
  // `err` is filled in while the table above is built, so it can be checked only now.
  ASSERT_EQ(err, 0);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneShotServer server("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", false);
    Bytes out;
    EXPECT_EQ(engine_request(server.port, "k3y", "POST", "/v1/chat/completions", c.body, 5, out), std::nullopt);
    EXPECT_EQ(text_of(out), "{}");
    // Joining makes `received` complete and readable here; the destructor then finds nothing left
    // to join.
    server.thread.join();
    // A plain comparison keeps a mismatch from printing more than a megabyte of body. The expected
    // head also proves that the announced length is that of the whole file.
    EXPECT_TRUE(server.received == engine_request_head("POST", "/v1/chat/completions", "k3y", c.text.size()) + c.text);
  }
}

TEST(EngineHttp, ConnectionFailures) {
  Bytes out;
  {
    // An answer that never ends: the read timeout fails it, although part of it has arrived.
    OneShotServer server("HTTP/1.1 200 OK\r\n\r\nhalf", true);
    EXPECT_EQ(engine_request(server.port, "k", "GET", "/health", {}, 1, out),
              "Resource temporarily unavailable (os error 11)");
  }
  {
    // Outlives the server, whose destructor closes the listener. The port is then known but nobody
    // listens on it.
    std::uint16_t port;
    {
      OneShotServer closed("", false, 0);
      port = closed.port;
    }
    EXPECT_EQ(engine_request(port, "k", "GET", "/health", {}, 1, out), "Connection refused (os error 111)");
  }
  {
    // A listener whose queue is full and that never accepts: the connection is never made.
    OneShotServer full("", false, 0);
    std::vector<int> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(full.port);
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, so connect returns at once even when the queue is full. Its result does not
      // matter, as the sockets only have to occupy the queue.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers.push_back(fd);
    }
    // The fillers stay open until this has returned, or places in the queue could come free.
    // Unlike the two failures above, this text carries no system error number.
    EXPECT_EQ(engine_request(full.port, "k", "GET", "/health", {}, 1, out), "connection timed out");
    for (int fd : fillers) ::close(fd);
  }
}

}  // namespace
}  // namespace quarn
