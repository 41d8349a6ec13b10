// The backend's loop and the end of the program: a signal ends the loop, and once it has ended a
// further one ends the process at once, whatever exit steps are still under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "shell/gtk/display.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

// The reports of the loop's process up to and including `last`; what came before the end or 20 s.
std::string reports_until(int fd, char last) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (seen.empty() || seen.back() != last) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    seen += c;
  }
  return seen;
}

// How the process ended, waited for at most 20 s (then killed).
std::string ending(pid_t pid) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "still running after 20 s";
    }
    std::this_thread::sleep_for(10ms);
  }
  if (WIFSIGNALED(status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
  return "exit code " + std::to_string(WEXITSTATUS(status));
}

TEST(RunLoop, AfterASignalEndsTheLoopAFurtherOneEndsTheProcess) {
  if (!test::display_ready()) GTEST_SKIP() << "no display, and Xvfb did not start";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    int reports[2], hold[2];
    ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const char* argv[] = {QUARN_LOOP_CHILD, nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Above the descriptors they land on, so that placing one cannot overwrite the other.
      const int r = ::fcntl(reports[1], F_DUPFD, 10), h = ::fcntl(hold[0], F_DUPFD, 10);
      if (r < 0 || h < 0 || ::dup2(r, 3) < 0 || ::dup2(h, 4) < 0) ::_exit(126);
      ::execv(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    ::close(reports[1]);
    ::close(hold[0]);

    EXPECT_EQ(reports_until(reports[0], 'r'), "r");
    ::kill(pid, sig);
    const std::string seen = reports_until(reports[0], 'e');
    EXPECT_TRUE(seen.size() >= 2 && seen.front() == 's' && seen.find_first_not_of('s') == seen.size() - 1)
        << "the first sign of the end, then the loop's end: " << seen;
    // The exit steps last until `hold` closes, which comes after the signal.
    ::kill(pid, sig);
    ::close(hold[1]);
    EXPECT_EQ(ending(pid), std::string("killed by ") + sigabbrev_np(sig));
    ::close(reports[0]);
  }
}

}  // namespace
}  // namespace quarn
