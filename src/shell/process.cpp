#include "shell/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "shell/request.hpp"

extern char** environ;

namespace quarn {

std::optional<std::string> start_hidden(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                        const std::filesystem::path& working_dir, ChildProcess& out,
                                        const std::vector<std::string>* environment) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  // A session of its own, no blocked signals and default dispositions: it behaves as if started
  // from nowhere, and a terminal's interrupt does not reach it.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = exe.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<char*> envp;
  if (environment) {
    for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return io_error_text(err);
  out.pid = pid;
  out.collected = false;
  return std::nullopt;
}

ChildState child_state(ChildProcess& child) {
  if (child.collected) return ChildState::ended;
  if (child.pid <= 0) return ChildState::unknown;
  int status = 0;
  pid_t r;
  do r = ::waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == 0) return ChildState::running;
  if (r == static_cast<pid_t>(child.pid)) {
    child.collected = true;
    return ChildState::ended;
  }
  return ChildState::unknown;
}

void kill_child(ChildProcess& child) {
  if (child.collected || child.pid <= 0) return;
  pid_t pid = static_cast<pid_t>(child.pid);
  ::kill(pid, SIGKILL);
  child.collected = true;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace quarn
