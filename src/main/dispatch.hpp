// The request handler: matches the command name and runs or starts the command.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/request.hpp"

namespace quarn {

// True when the name is one of the 21 commands (the request is then answered, now or by a task);
// false otherwise, with the request left unanswered.
bool dispatch_command(Request&& req);

// The command's answer to a body of `size` bytes, raw or JSON text, when it is larger than the command
// takes ("piece too big" for a piece, for one), or none. Lets the bridge refuse it unread.
std::optional<std::string> oversized_body(std::string_view command, bool raw, std::uint64_t size);

// "Command {} not found", the bridge's answer when dispatch_command returns false.
std::string not_found_text(std::string_view command);

}  // namespace quarn
