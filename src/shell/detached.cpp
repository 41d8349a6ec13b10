/*
 * Launches a program through `posix_spawn` with its own session, signal state and standard input,
 * and returns without waiting for it.
 */
#include "shell/detached.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "shell/request.hpp"

extern char** environ;

namespace quarn {

std::optional<std::string> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of `argv_text`, which must be complete by now and stay
  // unchanged until the spawn: growing it could move them.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&files);
  // This process ignores SIGPIPE; the new program starts with every signal at its default.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the signal sets above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv_text[0].c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  // `posix_spawn` returns the error number itself, so `errno` is not consulted.
  if (rc != 0) return io_error_text(rc);
  return std::nullopt;
}

}  // namespace quarn
