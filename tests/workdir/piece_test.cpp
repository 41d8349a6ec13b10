#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "shell/fd.hpp"
#include "workdir/piece.hpp"
#include "support/test_app.hpp"

// The flush is watched at the system-call boundary: this program's own fsync and fdatasync stand
// in for the C library's, note the file each was asked to flush (its inode and its name at that
// moment) and pass the call on to the kernel, or fail it when a test asks them to.
namespace flush_seam {
struct Flush {
  ino_t inode;
  std::string name;
};
std::mutex lock;
std::vector<Flush> seen;
int fail_with = 0;

int flush(int fd, long call) {
  struct stat st {};
  char path[PATH_MAX] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  std::lock_guard hold(lock);
  if (::fstat(fd, &st) == 0 && n > 0) seen.push_back({st.st_ino, std::filesystem::path(path).filename()});
  if (fail_with) {
    errno = fail_with;
    return -1;
  }
  return static_cast<int>(::syscall(call, fd));
}
}  // namespace flush_seam

extern "C" int fsync(int fd) { return flush_seam::flush(fd, SYS_fsync); }
extern "C" int fdatasync(int fd) { return flush_seam::flush(fd, SYS_fdatasync); }

namespace quarn {
namespace {

namespace fs = std::filesystem;

TEST(PieceHeaders, NumbersAreUnsignedDecimalsOnly) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+12", 12},
      {"0012", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-12", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_piece_number(text), value) << text;
}

TEST(PieceHeaders, LastOnlyForExactlyOne) {
  EXPECT_TRUE(piece_is_last({{"X-Quarn-Last", "1"}}));
  EXPECT_TRUE(piece_is_last({{"x-quarn-last", "1"}, {"x-quarn-last", "0"}}));  // the first counts
  for (const char* value : {"0", "01", "1 ", "true", "", "\x31\x80"}) {
    EXPECT_FALSE(piece_is_last({{"x-quarn-last", value}})) << value;
  }
  EXPECT_FALSE(piece_is_last({}));
  EXPECT_EQ(piece_offset({{"x-quarn-at", "1\x01"}}), std::nullopt);
  EXPECT_EQ(piece_offset({{"x-quarn-at", "7"}}), 7u);
}

TEST(PieceBody, RawAndAtMost32MiB) {
  Body json;
  EXPECT_EQ(piece_body_error(json), "raw body expected");
  Body raw;
  raw.is_raw = true;
  EXPECT_EQ(piece_body_error(raw), std::nullopt);
  raw.raw.resize(k_max_piece);
  EXPECT_EQ(piece_body_error(raw), std::nullopt);
  raw.raw.resize(k_max_piece + 1);
  EXPECT_EQ(piece_body_error(raw), "piece too big");
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed rename keeps the piece file; the same last piece cannot be sent again, but an empty last
// piece at the piece file's length finishes the write.
TEST(WritePiece, AFailedRenameCanBeFinishedWithAnEmptyLastPiece) {
  test::TempDir dir;
  const fs::path target = dir.path / "Plan.pdf";
  fs::create_directories(target / "in-the-way");
  std::string error;
  EXPECT_EQ(write_piece(target, 0, false, span_of("%PDF-1.7 "), error), 9u);
  EXPECT_EQ(write_piece(target, 9, true, span_of("body"), error), std::nullopt);
  EXPECT_EQ(error, "Is a directory (os error 21)");
  EXPECT_EQ(slurp(dir.path / "Plan.pdf.part"), "%PDF-1.7 body");
  EXPECT_EQ(write_piece(target, 9, true, span_of("body"), error), std::nullopt);
  EXPECT_EQ(error, "offset does not match");
  fs::remove_all(target);
  EXPECT_EQ(write_piece(target, 13, true, {}, error), 13u);
  EXPECT_EQ(slurp(target), "%PDF-1.7 body");
  EXPECT_FALSE(fs::exists(dir.path / "Plan.pdf.part"));
}

// The last piece reaches the disk before its rename: the piece file itself is flushed while it
// still has its ".part" name; earlier pieces are not flushed. A failed flush keeps the piece file
// and leaves the target as it was.
TEST(WritePiece, TheLastPieceIsFlushedBeforeItsRename) {
  test::TempDir dir;
  const fs::path target = dir.path / "Plan.pdf";
  std::ofstream(target) << "old plan";
  auto flushes = [] {
    std::lock_guard hold(flush_seam::lock);
    return std::exchange(flush_seam::seen, {});
  };
  flushes();
  std::string error;
  EXPECT_EQ(write_piece(target, 0, false, span_of("%PDF-1.7 "), error), 9u);
  EXPECT_TRUE(flushes().empty());

  flush_seam::fail_with = EIO;
  EXPECT_EQ(write_piece(target, 9, true, span_of("body"), error), std::nullopt);
  flush_seam::fail_with = 0;
  EXPECT_EQ(error, "Input/output error (os error 5)");
  EXPECT_EQ(flushes().size(), 1u);
  EXPECT_EQ(slurp(dir.path / "Plan.pdf.part"), "%PDF-1.7 body");
  EXPECT_EQ(slurp(target), "old plan");

  EXPECT_EQ(write_piece(target, 13, true, {}, error), 13u);
  auto seen = flushes();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].inode, st.st_ino);
  EXPECT_EQ(seen[0].name, "Plan.pdf.part");
  EXPECT_EQ(slurp(target), "%PDF-1.7 body");
}

// A first piece that cannot be written whole leaves no piece file; a failed later piece keeps what
// reached the piece file. Files may grow to 16 bytes here, so a longer write stops with EFBIG.
TEST(WritePiece, AFirstPieceThatFailsLeavesNoPieceFile) {
  const std::string bytes(64, 'p');
  int err = 0;
  const UniqueFd filed = memory_file_of(bytes.data(), bytes.size(), err);
  ASSERT_TRUE(filed) << err;
  struct Case {
    const char* what;
    bool in_file;
    std::uint64_t at;
  };
  const Case cases[] = {
      {"first piece", false, 0},
      {"first piece in its memory file", true, 0},
      {"later piece", false, 9},
      {"later piece in its memory file", true, 9},
  };
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path target = dir.path / "Plan.pdf";
    std::string error;
    if (c.at != 0) {
      ASSERT_EQ(write_piece(target, 0, false, span_of("%PDF-1.7 "), error), 9u);
    }
    PieceBytes piece(span_of(bytes));
    if (c.in_file) {
      piece = PieceBytes();
      piece.file = filed.fd;
      piece.file_size = bytes.size();
    }
    struct rlimit small = unlimited;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto next = write_piece(target, c.at, false, piece, error);
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    EXPECT_EQ(next, std::nullopt);
    EXPECT_EQ(error, "File too large (os error 27)");
    EXPECT_EQ(fs::exists(dir.path / "Plan.pdf.part"), c.at != 0);
    if (c.at != 0) {
      EXPECT_EQ(slurp(dir.path / "Plan.pdf.part"), "%PDF-1.7 ppppppp");
    }
    EXPECT_FALSE(fs::exists(target));
  }
  ::sigaction(SIGXFSZ, &saved, nullptr);
}

TEST(WritePiece, MissingFolderAnswersTheSystemText) {
  test::TempDir dir;
  std::string error;
  EXPECT_EQ(write_piece(dir.path / "no" / "x.pdf", 0, true, span_of("x"), error), std::nullopt);
  EXPECT_EQ(error, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarn
