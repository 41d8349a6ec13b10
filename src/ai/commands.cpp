// The AI commands. The chat and the import are still interim bodies.
#include "ai/commands.hpp"

#include "ai/folder.hpp"

namespace quarn {

// Runs on the main thread: a few metadata queries and small reads, never an error.
void quarn_ai_ready(Request& req) {
  Answer a;
  a.kind = Answer::Kind::json;
  a.text = readiness_json(ai_readiness(*req.app));
  send_answer(req.reply, std::move(a));
}
void quarn_ai(Request&& req) { answer_error(req, "quarn_ai is not built yet"); }
void quarn_ai_add(Request&& req) { answer_error(req, "quarn_ai_add is not built yet"); }
void quarn_ai_get(Request& req, const std::string&) { answer_error(req, "quarn_ai_get is not built yet"); }
// No engine is ever started yet, so there is nothing to stop.
void stop_engine(App&) {}

}  // namespace quarn
