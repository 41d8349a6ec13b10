// The AI commands. Asynchronous ones are called on a runtime worker.
#pragma once
#include <functional>
#include <string>

#include "shell/request.hpp"

namespace quarn {

void quarn_ai_ready(Request& req);
void quarn_ai(Request&& req);      // raw body already checked
void quarn_ai_add(Request&& req);
void quarn_ai_get(Request& req, const std::string& action);
// Ends the running server and empties the slot. `change`, when given, runs first with the slot held
// (the engine's files being replaced): no chat starts a server until it is done.
void stop_engine(App& app, const std::function<void()>& change = nullptr);
// The program is ending: stops the server, cuts short a start in progress, and no chat starts
// another one afterwards. Returns within a second, whatever a chat is doing.
void close_engine(App& app);
// The program goes on after all: chats may start a server again.
void reopen_engine(App& app);

}  // namespace quarn
