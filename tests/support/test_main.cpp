// The unit test program's entry. It ignores SIGPIPE as the program does: a write to a socket whose
// other end has gone then fails with EPIPE where the code under test can see it, instead of ending
// the whole test program and every test after the one that did it.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
