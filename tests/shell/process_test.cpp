#include "shell/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "shell/fd.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

using Starter = std::optional<std::string> (*)(const fs::path&, const std::vector<std::string>&, const fs::path&,
                                              ChildProcess&, const std::vector<std::string>*);
struct Start {
  const char* what;
  Starter start;
};
const Start k_starts[] = {{"detached", start_hidden}, {"bound", start_bound}};

bool gone_within(long pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::kill(static_cast<pid_t>(pid), 0) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(StartHidden, RunsInItsOwnSessionWithTheArgumentsInItsFolder) {
  // What the child was given and what it finds, written to the file its first argument names.
  const std::string script =
      "{ printf '%s\\n' \"$@\"; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo own-session; "
      "readlink /proc/$$/fd/0; pwd; [ -e /proc/$$/fd/57 ] && echo inherited; echo \"${QUARN_PROBE-unset}\"; "
      "grep -E '^Sig(Blk|Ign)' /proc/$$/status; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";
  // A descriptor left open without close-on-exec must not reach the child, nor a signal this program
  // blocks or ignores (SIGPIPE, which it ignores always, and another).
  const UniqueFd stray(::dup2(::open("/dev/null", O_RDONLY), 57));
  ASSERT_TRUE(stray);
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &before);
  auto ignored = std::signal(SIGUSR2, SIG_IGN);
  auto pipe_ignored = std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> own = {"QUARN_PROBE=given"};
  for (const auto& s : k_starts) {
    for (const std::vector<std::string>* env : {static_cast<const std::vector<std::string>*>(nullptr), &own}) {
      SCOPED_TRACE(std::string(s.what) + (env ? ", its own environment" : ", the program's environment"));
      test::TempDir dir;
      fs::path out = dir.path / "out";
      ChildProcess child;
      ASSERT_EQ(s.start("/bin/sh", {"-c", script, out.string(), "/P", "/UPDATE"}, dir.path, child, env),
                std::nullopt);
      EXPECT_EQ(test::read_when_there(out), "/P\n/UPDATE\nown-session\n/dev/null\n" + dir.path.string() + "\n" +
                                          (env ? "given" : "unset") +
                                          "\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
      while (child_state(child) == ChildState::running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::signal(SIGPIPE, pipe_ignored);
  std::signal(SIGUSR2, ignored);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The program raises its own soft limit on descriptors; what it starts gets the one it was given.
TEST(StartHidden, ChildrenGetTheDescriptorLimitTheProgramWasGiven) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "the hard limit leaves no room below it";
  rlimit given = saved;
  given.rlim_cur = saved.rlim_max - 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  raise_descriptor_limit();
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  for (const auto& s : k_starts) {
    SCOPED_TRACE(s.what);
    test::TempDir dir;
    const fs::path out = dir.path / "out";
    ChildProcess child;
    ASSERT_EQ(s.start("/bin/sh", {"-c", "ulimit -n > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string()}, dir.path,
                      child, nullptr),
              std::nullopt);
    EXPECT_EQ(test::read_when_there(out), std::to_string(given.rlim_cur) + "\n");
    while (child_state(child) == ChildState::running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // As it was: children get this process's own limit again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  raise_descriptor_limit();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(StartHidden, AnswersTheSystemsErrorText) {
  for (const auto& s : k_starts) {
    SCOPED_TRACE(s.what);
    test::TempDir dir;
    ChildProcess child;
    EXPECT_EQ(s.start(dir.path / "missing", {}, dir.path, child, nullptr), "No such file or directory (os error 2)");
    fs::path plain = dir.path / "plain";
    std::ofstream(plain) << "not a program";
    EXPECT_EQ(s.start(plain, {}, dir.path, child, nullptr), "Permission denied (os error 13)");
    EXPECT_EQ(s.start("/bin/sh", {}, dir.path / "gone", child, nullptr), "No such file or directory (os error 2)");
  }
}

// The parent-death signal follows the thread that started the child: a start asked for on a thread
// that ends right after must keep its child running.
TEST(StartBound, OutlivesTheThreadThatAskedForIt) {
  test::TempDir dir;
  ChildProcess child;
  std::thread([&] { ASSERT_EQ(start_bound("/bin/sleep", {"60"}, dir.path, child, nullptr), std::nullopt); }).join();
  ASSERT_GT(child.pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(child_state(child), ChildState::running);
  const long pid = child.pid;
  kill_child(child);
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(20)));
}

constexpr const char* k_pid_file_variable = "QUARN_TEST_PID_FILE";

// Where wait_for_the_program_to_end writes; set before the child is forked.
char g_pid_file[PATH_MAX];
char g_pid_file_tmp[PATH_MAX];

// Run by a bound child before it asks for the parent-death signal (async-signal-safe calls only):
// writes its process id where the started program would, then waits, at most 30 s, until the
// program that forked it has ended.
void wait_for_the_program_to_end() {
  const pid_t parent = ::getppid();
  char text[24];
  char* end = text + sizeof text;
  char* p = end;
  for (long pid = ::getpid(); pid > 0; pid /= 10) *--p = static_cast<char>('0' + pid % 10);
  const int fd = ::open(g_pid_file_tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, p, static_cast<std::size_t>(end - p)) != end - p) ::_exit(126);
  ::close(fd);
  if (::rename(g_pid_file_tmp, g_pid_file) != 0) ::_exit(126);
  const timespec tick{0, 10'000'000};
  for (int i = 0; i < 3000 && ::getppid() == parent; ++i) ::nanosleep(&tick, nullptr);
}

// Starts a child with `start` in a program (a death test's process of its own) that is then killed
// outright once the child's process id is written: by the child once it runs, or by `hook`, which a
// bound child runs before it asks for the parent-death signal. Answers the child's process id.
long child_of_a_killed_program(Starter start, void (*hook)() = nullptr) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs this test again from the start in a process of its own, which is killed: it
  // must write where this one reads, and make no folder, which nothing would remove.
  std::optional<test::TempDir> dir;
  if (!std::getenv(k_pid_file_variable)) {
    dir.emplace();
    ::setenv(k_pid_file_variable, (dir->path / "pid").c_str(), 1);
  }
  const fs::path pid_file = std::getenv(k_pid_file_variable);
  EXPECT_EXIT(
      {
        std::snprintf(g_pid_file, sizeof g_pid_file, "%s", pid_file.c_str());
        std::snprintf(g_pid_file_tmp, sizeof g_pid_file_tmp, "%s.tmp", pid_file.c_str());
        set_bound_child_hook(hook);
        // On a thread of its own: a start held up by the hook returns only once this process is gone.
        // The child sleeps even if it cannot write: once the hook has written its process id, the test
        // may remove the folder before the child runs.
        std::thread([start, pid_file] {
          ChildProcess child;
          const std::string script = "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; exec sleep 60";
          if (start("/bin/sh", {"-c", script, pid_file.string()}, pid_file.parent_path(), child, nullptr))
            std::_Exit(1);
        }).detach();
        for (int i = 0; i < 6000 && !fs::exists(pid_file); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  if (dir) ::unsetenv(k_pid_file_variable);
  const std::string text = test::read_when_there(pid_file);
  return text.empty() ? -1 : std::stol(text);
}

// However the program ends, SIGKILL included, a bound child ends with it.
TEST(StartBound, EndsWithTheProgramEvenWhenItIsKilled) {
  const long pid = child_of_a_killed_program(start_bound);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone_within(pid, std::chrono::seconds(20)));
}

// Also when the program is killed after the fork but before the child asked for the signal, which
// the kernel then never sends: the child sees it has a new parent and runs nothing.
TEST(StartBound, EndsWhenTheProgramIsKilledBeforeTheChildIsBound) {
  const long pid = child_of_a_killed_program(start_bound, wait_for_the_program_to_end);
  ASSERT_GT(pid, 0);
  const bool gone = gone_within(pid, std::chrono::seconds(20));
  EXPECT_TRUE(gone) << "the child outlived the program";
  if (!gone) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The installer's road: nothing binds a detached child to the program that started it.
TEST(StartHidden, OutlivesTheProgramThatStartedIt) {
  const long pid = child_of_a_killed_program(start_hidden);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(gone_within(pid, std::chrono::seconds(1)));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace quarn
