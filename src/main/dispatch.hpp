// The request handler: matches the command name and runs or starts the command.
#pragma once
#include "shell/request.hpp"

namespace quarn {

// True when the name is one of the 21 commands (the request is then answered, now or by a task);
// false otherwise, with the request left unanswered.
bool dispatch_command(Request&& req);

// "Command {} not found", the bridge's answer when dispatch_command returns false.
std::string not_found_text(std::string_view command);

}  // namespace quarn
