#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/process.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr char k_magic_v1[4] = {'Q', 'R', 'N', '1'};
constexpr char k_magic[4] = {'Q', 'R', 'N', '2'};
constexpr std::uint32_t k_max_items = 65536;
constexpr std::uint32_t k_max_item = 1u << 20;
constexpr std::size_t k_max_total = 8u << 20;

// The running instance's answer to a whole message. An earlier build acts on the message first and
// then answers "acted"; this one answers "confirm" and acts only once the later start has confirmed
// that the answer reached it. A start that gave up before (and runs by itself) is then never
// served here as well.
constexpr char k_ack_acted = 1;
constexpr char k_ack_confirm = 2;
constexpr char k_confirm = 1;
// Starts served at the same time. One more makes the oldest go, so no heap of idle or slow
// connections keeps a start out.
constexpr std::size_t k_max_clients = 64;

bool private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

bool write_all(int fd, const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string encode_hand_over(const HandOver& h) {
  // Without a token there is nothing to add to the earlier form, which every earlier build reads.
  const bool token = !h.activation_token.empty();
  std::string out(token ? k_magic : k_magic_v1, 4);
  put_u32(out, static_cast<std::uint32_t>(h.args.size()));
  put_u32(out, static_cast<std::uint32_t>(h.cwd.size()));
  out += h.cwd;
  for (const auto& a : h.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  if (token) {
    put_u32(out, static_cast<std::uint32_t>(h.activation_token.size()));
    out += h.activation_token;
  }
  return out;
}

std::string activation_token_from_environment() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

namespace {

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

// A message as it arrives: each part is read off as soon as it is whole, and its bytes dropped.
struct Incoming {
  enum class Step { magic, count, cwd, args, token, done, bad };
  Step step = Step::magic;
  std::string bytes;  // what came and is not read off yet
  bool v1 = false;
  std::uint32_t count = 0;
  std::size_t total = 0;
  HandOver h;

  void advance() {
    std::size_t at = 0;
    while (step != Step::done && step != Step::bad && bytes.size() - at >= 4) {
      if (step == Step::magic) {
        v1 = std::memcmp(bytes.data() + at, k_magic_v1, 4) == 0;
        step = v1 || std::memcmp(bytes.data() + at, k_magic, 4) == 0 ? Step::count : Step::bad;
        at += 4;
        continue;
      }
      if (step == Step::count) {
        count = u32_at(bytes, at);
        step = count > k_max_items ? Step::bad : Step::cwd;
        at += 4;
        continue;
      }
      const std::uint32_t len = u32_at(bytes, at);
      if (len > k_max_item || total + len > k_max_total) {
        step = Step::bad;
        break;
      }
      if (bytes.size() - at - 4 < len) break;
      std::string item = bytes.substr(at + 4, len);
      at += 4 + std::size_t{len};
      total += len;
      const Step after_args = v1 ? Step::done : Step::token;
      if (step == Step::cwd) {
        h.cwd = std::move(item);
        step = count == 0 ? after_args : Step::args;
      } else if (step == Step::args) {
        h.args.push_back(std::move(item));
        if (h.args.size() == count) step = after_args;
      } else {
        h.activation_token = std::move(item);
        step = Step::done;
      }
    }
    bytes.erase(0, at);
  }
};

bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void set_timeout(int fd, int seconds) {
  struct timeval tv {seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool make_address(const fs::path& socket_path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = socket_path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

enum class Reach { connected, busy, nobody };

// Connects the non-blocking socket, waiting while the running instance's queue of waiting starts
// is full, up to `limit`. `nobody` when nothing listens at the address.
Reach connect_within(int fd, const sockaddr_un& addr, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Reach::connected;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Reach::nobody;
    if (std::chrono::steady_clock::now() >= deadline) return Reach::busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

using Clock = std::chrono::steady_clock;

struct Client {
  int fd = -1;
  Clock::time_point deadline;
  Incoming in;
  bool answered = false;  // the message is whole and answered; waiting for the confirmation
};

using OnHandOver = std::function<void(HandOver)>;

// Reads what the client sent so far. False when it is done with, one way or the other.
bool take_in(Client& c, const OnHandOver& on_hand_over, const ServeSettings& settings) {
  char buf[65536];
  if (c.answered) {
    char confirm = 0;
    ssize_t n;
    while ((n = ::recv(c.fd, &confirm, 1, MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n == 1 && confirm == k_confirm) on_hand_over(std::move(c.in.h));
    return false;
  }
  bool ended = false;
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.in.bytes.append(buf, static_cast<std::size_t>(n));
      c.in.advance();
      if (c.in.step == Incoming::Step::bad) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;
    break;
  }
  if (c.in.step != Incoming::Step::done) return !ended;
  // Bytes past the message, or a start that can no longer confirm: not a start to act on.
  if (ended || !c.in.bytes.empty()) return false;
  if (::send(c.fd, &k_ack_confirm, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) return false;
  c.answered = true;
  c.deadline = Clock::now() + settings.confirm_time;
  return true;
}

// A client whose time is up, or one the service lets go of. Closing the reading side first settles
// a confirmation that is on its way: it is either here to be read now, or its sender is told that it
// failed. A client that has no answer yet runs by itself.
void give_up(Client& c, const OnHandOver& on_hand_over, const ServeSettings& settings) {
  if (c.answered) {
    ::shutdown(c.fd, SHUT_RD);
    char confirm = 0;
    if (::recv(c.fd, &confirm, 1, MSG_DONTWAIT) == 1 && confirm == k_confirm) on_hand_over(std::move(c.in.h));
  }
  if (settings.letting_go) settings.letting_go();
  ::close(c.fd);
}

// The service of the running instance. It is never freed: its thread serves for the whole run.
struct Service {
  std::string socket;  // the path it listens on
  dev_t device = 0;    // and the socket file bound there, to know it from another's
  ino_t inode = 0;
  int listener = -1;
  int wake = -1;  // an eventfd: the serving thread looks at `stopping` again
  std::function<void()> on_confirmed;
  ServeSettings settings;

  std::mutex m;
  std::condition_variable settled_cv;
  bool stopping = false;  // asked to answer no later start
  bool settled = false;   // the serving thread has let go of every start and takes in none
  std::vector<HandOver> confirmed;  // not taken yet, oldest first
};

void add_confirmed(Service& s, HandOver h) {
  {
    std::lock_guard lk(s.m);
    s.confirmed.push_back(std::move(h));
  }
  if (s.on_confirmed) s.on_confirmed();
}

// Starts still in the listen queue are taken in and closed unanswered, and so is every start that
// has no answer yet: each runs by itself. An answered one either confirmed already, and waits in the
// service, or its confirmation fails at its sender.
void let_go_of_everyone(Service& s, std::deque<Client>& clients, const OnHandOver& on_hand_over) {
  for (;;) {
    const int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno != EINTR && errno != ECONNABORTED) break;
  }
  for (Client& c : clients) give_up(c, on_hand_over, s.settings);
  clients.clear();
}

void serve(Service& s) {
  // One thread serves every start at once, each with its deadline, so a slow or idle one holds
  // nobody else up. The socket stays open for the whole run, so this thread never gives up: a
  // later start would wait on it for nothing. A failed accept (out of descriptors or memory, for
  // one) is tried again after a pause that grows up to a second.
  const OnHandOver on_hand_over = [&s](HandOver h) { add_confirmed(s, std::move(h)); };
  std::deque<Client> clients;
  auto pause = std::chrono::milliseconds(0);
  Clock::time_point accept_again{};
  std::vector<pollfd> fds;
  for (;;) {
    bool serving = true, settle = false;
    {
      std::lock_guard lk(s.m);
      serving = !s.stopping;
      settle = s.stopping && !s.settled;
    }
    if (settle) {
      let_go_of_everyone(s, clients, on_hand_over);
      std::lock_guard lk(s.m);
      s.settled = true;
      s.settled_cv.notify_all();
    }

    Clock::time_point now = Clock::now();
    for (auto it = clients.begin(); it != clients.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      give_up(*it, on_hand_over, s.settings);
      it = clients.erase(it);
    }
    const bool accepting = serving && now >= accept_again;
    Clock::time_point wake = now + std::chrono::hours(1);
    if (serving && !accepting) wake = accept_again;
    fds.clear();
    fds.push_back({s.wake, POLLIN, 0});
    fds.push_back({accepting ? s.listener : -1, POLLIN, 0});
    for (const Client& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      wake = std::min(wake, c.deadline);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<decltype(wait)>(wait, 0))) < 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(s.wake, &count, sizeof count);
      continue;  // whatever else is ready waits for the next turn, after `stopping` has been read
    }

    // Clients first, by their place before any new one joins.
    std::size_t i = 2;
    for (auto it = clients.begin(); it != clients.end(); ++i) {
      if (fds[i].revents == 0 || take_in(*it, on_hand_over, s.settings)) {
        ++it;
        continue;
      }
      ::close(it->fd);
      it = clients.erase(it);
    }
    if (!(fds[1].revents & POLLIN)) continue;
    for (;;) {
      const int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          pause = std::clamp(pause * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
          accept_again = Clock::now() + pause;
        }
        break;
      }
      pause = std::chrono::milliseconds(0);
      // Only the same user may hand a start over; anyone else is dropped without a word.
      if (!same_user(fd)) {
        ::close(fd);
        continue;
      }
      if (clients.size() >= k_max_clients) {
        give_up(clients.front(), on_hand_over, s.settings);
        clients.pop_front();
      }
      clients.push_back({fd, Clock::now() + s.settings.message_time, {}, false});
      // A start sends its message as soon as it is connected: most often it is here already.
      if (!take_in(clients.back(), on_hand_over, s.settings)) {
        ::close(fd);
        clients.pop_back();
      }
    }
  }
}

// The service this process runs; none when it serves no later starts.
std::mutex g_current_lock;
Service* g_current = nullptr;

Service* current() {
  std::lock_guard lk(g_current_lock);
  return g_current;
}

std::string aside(const Service& s) { return s.socket + ".aside"; }

// Whether the socket file at `path` is the one this service bound (and not another instance's).
bool is_ours(const Service& s, const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == s.device && st.st_ino == s.inode;
}

void wake(const Service& s) {
  const std::uint64_t one = 1;
  (void)!::write(s.wake, &one, sizeof one);
}

}  // namespace

void stop_answering_second_starts() {
  Service* s = current();
  if (!s) return;
  std::unique_lock lk(s->m);
  if (!s->stopping) {
    s->stopping = true;
    // Set aside first, so that no start joins the queue while the thread empties it.
    if (is_ours(*s, s->socket)) ::rename(s->socket.c_str(), aside(*s).c_str());
    wake(*s);
  }
  s->settled_cv.wait(lk, [s] { return s->settled; });
}

void answer_second_starts_again() {
  Service* s = current();
  if (!s) return;
  bool waiting = false;
  {
    std::lock_guard lk(s->m);
    if (!s->stopping) return;
    if (is_ours(*s, aside(*s)))
      ::renameat2(AT_FDCWD, aside(*s).c_str(), AT_FDCWD, s->socket.c_str(), RENAME_NOREPLACE);
    s->stopping = false;
    s->settled = false;
    wake(*s);
    waiting = !s->confirmed.empty();
  }
  // Confirmed while the service stopped: they may be taken again.
  if (waiting && s->on_confirmed) s->on_confirmed();
}

std::vector<HandOver> take_hand_overs() {
  Service* s = current();
  if (!s) return {};
  std::lock_guard lk(s->m);
  if (s->stopping) return {};
  return std::exchange(s->confirmed, {});
}

std::vector<HandOver> finish_serving() {
  Service* s = current();
  if (!s) return {};
  stop_answering_second_starts();
  std::vector<HandOver> left;
  {
    std::lock_guard lk(s->m);
    left = std::exchange(s->confirmed, {});
    if (is_ours(*s, aside(*s))) ::unlink(aside(*s).c_str());
  }
  std::lock_guard lk(g_current_lock);
  if (g_current == s) g_current = nullptr;
  return left;
}

void run_by_themselves(const std::vector<HandOver>& starts, const fs::path& program) {
  for (const HandOver& h : starts) {
    const std::vector<std::string> args(h.args.empty() ? h.args.end() : h.args.begin() + 1, h.args.end());
    ChildProcess child;
    // A start whose folder has gone still gets its absolute arguments.
    if (start_hidden(program, args, h.cwd, child)) start_hidden(program, args, "/", child);
  }
}

fs::path instance_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    struct stat st {};
    fs::path candidate = fs::path(runtime) / identifier;
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (candidate / "instance").native().size() < sizeof(sockaddr_un::sun_path))
      return candidate;
  }
  return fs::path("/tmp") / (identifier + "-" + std::to_string(::getuid()));
}

fs::path instance_socket(const std::string& identifier) { return instance_folder(identifier) / "instance"; }

Claim claim_instance(const std::string& identifier, const HandOver& self, std::function<void()> on_confirmed,
                     ServeSettings settings) {
  fs::path dir = instance_folder(identifier);
  if (!private_folder(dir)) return Claim::first;
  sockaddr_un addr;
  if (!make_address(dir / "instance", addr)) return Claim::first;

  // The lock keeps two starts at the same moment from both becoming the first.
  int lock = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return Claim::first;
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const Reach reach = fd >= 0 ? connect_within(fd, addr, std::chrono::seconds(5)) : Reach::nobody;
  if (reach == Reach::connected && same_user(fd)) {
    ::close(lock);
    HandOver out = self;
    if (out.activation_token.empty()) out.activation_token = activation_token_from_environment();
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    set_timeout(fd, 10);
    std::string msg = encode_hand_over(out);
    char ack = 0;
    bool taken = false;
    if (write_all(fd, msg.data(), msg.size()) && read_all(fd, &ack, 1)) {
      // An earlier build has acted on the message already; this one acts once it hears that this
      // start has its answer and will not run by itself. A confirmation that comes too late is
      // refused, and this start runs by itself after all.
      if (ack == k_ack_acted) taken = true;
      else if (ack == k_ack_confirm) taken = write_all(fd, &k_confirm, 1);
    }
    ::close(fd);
    // Not taken: the running instance is stuck or went away. This start goes on by itself.
    return taken ? Claim::handed_over : Claim::first;
  }
  if (fd >= 0) ::close(fd);
  if (reach == Reach::busy) {
    // An instance listens but takes nobody in: its socket is not ours to replace.
    ::close(lock);
    return Claim::first;
  }

  // No instance answers: whatever socket is left belongs to one that ended.
  ::unlink(addr.sun_path);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    if (listener >= 0) ::close(listener);
    ::close(lock);
    return Claim::first;
  }
  ::chmod(addr.sun_path, 0600);
  struct stat st {};
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || ::stat(addr.sun_path, &st) != 0) {
    // Nothing can stop this one serving: better none at all.
    ::unlink(addr.sun_path);
    ::close(listener);
    if (wake >= 0) ::close(wake);
    ::close(lock);
    return Claim::first;
  }
  auto* service = new Service;
  service->socket = addr.sun_path;
  service->device = st.st_dev;
  service->inode = st.st_ino;
  service->listener = listener;
  service->wake = wake;
  service->on_confirmed = std::move(on_confirmed);
  service->settings = std::move(settings);
  {
    std::lock_guard lk(g_current_lock);
    g_current = service;
  }
  ::close(lock);
  std::thread(serve, std::ref(*service)).detach();
  return Claim::first;
}

}  // namespace quarn
