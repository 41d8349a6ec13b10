#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

}  // namespace
}  // namespace quarn
