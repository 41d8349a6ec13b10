// The slot of the running inference server.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "shell/process.hpp"
#include "shell/runtime.hpp"

namespace quarn {

// One started server. Dropping it does not end the process: whoever ends an engine kills it first.
struct Engine {
  ChildProcess child;          // the started server
  std::string api_key;         // 32 lower-case hex digits, fresh for every start
  std::filesystem::path exe;   // as the caller gave it
  std::uint16_t port = 0;      // loopback port
};

// How the program's end reaches a start in progress without the slot's lock, which a chat holds
// through its starts: the exit steps mark it closing, end the server being started and wake the
// start from its wait between two health polls. Held only for moments.
struct StartGate {
  std::mutex lock;
  std::condition_variable woken;
  bool closing = false;               // the program is ending: no server starts any more
  ChildProcess* starting = nullptr;   // the server of the start in progress, touched only under the lock
};

struct Ai {
  std::timed_mutex lock;
  std::optional<Engine> engine;
  StartGate gate;
  // The chats on their way to the server: each holds a thread of the blocking pool while it waits for
  // the slot and for the reply, so however many the page sends, only this many do at once. A chat that
  // waits its turn holds its body (a descriptor, when it came in a memory file), so only so many wait.
  Lane chats{4, 64};
};

}  // namespace quarn
