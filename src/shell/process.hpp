// Child processes started hidden: no terminal, standard streams on the null device.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

// A started child. Once a state query has found it ended (and collected it), it is never signalled
// again, so a recycled process id cannot be hit.
struct ChildProcess {
  long pid = -1;
  bool collected = false;
};

// Raises this program's soft limit on open descriptors to its hard limit. The processes it starts
// from then on get the soft limit it was given. Called at start, before any other thread runs.
void raise_descriptor_limit();

// Starts `exe` with `args` (not counting the program name) in `working_dir`, with the program's
// environment (or `environment`, "NAME=value" entries, when given), standard streams on /dev/null,
// in a session of its own, with default signal dispositions, nothing blocked and no other inherited
// descriptors. The child, or the system's error text.
std::optional<std::string> start_hidden(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                        const std::filesystem::path& working_dir, ChildProcess& out,
                                        const std::vector<std::string>* environment = nullptr);

// The same, for a child that must not outlive this program: the kernel kills it (SIGKILL) when the
// program ends, however it ends (SIGKILL and crashes included).
std::optional<std::string> start_bound(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                       const std::filesystem::path& working_dir, ChildProcess& out,
                                       const std::vector<std::string>* environment = nullptr);

// For tests: a function that each bound child runs first, between its fork and its request for the
// parent-death signal, where only async-signal-safe calls may be made. It lets a test end the program
// inside that gap. Set before any bound child is started; nothing sets it in the program.
void set_bound_child_hook(void (*hook)());

enum class ChildState { running, ended, unknown };
// Asks without waiting whether the child has ended.
ChildState child_state(ChildProcess& child);

// Kills the child at once (errors ignored) and lets a background thread collect it, so the
// caller does not wait for it to end.
void kill_child(ChildProcess& child);

// This program's executable file (once replaced, the file now at its path).
std::filesystem::path this_program();

}  // namespace quarn
