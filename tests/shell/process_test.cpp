#include "shell/process.hpp"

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

TEST(StartHidden, RunsInItsOwnSessionWithTheArgumentsInItsFolder) {
  test::TempDir dir;
  fs::path out = dir.path / "out";
  const std::string script =
      "{ printf '%s\\n' \"$@\"; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own-session; "
      "readlink /proc/$$/fd/0; pwd; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";
  ChildProcess child;
  ASSERT_EQ(start_hidden("/bin/sh", {"-c", script, out.string(), "/P", "/UPDATE"}, dir.path, child), std::nullopt);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "/P\n/UPDATE\nown-session\n/dev/null\n" + dir.path.string() + "\n");
  while (child_state(child) == ChildState::running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(StartHidden, AnswersTheSystemsErrorText) {
  test::TempDir dir;
  ChildProcess child;
  EXPECT_EQ(start_hidden(dir.path / "missing", {}, dir.path, child), "No such file or directory (os error 2)");
  fs::path plain = dir.path / "plain";
  std::ofstream(plain) << "not a program";
  EXPECT_EQ(start_hidden(plain, {}, dir.path, child), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quarn
