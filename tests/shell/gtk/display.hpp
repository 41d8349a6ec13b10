// A display for the desktop backend's tests: the caller's, else a private Xvfb.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/gtk/backend.hpp"

namespace quarn::test {

// A private Xvfb, ended with this process; its display's number, or none where it cannot start.
inline std::optional<std::string> start_xvfb() {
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

// DISPLAY names the caller's display, else a private one; false where neither is there.
inline bool display_ready() {
  static const bool ready = [] {
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return true;
    const std::optional<std::string> number = start_xvfb();
    if (!number) return false;
    ::setenv("DISPLAY", (":" + *number).c_str(), 1);
    return true;
  }();
  return ready;
}

// GTK on that display, in this process; false where it does not open.
inline bool gtk_ready() {
  static const bool ready = [] {
    if (!display_ready()) return false;
    gtk::mark_main_thread();
    int argc = 0;
    char** argv = nullptr;
    return gtk::init(argc, argv, "quarn-test");
  }();
  return ready;
}

}  // namespace quarn::test
