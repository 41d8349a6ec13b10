// Interim bodies until the AI engine is built.
#include "ai/commands.hpp"

namespace quarn {

void quarn_ai_ready(Request& req) { answer_error(req, "quarn_ai_ready is not built yet"); }
void quarn_ai(Request&& req) { answer_error(req, "quarn_ai is not built yet"); }
void quarn_ai_add(Request&& req) { answer_error(req, "quarn_ai_add is not built yet"); }
void quarn_ai_get(Request& req, const std::string&) { answer_error(req, "quarn_ai_get is not built yet"); }
// No engine is ever started yet, so there is nothing to stop.
void stop_engine(App&) {}

}  // namespace quarn
