#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "shell/fd.hpp"

namespace quarn {
namespace {

UniqueFd temp_file() {
  char name[] = "/tmp/quarn-fd-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  ::unlink(name);
  return fd;
}

TEST(Fd, UniqueFdClosesAndHandsOver) {
  int raw = -1;
  {
    UniqueFd a = temp_file();
    ASSERT_TRUE(a);
    raw = a.fd;
    UniqueFd b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.fd, raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);  // still open inside the scope
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed when it went
  EXPECT_EQ(errno, EBADF);

  UniqueFd c = temp_file();
  const int kept = c.release();
  EXPECT_FALSE(c);
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);
  ::close(kept);
}

TEST(Fd, ReadAndWriteAtOffsets) {
  UniqueFd f = temp_file();
  ASSERT_TRUE(f);
  int err = 0;
  EXPECT_EQ(write_full_at(f.fd, "hello", 5, 0, err), 5u);
  EXPECT_EQ(write_full_at(f.fd, "XY", 2, 7, err), 2u);  // leaves a hole of two zero bytes
  EXPECT_EQ(err, 0);
  char buf[16] = {};
  EXPECT_EQ(read_full_at(f.fd, buf, sizeof buf, 0, err), 9u);  // short only at the end
  EXPECT_EQ(std::string(buf, 9), std::string("hello\0\0XY", 9));
  EXPECT_EQ(read_full_at(f.fd, buf, 4, 100, err), 0u);
  EXPECT_EQ(err, 0);
}

TEST(Fd, FailuresCarryTheSystemError) {
  const UniqueFd bad;
  char buf[4];
  int err = 0;
  EXPECT_EQ(read_full_at(bad.fd, buf, sizeof buf, 0, err), 0u);
  EXPECT_EQ(err, EBADF);
  err = 0;
  EXPECT_EQ(write_full_at(bad.fd, buf, sizeof buf, 0, err), 0u);
  EXPECT_EQ(err, EBADF);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const UniqueFd a(pair[0]), b(pair[1]);
  err = 0;
  EXPECT_EQ(read_full_at(a.fd, buf, sizeof buf, 0, err), 0u);  // no offsets on a socket
  EXPECT_EQ(err, ESPIPE);
}

TEST(Fd, StreamReadsWholeBuffersAndStopsAtTheEnd) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("0123456789", f);
  std::rewind(f);
  std::setvbuf(f, nullptr, _IONBF, 0);
  char buf[8];
  int err = 0;
  EXPECT_EQ(read_full(f, buf, 8, err), 8u);
  EXPECT_EQ(std::string(buf, 8), "01234567");
  EXPECT_EQ(read_full(f, buf, 8, err), 2u);
  EXPECT_EQ(err, 0);
  std::fclose(f);

  std::FILE* w = std::fopen("/dev/null", "w");  // reading a write-only stream fails
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(read_full(w, buf, 8, err), 0u);
  EXPECT_NE(err, 0);
  std::fclose(w);
}

// The bytes a memory file holds, through a read-only mapping; whether it is sealed against changes.
std::string mapped_text(const UniqueFd& f, std::size_t n) {
  int err = 0;
  std::optional<Mapping> m = map_read_only(f.fd, n, err);
  if (!m) return "map failed: " + std::to_string(err);
  return std::string(reinterpret_cast<const char*>(m->data), m->size);
}

void expect_sealed(const UniqueFd& f) {
  const int seals = ::fcntl(f.fd, F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  EXPECT_EQ(::pwrite(f.fd, "x", 1, 0), -1);
}

TEST(Fd, MemoryFileHoldsARangeOfAFile) {
  UniqueFd src = temp_file();
  ASSERT_TRUE(src);
  int err = 0;
  ASSERT_EQ(write_full_at(src.fd, "0123456789", 10, 0, err), 10u);
  const struct {
    std::uint64_t at;
    std::size_t n;
    const char* bytes;  // none: the file ends first
  } cases[] = {{0, 10, "0123456789"}, {3, 4, "3456"}, {9, 1, "9"}, {8, 5, nullptr}, {10, 1, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    err = -1;
    const UniqueFd f = memory_file_from(src.fd, c.at, c.n, err);
    if (!c.bytes) {
      EXPECT_FALSE(f);
      EXPECT_EQ(err, 0);
      continue;
    }
    ASSERT_TRUE(f) << err;
    struct stat st {};
    ASSERT_EQ(::fstat(f.fd, &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.n);
    EXPECT_EQ(mapped_text(f, c.n), c.bytes);
    expect_sealed(f);
  }
  // A source the kernel cannot copy from goes through a buffer, and its error comes back.
  const UniqueFd dir(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(memory_file_from(dir.fd, 0, 4, err));
  EXPECT_EQ(err, EISDIR);

  const UniqueFd copy = memory_file_of("abc", 3, err);
  ASSERT_TRUE(copy) << err;
  EXPECT_EQ(mapped_text(copy, 3), "abc");
  expect_sealed(copy);
  EXPECT_EQ(mapped_text(copy, 0), "");
}

// A piece lands at its offset in the piece file whether the kernel copies it (from a memory file) or,
// where the kernel refuses the source, a buffer does.
TEST(Fd, CopyRangeAtWritesAtTheOffset) {
  int err = 0;
  const UniqueFd memory = memory_file_of("abcdef", 6, err);
  ASSERT_TRUE(memory) << err;
  const UniqueFd refused(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));  // no kernel copy from it
  ASSERT_TRUE(refused);
  char head[4] = {};
  ASSERT_EQ(read_full_at(refused.fd, head, 4, 0, err), 4u);
  const struct {
    const char* what;
    int from;
    std::string bytes;
  } cases[] = {{"memory file", memory.fd, "abcd"}, {"refused by the kernel", refused.fd, std::string(head, 4)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd to = temp_file();
    ASSERT_EQ(write_full_at(to.fd, "0123456789", 10, 0, err), 10u);
    err = -1;
    EXPECT_EQ(copy_range_at(c.from, 0, to.fd, 3, 4, err), 4u);
    std::string got(10, '\0');
    ASSERT_EQ(read_full_at(to.fd, got.data(), got.size(), 0, err), 10u);
    EXPECT_EQ(got, "012" + c.bytes + "789");
  }
}

// Where the kernel refuses the source, the buffer's write can fail or stop short; the copy then
// answers fewer bytes with the system's error, never the whole count.
TEST(Fd, CopyThroughTheBufferStopsAtAFailedOrShortWrite) {
  const UniqueFd refused(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(refused);
  {
    SCOPED_TRACE("a target without offsets");
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const UniqueFd out(pipe_fds[0]), in(pipe_fds[1]);
    int err = 0;
    EXPECT_LT(copy_range(refused.fd, 0, in.fd, 4, err), 4u);
    EXPECT_EQ(err, ESPIPE);
  }
  {
    SCOPED_TRACE("a file size limit two bytes past the offset");
    UniqueFd to = temp_file();
    ASSERT_TRUE(to);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 5;
    const sighandler_t old = ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int err = 0;
    const std::size_t copied = copy_range_at(refused.fd, 0, to.fd, 3, 4, err);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old);
    EXPECT_LT(copied, 4u);
    EXPECT_EQ(err, EFBIG);
  }
}

}  // namespace
}  // namespace quarn
