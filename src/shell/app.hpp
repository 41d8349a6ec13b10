// The application handle that commands, handlers and tasks receive.
#pragma once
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

}  // namespace quarn
