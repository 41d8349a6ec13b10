// The AI commands. Asynchronous ones are called on a runtime worker.
#pragma once
#include <string>

#include "shell/request.hpp"

namespace quarn {

void quarn_ai_ready(Request& req);
void quarn_ai(Request&& req);      // raw body already checked
void quarn_ai_add(Request&& req);
void quarn_ai_get(Request& req, const std::string& action);
void stop_engine(App& app);
// The program is ending: stops the server, cuts short a start in progress, and no chat starts
// another one afterwards. Returns within a second, whatever a chat is doing.
void close_engine(App& app);
// The program goes on after all: chats may start a server again.
void reopen_engine(App& app);

}  // namespace quarn
