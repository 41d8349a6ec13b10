// The backend's loop in a process of its own, run as the program runs it, for the loop's tests. It
// reports on descriptor 3: "r" once the loop turns, "s" whenever the first sign of the end comes, "e"
// once the loop has returned. Its exit steps then last until descriptor 4 reaches its end (at most
// 20 s), and it exits 0.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "shell/gtk/backend.hpp"

namespace {
void report(char c) {
  while (::write(3, &c, 1) < 0 && errno == EINTR) {
  }
}
}  // namespace

int main(int argc, char** argv) {
  quarn::gtk::mark_main_thread();
  if (!quarn::gtk::init(argc, argv, "quarn-test")) return 2;
  quarn::gtk::post_to_main([] { report('r'); });
  quarn::gtk::run_loop([] { report('s'); });
  report('e');
  pollfd held{4, POLLIN, 0};
  ::poll(&held, 1, 20'000);
  return 0;
}
