// The update command.
#pragma once
#include <string>

#include "shell/request.hpp"

namespace quarn {

void quarn_update(Request& req, const std::string& action);

}  // namespace quarn
