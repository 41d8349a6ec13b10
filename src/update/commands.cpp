// Interim body until the updater is built.
#include "update/commands.hpp"

namespace quarn {

void quarn_update(Request& req, const std::string&) { answer_error(req, "quarn_update is not built yet"); }

}  // namespace quarn
