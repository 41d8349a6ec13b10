#include "shell/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "shell/request.hpp"

extern char** environ;

namespace quarn {

namespace {

// The argument and environment arrays of an exec, pointing into strings of their own.
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: the program's own environment
  CommandLine(const std::filesystem::path& exe, const std::vector<std::string>& arguments,
              const std::vector<std::string>* environment)
      : program(exe.string()), args(arguments) {
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (environment) {
      for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
  }
  char* const* environment() const { return envp.empty() ? environ : envp.data(); }
};

}  // namespace

namespace {

// What this program was given as its soft limit on open descriptors before it raised its own; the
// processes it starts get it back. Written once at start, before any thread, and read between fork
// and exec, so a plain record.
struct GivenLimit {
  bool raised = false;
  rlimit files{};
};
GivenLimit g_given;

// A bound child gets the parent-death signal, which the kernel sends when the thread that forked
// it ends, not when the process does: a thread of the blocking pool may end when idle and take its
// children along. So every bound child is forked by one thread that lives until the process ends.
// Its record is never freed, so that it outlives the static destructors of an ordinary exit.
struct SpawnJob {
  const CommandLine* line = nullptr;
  const char* dir = nullptr;
  bool bound = false;
  int max_fd = 0;  // for systems without close_range
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

// Null but in tests: see set_bound_child_hook.
std::atomic<void (*)()> g_bound_child_hook{nullptr};

struct Spawner {
  std::mutex m;
  std::condition_variable cv;
  std::deque<SpawnJob*> jobs;
};

[[noreturn]] void child_failed(int report, int error) {
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only. Every signal is blocked on entry. A failure
// goes back through `report`, which closes at the exec.
[[noreturn]] void exec_child(const SpawnJob& job, pid_t parent, int report) {
  if (job.bound) {
    if (auto hook = g_bound_child_hook.load()) hook();
    // If the program ended before the signal was asked for, the child has a new parent already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report, errno);
    if (::getppid() != parent) ::_exit(127);
  }
  // A session of its own, default dispositions and then no blocked signals: it behaves as if started
  // from nowhere, a terminal's interrupt does not reach it, and no handler of this program runs in it.
  ::setsid();
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (g_given.raised) ::setrlimit(RLIMIT_NOFILE, &g_given.files);
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0) child_failed(report, errno);
  for (int fd = 0; fd < 3; ++fd)
    if (::dup2(null, fd) < 0) child_failed(report, errno);
  if (null > 2) ::close(null);
  if (::chdir(job.dir) != 0) child_failed(report, errno);
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = 3; fd < job.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::execve(job.line->program.c_str(), job.line->argv.data(), job.line->environment());
  child_failed(report, errno);
}

void spawn(SpawnJob& job) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    job.error = errno;
    return;
  }
  // The report must not be one of the standard descriptors the child replaces.
  if (report[1] < 3) {
    int moved = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    ::close(report[1]);
    if (moved < 0) {
      job.error = errno;
      ::close(report[0]);
      return;
    }
    report[1] = moved;
  }
  const pid_t parent = ::getpid();
  // Blocked across the fork, so that a signal of this program's own meets the child only once its
  // dispositions are the defaults.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(job, parent, report[1]);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    job.error = fork_error;
    return;
  }
  int error = 0;
  ssize_t n;
  do n = ::read(report[0], &error, sizeof error);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    job.error = error;
    return;
  }
  job.pid = pid;
}

Spawner& spawner() {
  static Spawner* const s = [] {
    auto* made = new Spawner;
    std::thread([made] {
      std::unique_lock lk(made->m);
      for (;;) {
        made->cv.wait(lk, [made] { return !made->jobs.empty(); });
        SpawnJob* job = made->jobs.front();
        made->jobs.pop_front();
        lk.unlock();
        spawn(*job);
        lk.lock();
        job->done = true;
        made->cv.notify_all();
      }
    }).detach();
    return made;
  }();
  return *s;
}

std::optional<std::string> start_child(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                       const std::filesystem::path& working_dir, ChildProcess& out,
                                       const std::vector<std::string>* environment, bool bound) {
  CommandLine line(exe, args, environment);
  SpawnJob job;
  job.line = &line;
  job.dir = working_dir.c_str();
  job.bound = bound;
  struct rlimit files {};
  job.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20)
                   ? static_cast<int>(files.rlim_cur)
                   : (1 << 20);
  if (bound) {
    Spawner& s = spawner();
    std::unique_lock lk(s.m);
    s.jobs.push_back(&job);
    s.cv.notify_all();
    s.cv.wait(lk, [&job] { return job.done; });
  } else {
    spawn(job);
  }
  if (job.error != 0) return io_error_text(job.error);
  out.pid = job.pid;
  out.collected = false;
  return std::nullopt;
}

}  // namespace

void raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  g_given.files = files;
  rlimit raised = files;
  raised.rlim_cur = files.rlim_max;
  g_given.raised = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
}

void set_bound_child_hook(void (*hook)()) { g_bound_child_hook = hook; }

std::optional<std::string> start_hidden(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                        const std::filesystem::path& working_dir, ChildProcess& out,
                                        const std::vector<std::string>* environment) {
  return start_child(exe, args, working_dir, out, environment, false);
}

std::optional<std::string> start_bound(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                       const std::filesystem::path& working_dir, ChildProcess& out,
                                       const std::vector<std::string>* environment) {
  return start_child(exe, args, working_dir, out, environment, true);
}

std::filesystem::path this_program() {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  // Replaced while it ran (a new version written in its place): the one at that path now.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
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
