// The application handle that commands, handlers and tasks receive.
#pragma once
#include <functional>
#include <memory>

#include "shell/records.hpp"
#include "shell/runtime.hpp"

namespace quarn {

struct Context;
struct Platform;

struct App {
  const Context* context = nullptr;
  RecordStore records;
  Platform* platform = nullptr;
  Runtime* runtime = nullptr;
  // The native dialogs that the page's commands open: one at a time, and an ask while one is open
  // waits for nothing (its command answers as if the user had cancelled).
  std::shared_ptr<Lane> dialogs = std::make_shared<Lane>(1, 0);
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
