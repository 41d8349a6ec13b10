/*
 * Starts real programs through start_detached and checks what they write, or the error text when
 * they cannot start. No value means success.
 */
#include "shell/detached.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

TEST(StartDetached, RunsInItsOwnSessionWithTheArguments) {
  test::TempDir dir;
  fs::path out = dir.path / "out";
  // The path lands in $0, so "$@" holds only the last two arguments. Field 6 of stat is the
  // session id. The rename makes the file appear only once complete.
  const std::string script =
      "{ printf '%s\\n' \"$@\"; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own-session; "
      "readlink /proc/$$/fd/0; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";
  ASSERT_EQ(start_detached("/bin/sh", {"-c", script, out.string(), "/P", "/UPDATE"}), std::nullopt);
  // The program runs on its own, so its file is polled for; after a timeout the comparison fails
  // on empty text.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "/P\n/UPDATE\nown-session\n/dev/null\n");
}

TEST(StartDetached, AnswersTheSystemsErrorText) {
  test::TempDir dir;
  EXPECT_EQ(start_detached(dir.path / "missing", {}), "No such file or directory (os error 2)");
  fs::path plain = dir.path / "plain";
  // Created without execute permission, hence error 13 and not 2.
  std::ofstream(plain) << "not a program";
  EXPECT_EQ(start_detached(plain, {}), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quarn
