// The desktop backend's save dialog, read back from the chooser it builds before it is shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/backend.hpp"
#include "shell/gtk/test_hooks.hpp"

namespace quarn {
namespace {

// A private Xvfb, ended with this process; its display's number, or none where it cannot start.
std::optional<std::string> start_xvfb() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(fds[1], 3);  // not closed on exec
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string number;
  char c;
  while (pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return std::nullopt;
  return number;
}

// GTK on the caller's display, else on a private one; false where neither opens.
bool gtk_ready() {
  static const bool ready = [] {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
      const std::optional<std::string> number = start_xvfb();
      if (!number) return false;
      ::setenv("DISPLAY", (":" + *number).c_str(), 1);
    }
    gtk::mark_main_thread();
    int argc = 0;
    char** argv = nullptr;
    return gtk::init(argc, argv, "quarn-test");
  }();
  return ready;
}

TEST(SaveChooser, AsksBeforeReplacingAndFiltersInAnyLetterCase) {
  if (!gtk_ready()) GTEST_SKIP() << "no display, and Xvfb did not start";
  const std::vector<std::string> names = {"plan.pdf", "PLAN.PDF", "Plan.Pdf", "plan.pdf.txt", "plan.xpdf",
                                          "pdf",      "plan.txt", "plan.pDf"};
  struct Case {
    const char* what;
    SaveDialog dialog;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"a PDF", {"/tmp", "Plan - Quarn.pdf", "PDF", "pdf"}, {"plan.pdf", "PLAN.PDF", "Plan.Pdf", "plan.pDf"}},
      {"without a filter", {"", "notes.txt", "", ""}, names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const gtk::SaveChooserSetup setup = gtk::read_save_chooser(c.dialog, names);
    EXPECT_TRUE(setup.asks_before_replacing);
    EXPECT_EQ(setup.shown, c.shown);
  }
}

}  // namespace
}  // namespace quarn
