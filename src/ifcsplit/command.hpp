// The split command. Asynchronous: called on a runtime worker after "path" was decoded there.
#pragma once
#include <string>

#include "shell/request.hpp"

namespace quarn {

void quarn_ifc_split(Request&& req, std::string path);

}  // namespace quarn
