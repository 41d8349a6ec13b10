#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>

#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

// A client socket connected to the path; -1 when nothing listens there.
int connect_to(const fs::path& path) {
  sockaddr_un addr = address_of(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The same, with reads that give up after ten seconds: a service that never answers fails the test
// rather than hangs it.
int connect_bounded(const fs::path& path) {
  const int fd = connect_to(path);
  const timeval wait{10, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Sends the message whole, ends the sending side and reports whether an acknowledgement came back.
bool send_and_end(int fd, const std::string& message) {
  send_all(fd, message);
  ::shutdown(fd, SHUT_WR);
  char ack = 0;
  return ::recv(fd, &ack, 1, 0) == 1;
}

// Hands a message over as a later start does: sends it, waits for the acknowledgement and confirms
// it. Whether the running instance took it.
bool hand_over_by_hand(int fd, const std::string& message) {
  char ack = 0;
  return send_all(fd, message) && ::recv(fd, &ack, 1, 0) == 1 && ack == 2 && send_all(fd, std::string(1, '\1'));
}

std::string le32(std::uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF), static_cast<char>(n >> 16 & 0xFF),
          static_cast<char>(n >> 24)};
}

// A message put together by hand: the magic, the argument count, then every item behind its length.
std::string message(const char* magic, const std::vector<std::string>& args, const std::string& cwd,
                    const std::optional<std::string>& token = std::nullopt) {
  std::string out = magic + le32(static_cast<std::uint32_t>(args.size())) + le32(static_cast<std::uint32_t>(cwd.size())) + cwd;
  for (const auto& a : args) out += le32(static_cast<std::uint32_t>(a.size())) + a;
  if (token) out += le32(static_cast<std::uint32_t>(token->size())) + *token;
  return out;
}

// What the service confirmed, taken as the application takes it when told that some wait. The
// service may tell after the test's inbox has gone, so what it tells lives on its own.
struct Inbox {
  struct Told {
    std::mutex m;
    std::condition_variable cv;
    int times = 0;
  };
  std::shared_ptr<Told> told = std::make_shared<Told>();
  std::vector<HandOver> got;

  std::function<void()> sink() {
    return [told = told] {
      std::lock_guard lk(told->m);
      ++told->times;
      told->cv.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lk(told->m);
    for (;;) {
      const int seen = told->times;
      for (HandOver& h : take_hand_overs()) got.push_back(std::move(h));
      if (got.size() >= n) return true;
      if (!told->cv.wait_until(lk, until, [&] { return told->times != seen; })) return false;
    }
  }
};

// Each test gets a runtime folder of its own, so instances of different tests never meet, and the
// service it started is done with when it ends.
struct RuntimeDir {
  test::TempDir dir;
  std::string saved;
  RuntimeDir() {
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
    fs::permissions(dir.path, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  }
  ~RuntimeDir() {
    finish_serving();
    if (saved.empty()) unsetenv("XDG_RUNTIME_DIR");
    else setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  }
};

// A listening socket in the place of the running instance's, as another program would hold it.
int listen_in_its_place(const std::string& identifier, int backlog) {
  fs::path dir = instance_folder(identifier);
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  sockaddr_un addr = address_of(instance_socket(identifier));
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

TEST(SingleInstance, ALaterStartHandsOverItsArgumentsAndFolder) {
  RuntimeDir rt;
  Inbox inbox;
  EXPECT_EQ(claim_instance("com.example.one", {{"quarn", "a.pdf"}, "/first"}, inbox.sink()), Claim::first);
  EXPECT_EQ(instance_folder("com.example.one"), rt.dir.path / "com.example.one");
  EXPECT_EQ(fs::status(rt.dir.path / "com.example.one").permissions() & fs::perms::all, fs::perms::owner_all);

  const HandOver starts[] = {
      {{"quarn", "plan.pdf", std::string("odd \xff\0name", 10), ""}, "/home/someone/Documents"},
      {{"quarn"}, ""},
      {{}, "/"},
  };
  for (const auto& s : starts) EXPECT_EQ(claim_instance("com.example.one", s, nullptr), Claim::handed_over);
  ASSERT_TRUE(inbox.wait_for(3));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(inbox.got[i].args, starts[i].args);
    EXPECT_EQ(inbox.got[i].cwd, starts[i].cwd);
  }
  // Another identifier is another application.
  Inbox other;
  EXPECT_EQ(claim_instance("com.example.two", {{"quarn"}, "/"}, other.sink()), Claim::first);
}

TEST(SingleInstance, AStaleSocketIsTakenOver) {
  RuntimeDir rt;
  fs::path dir = instance_folder("com.example.stale");
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms::owner_all);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address_of(instance_socket("com.example.stale"));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);  // bound but never listening: what an ended instance leaves behind

  Inbox inbox;
  EXPECT_EQ(claim_instance("com.example.stale", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
  EXPECT_EQ(claim_instance("com.example.stale", {{"quarn", "x"}, "/"}, nullptr), Claim::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstance, AnUnsafeFolderLeavesTheServiceOff) {
  struct Case {
    const char* what;
    fs::perms perms;
    uid_t owner;  // -1: this user
  };
  const Case cases[] = {
      {"readable by the group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, uid_t(-1)},
      {"open to everyone", fs::perms::all, uid_t(-1)},
      {"owned by another user", fs::perms::owner_all, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != uid_t(-1) && ::getuid() != 0) {
      std::printf("skipped (needs root to give the folder away): %s\n", c.what);
      continue;
    }
    RuntimeDir rt;
    fs::path dir = instance_folder("com.example.open");
    fs::create_directory(dir);
    fs::permissions(dir, c.perms);
    if (c.owner != uid_t(-1)) {
      ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    }
    Inbox inbox;
    // Both start as the first instance: nothing is handed to a folder others can reach.
    EXPECT_EQ(claim_instance("com.example.open", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
    EXPECT_EQ(claim_instance("com.example.open", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
    EXPECT_FALSE(fs::exists(dir / "instance"));
    EXPECT_FALSE(fs::exists(dir / "lock"));
  }
}

TEST(SingleInstance, MalformedMessagesAreDropped) {
  RuntimeDir rt;
  Inbox inbox;
  ASSERT_EQ(claim_instance("com.example.junk", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
  std::string huge_count = std::string("QRN1") + std::string("\xff\xff\xff\xff", 4);
  std::string long_item = std::string("QRN1") + std::string("\x01\0\0\0", 4) + std::string("\xff\xff\xff\x7f", 4);
  std::string short_item = std::string("QRN1") + std::string("\x01\0\0\0", 4) + std::string("\x05\0\0\0", 4) + "ab";
  for (const std::string& junk : {std::string("HELLO"), huge_count, long_item, short_item, std::string()}) {
    int fd = connect_to(instance_socket("com.example.junk"));
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(send_and_end(fd, junk));  // no acknowledgement for junk
    ::close(fd);
  }
  // A whole message with more behind it is not a start either. Its sending side stays open, as one
  // that ends is dropped anyway.
  const std::string whole = encode_hand_over({{"quarn", "trailing.pdf"}, "/w"});
  const std::pair<const char*, std::string> more[] = {
      {"a confirmation ahead of the acknowledgement", "\1"},
      {"a second message", whole},
  };
  for (const auto& [what, bytes] : more) {
    SCOPED_TRACE(what);
    int fd = connect_bounded(instance_socket("com.example.junk"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, whole + bytes));
    char ack = 0;
    EXPECT_EQ(::recv(fd, &ack, 1, 0), 0) << "not closed unanswered";
    ::close(fd);
  }
  EXPECT_EQ(claim_instance("com.example.junk", {{"quarn", "ok"}, "/w"}, nullptr), Claim::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got.size(), 1u);
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"quarn", "ok"}));
}

TEST(SingleInstance, TheActivationTokenTravelsWithTheArguments) {
  RuntimeDir rt;
  Inbox inbox;
  ASSERT_EQ(claim_instance("com.example.token", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
  // Given, taken from the environment, absent; and the older message form without one.
  EXPECT_EQ(claim_instance("com.example.token", {{"quarn", "a"}, "/w", "given-token"}, nullptr), Claim::handed_over);
  setenv("XDG_ACTIVATION_TOKEN", "wayland-token", 1);
  setenv("DESKTOP_STARTUP_ID", "x11-id_TIME42", 1);
  EXPECT_EQ(claim_instance("com.example.token", {{"quarn", "b"}, "/w"}, nullptr), Claim::handed_over);
  unsetenv("XDG_ACTIVATION_TOKEN");
  EXPECT_EQ(claim_instance("com.example.token", {{"quarn", "c"}, "/w"}, nullptr), Claim::handed_over);
  unsetenv("DESKTOP_STARTUP_ID");
  EXPECT_EQ(claim_instance("com.example.token", {{"quarn", "d"}, "/w"}, nullptr), Claim::handed_over);
  int fd = connect_to(instance_socket("com.example.token"));
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(hand_over_by_hand(fd, message("QRN1", {"quarn", "e"}, "/w")));
  ::close(fd);
  ASSERT_TRUE(inbox.wait_for(5));
  const std::pair<const char*, const char*> want[] = {
      {"a", "given-token"}, {"b", "wayland-token"}, {"c", "x11-id_TIME42"}, {"d", ""}, {"e", ""}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(inbox.got[i].args.back(), want[i].first);
    EXPECT_EQ(inbox.got[i].activation_token, want[i].second);
  }
}

// Out of descriptors for a moment: the start that arrives meanwhile waits in the queue and is
// taken once accepting works again.
TEST(SingleInstance, ServingGoesOnAfterAFailedAccept) {
  RuntimeDir rt;
  Inbox inbox;
  ASSERT_EQ(claim_instance("com.example.emfile", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
  sockaddr_un addr = address_of(instance_socket("com.example.emfile"));
  int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  timeval wait{30, 0};  // a service that stopped would never answer
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the accept fails meanwhile
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(hand_over_by_hand(client, encode_hand_over({{"quarn", "late.pdf"}, "/w"})));
  ::close(client);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args.back(), "late.pdf");
  // And the next start as usual.
  EXPECT_EQ(claim_instance("com.example.emfile", {{"quarn", "next.pdf"}, "/w"}, nullptr), Claim::handed_over);
  ASSERT_TRUE(inbox.wait_for(2));
}

// A socket that some stuck instance listens on but never serves: the later start neither hangs nor
// ends with its arguments lost; it goes on as a program of its own and leaves the socket alone.
TEST(SingleInstance, AStartThatIsNotTakenRunsByItself) {
  for (const bool queue_full : {false, true}) {
    SCOPED_TRACE(queue_full ? "the queue is full" : "no acknowledgement");
    RuntimeDir rt;
    int stuck = listen_in_its_place("com.example.stuck", 0);
    sockaddr_un addr = address_of(instance_socket("com.example.stuck"));
    std::vector<int> waiting;
    for (int i = 0; queue_full && i < 64; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        break;
      }
      waiting.push_back(fd);
    }
    EXPECT_EQ(claim_instance("com.example.stuck", {{"quarn", "a.pdf"}, "/"}, nullptr), Claim::first);
    // The stuck instance's socket is still there.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    EXPECT_TRUE(rc == 0 || errno == EAGAIN) << std::strerror(errno);
    ::close(probe);
    for (int fd : waiting) ::close(fd);
    ::close(stuck);
  }
}

TEST(SingleInstance, AnotherUserCannotHandOver) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  RuntimeDir rt;
  Inbox inbox;
  ASSERT_EQ(claim_instance("com.example.user", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
  // The socket is reachable only through the private folder; a stranger who is given a way in
  // anyway is still turned away by the peer check.
  fs::path sock = instance_socket("com.example.user");
  fs::permissions(rt.dir.path, fs::perms::all);
  fs::permissions(instance_folder("com.example.user"), fs::perms::all);
  fs::permissions(sock, fs::perms::all);
  // Made before the fork: the child allocates nothing, as the serving thread may hold the
  // allocator's lock at that moment.
  const std::string evil = encode_hand_over({{"quarn", "evil.pdf"}, "/"});
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = connect_to(sock);
    if (fd < 0) ::_exit(2);
    ::_exit(hand_over_by_hand(fd, evil) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(inbox.wait_for(1, std::chrono::milliseconds(300)));
}

// Without a token a later start sends the form that every earlier build reads; a token needs the
// newer form.
TEST(SingleInstance, MessageForms) {
  struct Case {
    const char* what;
    HandOver start;
    std::string bytes;
  };
  const Case cases[] = {
      {"no token", {{"quarn", "plan.pdf"}, "/home/a"},
       std::string("QRN1") + le32(2) + le32(7) + "/home/a" + le32(5) + "quarn" + le32(8) + "plan.pdf"},
      {"nothing at all", {{}, ""}, std::string("QRN1") + le32(0) + le32(0)},
      {"a token", {{"quarn"}, "/", "tok"},
       std::string("QRN2") + le32(1) + le32(1) + "/" + le32(5) + "quarn" + le32(3) + "tok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_hand_over(c.start), c.bytes);
  }
}

// A running instance of an earlier build reads the message, acts on it and acknowledges at once; it
// never waits for a confirmation. The later start is handed over and ends.
TEST(SingleInstance, AnEarlierBuildTakesTheHandOver) {
  RuntimeDir rt;
  int listener = listen_in_its_place("com.example.earlier", 4);
  const std::string expected = message("QRN1", {"quarn", "a.pdf"}, "/w");
  std::string got;
  std::thread earlier([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buf[256];
    while (got.size() < expected.size()) {
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, expected.size() - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    char ack = 1;
    (void)!::send(fd, &ack, 1, MSG_NOSIGNAL);
    ::close(fd);
  });
  unsetenv("XDG_ACTIVATION_TOKEN");
  unsetenv("DESKTOP_STARTUP_ID");
  EXPECT_EQ(claim_instance("com.example.earlier", {{"quarn", "a.pdf"}, "/w"}, nullptr), Claim::handed_over);
  earlier.join();
  EXPECT_EQ(got, expected);
  ::close(listener);
}

// A later start that does not confirm the acknowledgement (it gave up, and runs by itself) is never
// acted on, also when its confirmation comes too late; the next start is.
TEST(SingleInstance, AHandOverIsActedOnOnlyOnceConfirmed) {
  RuntimeDir rt;
  Inbox inbox;
  ASSERT_EQ(claim_instance("com.example.once", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
  struct Case {
    const char* what;
    bool read_ack;
    std::chrono::milliseconds before_confirming;  // then it tries; negative: it leaves instead
    bool confirm_sent;
  };
  const Case cases[] = {
      {"leaves after the acknowledgement", true, std::chrono::milliseconds(-1), false},
      {"leaves without reading it", false, std::chrono::milliseconds(-1), false},
      {"confirms too late", false, std::chrono::milliseconds(4500), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = connect_to(instance_socket("com.example.once"));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, encode_hand_over({{"quarn", "given-up.pdf"}, "/w"})));
    char ack = 0;
    if (c.read_ack) {
      ASSERT_EQ(::recv(fd, &ack, 1, 0), 1);
      EXPECT_EQ(ack, 2);
    }
    if (c.before_confirming.count() >= 0) {
      std::this_thread::sleep_for(c.before_confirming);
      EXPECT_EQ(::send(fd, "\1", 1, MSG_NOSIGNAL) == 1, c.confirm_sent);
    }
    ::close(fd);
  }
  EXPECT_EQ(claim_instance("com.example.once", {{"quarn", "real.pdf"}, "/w"}, nullptr), Claim::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_FALSE(inbox.wait_for(2, std::chrono::milliseconds(300)));
  EXPECT_EQ(inbox.got[0].args.back(), "real.pdf");
}

// A confirmation sent at the moment the service gives up on it, after its last look for one: either
// the service has it and acts, or its sender is told that it failed and runs by itself. Never both,
// and never neither.
TEST(SingleInstance, AConfirmationAsTheServiceGivesUpIsActedOnOnce) {
  RuntimeDir rt;
  Inbox inbox;
  struct Race {
    std::mutex m;
    std::condition_variable cv;
    int fd = -1;                // the later start's end
    std::optional<bool> sent;   // whether its confirmation went through, once it is sent
  };
  auto race = std::make_shared<Race>();
  ServeSettings settings;
  settings.confirm_time = std::chrono::milliseconds(200);
  settings.letting_go = [race] {
    std::lock_guard lk(race->m);
    if (race->fd < 0 || race->sent) return;
    race->sent = ::send(race->fd, "\1", 1, MSG_NOSIGNAL) == 1;
    race->cv.notify_all();
  };
  ASSERT_EQ(claim_instance("com.example.race", {{"quarn"}, "/"}, inbox.sink(), settings), Claim::first);
  const int fd = connect_bounded(instance_socket("com.example.race"));
  ASSERT_GE(fd, 0);
  {
    std::lock_guard lk(race->m);
    race->fd = fd;
  }
  ASSERT_TRUE(send_all(fd, encode_hand_over({{"quarn", "late.pdf"}, "/w"})));
  char ack = 0;
  ASSERT_EQ(::recv(fd, &ack, 1, 0), 1);
  EXPECT_EQ(ack, 2);
  std::optional<bool> sent;
  {
    std::unique_lock lk(race->m);
    race->cv.wait_for(lk, std::chrono::seconds(10), [&] { return race->sent.has_value(); });
    sent = race->sent;
    race->fd = -1;
  }
  ::close(fd);
  ASSERT_TRUE(sent.has_value()) << "the service did not give up";
  // The service acts before it lets go, so either is known by now.
  const bool acted = inbox.wait_for(1, std::chrono::milliseconds(300));
  EXPECT_EQ(*sent, acted) << (acted ? "both act" : "neither acts: the sender was told its confirmation went through");
}

// Idle connections, more than the queue of waiting starts, and one that sends a byte a second: a
// real start is still handed over at once, and the slow one is closed, unanswered, when its five
// seconds for the whole message are up (the test waits up to twenty for that).
TEST(SingleInstance, SlowAndIdleConnectionsHoldNobodyUp) {
  RuntimeDir rt;
  Inbox inbox;
  ASSERT_EQ(claim_instance("com.example.slow", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
  const fs::path sock = instance_socket("com.example.slow");
  std::vector<int> idle;
  const sockaddr_un addr = address_of(sock);
  for (int i = 0; i < 80; ++i) {
    // Not waiting where the queue is full: that is what the real start must get past.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) idle.push_back(fd);
    else ::close(fd);
  }
  int slow = connect_to(sock);
  ASSERT_GE(slow, 0);
  const std::string long_message = encode_hand_over({{"quarn", std::string(60, 's')}, "/w"});
  std::atomic<bool> cut{false};
  const auto connected = std::chrono::steady_clock::now();
  std::thread trickle([&] {
    for (char byte : long_message) {
      if (std::chrono::steady_clock::now() - connected > std::chrono::seconds(20)) return;
      if (::send(slow, &byte, 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        return;
      }
      pollfd p{slow, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {  // closed from the other side (reset, when a byte was left unread), or answered
        char ack = 0;
        const ssize_t n = ::recv(slow, &ack, 1, MSG_DONTWAIT);
        cut = n == 0 || (n < 0 && errno == ECONNRESET);
        return;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(claim_instance("com.example.slow", {{"quarn", "real.pdf"}, "/w"}, nullptr), Claim::handed_over);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  trickle.join();
  EXPECT_TRUE(cut) << "the slow start was not closed in its time";
  for (int fd : idle) ::close(fd);
  ::close(slow);
  EXPECT_FALSE(inbox.wait_for(2, std::chrono::milliseconds(300)));
  EXPECT_EQ(inbox.got[0].args.back(), "real.pdf");
}

// With as many starts under way as the service serves at once, one more makes the oldest go: the
// others stay, and the newcomer is served.
TEST(SingleInstance, OneStartTooManyMakesTheOldestGo) {
  constexpr std::size_t k_served_at_once = 64;
  RuntimeDir rt;
  Inbox inbox;
  ServeSettings settings;
  settings.message_time = std::chrono::minutes(10);  // no start's time runs out meanwhile
  ASSERT_EQ(claim_instance("com.example.full", {{"quarn"}, "/"}, inbox.sink(), settings), Claim::first);
  const fs::path sock = instance_socket("com.example.full");
  std::vector<int> under_way;  // oldest first
  for (std::size_t i = 0; i < k_served_at_once; ++i) {
    under_way.push_back(connect_to(sock));
    ASSERT_GE(under_way.back(), 0);
  }
  const int newest = connect_bounded(sock);
  ASSERT_GE(newest, 0);
  EXPECT_TRUE(hand_over_by_hand(newest, encode_hand_over({{"quarn", "new.pdf"}, "/w"})));
  ::close(newest);
  ASSERT_TRUE(inbox.wait_for(1));
  // One went before the newcomer was answered; the rest wait for the rest of their messages.
  std::vector<std::size_t> closed;
  for (std::size_t i = 0; i < under_way.size(); ++i) {
    char byte = 0;
    if (::recv(under_way[i], &byte, 1, MSG_DONTWAIT) == 0) closed.push_back(i);
  }
  EXPECT_EQ(closed, std::vector<std::size_t>{0}) << "the oldest, and only it, goes";
  for (int fd : under_way) ::close(fd);
}

// Once the running instance stops answering, a later start finds nobody and runs by itself, and
// what was confirmed waits untaken. Called off, the instance answers again and what waited is taken
// then; but another instance that took its place meanwhile keeps it, even when this one finishes.
TEST(SingleInstance, StoppingAndCallingOff) {
  RuntimeDir rt;
  Inbox inbox;
  const fs::path sock = instance_socket("com.example.update");
  ASSERT_EQ(claim_instance("com.example.update", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
  int fd = connect_to(sock);
  ASSERT_TRUE(hand_over_by_hand(fd, encode_hand_over({{"quarn", "a.pdf"}, "/"})));
  ::close(fd);
  stop_answering_second_starts();
  stop_answering_second_starts();  // again: nothing more to do
  EXPECT_EQ(connect_to(sock), -1);
  EXPECT_FALSE(inbox.wait_for(1, std::chrono::milliseconds(300)));
  answer_second_starts_again();
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(claim_instance("com.example.update", {{"quarn", "b.pdf"}, "/"}, nullptr), Claim::handed_over);
  ASSERT_TRUE(inbox.wait_for(2));
  EXPECT_EQ(inbox.got[0].args.back(), "a.pdf");
  EXPECT_EQ(inbox.got[1].args.back(), "b.pdf");

  stop_answering_second_starts();
  const int other = listen_in_its_place("com.example.update", 4);
  answer_second_starts_again();
  const int probe = connect_to(sock);
  EXPECT_GE(probe, 0);
  pollfd p{other, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the start did not reach the instance in its place";
  EXPECT_TRUE(finish_serving().empty());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(sock.parent_path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"instance", "lock"})) << "the other's socket stays, nothing else";
  ::close(probe);
  ::close(other);
}

// Stopping settles every start under way before it returns: one that waits in the queue or has
// no answer yet is closed unanswered, and one that has its answer can no longer confirm; either
// runs by itself. One that confirmed waits untaken, and finishing answers it, to run by itself as
// well. The service leaves no socket behind.
TEST(SingleInstance, StoppingSettlesEveryStartUnderWay) {
  enum class At { queued, half_sent, answered, confirmed };
  struct Case {
    const char* what;
    At at;
  };
  const Case cases[] = {
      {"waits in the queue", At::queued},
      {"half of its message sent", At::half_sent},
      {"answered, not confirmed", At::answered},
      {"confirmed", At::confirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeDir rt;
    Inbox inbox;
    const fs::path sock = instance_socket("com.example.settle");
    ASSERT_EQ(claim_instance("com.example.settle", {{"quarn"}, "/"}, inbox.sink()), Claim::first);
    const std::string message = encode_hand_over({{"quarn", "x.pdf"}, "/w"});
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const sockaddr_un addr = address_of(sock);
    std::size_t sent = message.size();
    bool acknowledged = false;
    if (c.at == At::queued) {
      // Out of descriptors, the service cannot take the start in: it waits in the queue.
      rlimit saved{};
      ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
      const int lowest_free = ::dup(0);
      ::close(lowest_free);
      rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(lowest_free);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
      const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
      const bool whole = connected && send_all(fd, message);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
      ASSERT_TRUE(whole);
    } else {
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      if (c.at == At::half_sent) sent = message.size() / 2;
      ASSERT_TRUE(send_all(fd, message.substr(0, sent)));
      if (c.at == At::answered || c.at == At::confirmed) {
        char ack = 0;
        ASSERT_EQ(::recv(fd, &ack, 1, 0), 1);
        acknowledged = true;
      }
      if (c.at == At::confirmed) ASSERT_TRUE(send_all(fd, "\1"));
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));  // taken in meanwhile
    }
    stop_answering_second_starts();
    if (c.at != At::confirmed) {
      // What the later start meets when it goes on: no answer, or a confirmation that fails.
      (void)send_all(fd, message.substr(sent));
      char ack = 0;
      const bool answer = acknowledged || ::recv(fd, &ack, 1, 0) == 1;
      EXPECT_FALSE(answer && send_all(fd, "\1")) << "the start could still be handed over";
    }
    ::close(fd);
    EXPECT_FALSE(inbox.wait_for(1, std::chrono::milliseconds(0))) << "taken while the service stopped";
    const std::vector<HandOver> left = finish_serving();
    const std::vector<std::vector<std::string>> want =
        c.at == At::confirmed ? std::vector<std::vector<std::string>>{{"quarn", "x.pdf"}}
                              : std::vector<std::vector<std::string>>{};
    std::vector<std::vector<std::string>> got;
    for (const HandOver& h : left) got.push_back(h.args);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(finish_serving().empty()) << "finished once";
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_FALSE(fs::exists(sock.string() + ".aside"));
  }
}

// What nobody took runs as the program it would have been: the start's arguments after its program
// path, in its own working folder, or in the root folder when that has gone.
TEST(SingleInstance, LeftOverStartsRunByThemselves) {
  test::TempDir dir;
  const std::string script = "{ printf '%s\\n' \"$@\"; pwd; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";
  const fs::path here = dir.path / "here", gone = dir.path / "gone";
  run_by_themselves({{{"quarn", "-c", script, here.string(), "x.pdf", "y z.pdf"}, dir.path.string()},
                     {{"quarn", "-c", script, gone.string()}, (dir.path / "no-such-folder").string()}},
                    "/bin/sh");
  EXPECT_EQ(test::read_when_there(here), "x.pdf\ny z.pdf\n" + dir.path.string() + "\n");
  EXPECT_EQ(test::read_when_there(gone), "\n/\n");
}

}  // namespace
}  // namespace quarn
