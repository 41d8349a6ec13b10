// The application handle that commands, handlers and tasks receive.
#pragma once
#include <functional>

#include "shell/records.hpp"

namespace quarn {

struct Context;
struct Platform;
struct Runtime;

struct App {
  const Context* context = nullptr;
  RecordStore records;
  Platform* platform = nullptr;
  Runtime* runtime = nullptr;
};

// What must stop before the process ends, on whichever road it ends (the loop's end, or the
// update's immediate exit); the application registers it with its records.
struct ExitSteps {
  std::function<void(App&)> run;
  // The process goes on after all (the update's installer did not start): what `run` closed may be
  // used again.
  std::function<void(App&)> call_off;
};

}  // namespace quarn
