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

// The steps of the process's end, on whichever road it ends: the loop's end, or an immediate exit
// that the application takes by itself. The application registers them with its records.
struct ExitSteps {
  // The first sign of ending, as early as the road allows (before a window goes): quick, and it may
  // run again.
  std::function<void(App&)> first_sign;
  // What must stop before the process ends; it includes `first_sign`.
  std::function<void(App&)> run;
  // The process goes on after all: what `run` stopped may be used again.
  std::function<void(App&)> call_off;
  // Right before the process ends, after `run`.
  std::function<void(App&)> last;
};

}  // namespace quarn
