#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr char k_magic_v1[4] = {'Q', 'R', 'N', '1'};
constexpr char k_magic[4] = {'Q', 'R', 'N', '2'};
constexpr std::uint32_t k_max_items = 65536;
constexpr std::uint32_t k_max_item = 1u << 20;
constexpr std::size_t k_max_total = 8u << 20;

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

bool get_u32(int fd, std::uint32_t& v) {
  unsigned char b[4];
  if (!read_all(fd, b, 4)) return false;
  v = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  return true;
}

}  // namespace

std::string encode_hand_over(const HandOver& h) {
  std::string out(k_magic, 4);
  put_u32(out, static_cast<std::uint32_t>(h.args.size()));
  put_u32(out, static_cast<std::uint32_t>(h.cwd.size()));
  out += h.cwd;
  for (const auto& a : h.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(h.activation_token.size()));
  out += h.activation_token;
  return out;
}

std::string activation_token_from_environment() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return {};
}

namespace {

bool get_item(int fd, std::string& out, std::size_t& total) {
  std::uint32_t len = 0;
  if (!get_u32(fd, len) || len > k_max_item || total + len > k_max_total) return false;
  total += len;
  out.resize(len);
  return len == 0 || read_all(fd, out.data(), len);
}

std::optional<HandOver> decode(int fd) {
  char magic[4];
  if (!read_all(fd, magic, 4)) return std::nullopt;
  const bool v1 = std::memcmp(magic, k_magic_v1, 4) == 0;
  if (!v1 && std::memcmp(magic, k_magic, 4) != 0) return std::nullopt;
  std::uint32_t count = 0;
  if (!get_u32(fd, count) || count > k_max_items) return std::nullopt;
  HandOver h;
  std::size_t total = 0;
  if (!get_item(fd, h.cwd, total)) return std::nullopt;
  h.args.resize(count);
  for (auto& a : h.args)
    if (!get_item(fd, a, total)) return std::nullopt;
  if (!v1 && !get_item(fd, h.activation_token, total)) return std::nullopt;
  return h;
}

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

void serve(int listener, std::function<void(HandOver)> on_hand_over) {
  // The socket stays open for the whole run, so this thread never gives up: a later start would
  // wait on it for nothing. A failed accept (out of descriptors or memory, for one) is tried again
  // after a pause that grows up to a second.
  auto pause = std::chrono::milliseconds(0);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      pause = std::clamp(pause * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds(0);
    // Only the same user may hand a start over; anyone else is dropped without a word.
    if (same_user(fd)) {
      set_timeout(fd, 5);
      if (auto h = decode(fd)) {
        on_hand_over(std::move(*h));
        char ack = 1;
        write_all(fd, &ack, 1);
      }
    }
    ::close(fd);
  }
}

}  // namespace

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

Claim claim_instance(const std::string& identifier, const HandOver& self, std::function<void(HandOver)> on_hand_over) {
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
    const bool taken = write_all(fd, msg.data(), msg.size()) && read_all(fd, &ack, 1) && ack == 1;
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
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    if (listener >= 0) ::close(listener);
    ::close(lock);
    return Claim::first;
  }
  ::chmod(addr.sun_path, 0600);
  ::close(lock);
  std::thread(serve, listener, std::move(on_hand_over)).detach();
  return Claim::first;
}

}  // namespace quarn
