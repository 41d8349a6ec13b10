// The readiness command. The chat relay lives in chat.cpp, the import in import.cpp; the pack
// download command is still an interim body.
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

}  // namespace quarn
