#include "ai/chat.hpp"

#include "ai/commands.hpp"
#include "ai/folder.hpp"
#include "ai/http.hpp"
#include "ai/records.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"

namespace quarn {

namespace fs = std::filesystem;

std::optional<std::string> chat_with_engine(App& app, Body body, Bytes& reply, const ChatBounds& bounds) {
  Ai& ai = state<Ai>(app.records);
  std::uint16_t port = 0;
  std::string key;
  {
    // Held through the lookup, the replacement and the starts, so that concurrent chats share one
    // started server; released before the chat itself.
    std::unique_lock lk(ai.lock);
    std::optional<fs::path> current;
    if (auto folder = find_ai_folder(app)) current = engine_exe(*folder);
    if (ai.engine) {
      bool running = child_state(ai.engine->child) == ChildState::running;
      if (!running || (current && *current != ai.engine->exe)) {
        kill_child(ai.engine->child);
        ai.engine.reset();
      }
    }
    if (!ai.engine) {
      auto folder = find_ai_folder(app);
      if (!folder) return "no folder";
      fs::path exe = engine_exe(*folder);
      if (!is_ai_folder(*folder)) return "no local AI";
      Engine started;
      // Once the program is closing, both give up at once without a server.
      if (start_engine(*folder, exe, "999", started, bounds.start, &ai.gate)) {
        if (auto err = start_engine(*folder, exe, "0", started, bounds.start, &ai.gate)) return err;
      }
      ai.engine = std::move(started);
    }
    port = ai.engine->port;
    key = ai.engine->api_key;
  }
  return engine_request(port, key, "POST", "/v1/chat/completions", body, bounds.reply_timeout_s, reply);
}

namespace {
void empty_slot(Ai& ai) {
  if (ai.engine) {
    kill_child(ai.engine->child);
    ai.engine.reset();
  }
}
}  // namespace

void stop_engine(App& app, const std::function<void()>& change) {
  Ai& ai = state<Ai>(app.records);
  std::lock_guard lk(ai.lock);
  if (change) change();
  empty_slot(ai);
}

void close_engine(App& app) {
  Ai& ai = state<Ai>(app.records);
  close_gate(ai.gate);
  // A chat whose start gave up lets go of the slot at once. Whatever else holds it, the exit does
  // not wait long: the server is bound to the program and ends with it anyway.
  std::unique_lock lk(ai.lock, std::chrono::milliseconds(500));
  if (lk.owns_lock()) empty_slot(ai);
}

void reopen_engine(App& app) { open_gate(state<Ai>(app.records).gate); }

void quarn_ai(Request&& req) {
  if (!req.body.is_raw) return answer_error(req, "raw body expected");
  const std::size_t size = body_size(req.body);
  if (size == 0 || size > k_max_chat_body) return answer_error(req, "bad size");
  struct Outcome {
    Bytes reply;
    std::optional<std::string> error;
  };
  auto shared = std::make_shared<Request>(std::move(req));
  App& app = *shared->app;
  // The body goes to the server as the bridge handed it over, from its memory file when it came in
  // one: it is never copied, however many chats wait for their turn.
  const bool taken = blocking_then<Outcome>(
      *app.runtime, state<Ai>(app.records).chats,
      [&app, shared]() {
        Outcome o;
        o.error = chat_with_engine(app, std::move(shared->body), o.reply);
        return o;
      },
      [shared](Outcome o) {
        if (o.error) answer_error(*shared, *o.error);
        else answer_raw(*shared, std::move(o.reply));
      });
  if (!taken) answer_error(*shared, k_too_many_requests);
}

}  // namespace quarn
