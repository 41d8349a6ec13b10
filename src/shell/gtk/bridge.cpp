#include "shell/gtk/bridge.hpp"

#include <sys/random.h>

#include <cstring>
#include <deque>
#include <memory>

#include "shell/app.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/runtime.hpp"
#include "shell/text.hpp"
#include "shell/window.hpp"

namespace quarn::gtk {

namespace {

struct BridgeState {
  App* app = nullptr;
  WindowHooks hooks;
  std::string key;
};

BridgeState& bridge() {
  static BridgeState state;
  return state;
}

// The origin that the permission set judges: none for the program's own local pages.
std::optional<std::string> acl_origin(const std::string& origin) {
  std::string local = std::string(k_scheme) + "://" + k_local_host;
  if (origin == local) return std::nullopt;
  return origin;
}

}  // namespace

std::string make_invoke_key() {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return hex_encode(raw);
}

void start_bridge(App& app, const WindowHooks& hooks, const std::string& key) {
  bridge().app = &app;
  bridge().hooks = hooks;
  bridge().key = key;
}

const WindowHooks& bridge_hooks() { return bridge().hooks; }
const std::string& bridge_key() { return bridge().key; }
App& bridge_app() { return *bridge().app; }

bool same_secret(std::string_view given, std::string_view secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

bool key_matches(const char* given) { return given && same_secret(given, bridge().key); }

bool may_call(std::string_view command, const std::string& origin, const char* key, std::string_view window_label) {
  return key_matches(key) && bridge().hooks.allows(command, acl_origin(origin), window_label);
}

Answer refused(std::string_view command) {
  return Answer{Answer::Kind::error, bridge().hooks.refusal(command), {}};
}

Request make_request(std::string command, Body body, Headers headers, std::function<void(Answer&&)> deliver) {
  auto shared = std::make_shared<std::function<void(Answer&&)>>(std::move(deliver));
  return make_request_prepared(std::move(command), std::move(body), std::move(headers), [shared](Answer&& answer) {
    auto moved = std::make_shared<Answer>(std::move(answer));
    return std::function<void()>([shared, moved] { (*shared)(std::move(*moved)); });
  });
}

Request make_request_prepared(std::string command, Body body, Headers headers,
                              std::function<std::function<void()>(Answer&&)> prepare) {
  Request req;
  req.command = std::move(command);
  req.app = bridge().app;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.reply = make_reply([prepare = std::move(prepare)](Answer&& answer) {
    std::function<void()> job = prepare(std::move(answer));
    if (on_main_thread()) job();
    else post_to_main(std::move(job));
  });
  return req;
}

void handle_request(Request&& req) { bridge().hooks.handle_request(std::move(req)); }

namespace {

// The large bodies on their way, kept on the main thread. Those that wait hold only what the
// transport holds of them (a descriptor, or the engine's own copy), so many at once cost no threads.
constexpr int k_large_bodies_at_once = 3;
struct LargeBodies {
  int running = 0;
  std::deque<std::function<std::function<void()>()>> waiting;
};
LargeBodies& large_bodies() {
  static LargeBodies bodies;
  return bodies;
}

void start_next_large_body() {
  LargeBodies& b = large_bodies();
  while (b.running < k_large_bodies_at_once && !b.waiting.empty()) {
    ++b.running;
    auto work = std::move(b.waiting.front());
    b.waiting.pop_front();
    spawn(*bridge_app().runtime, [work = std::move(work)] {
      post_to_main([then = work()] {
        then();
        --large_bodies().running;
        start_next_large_body();
      });
    });
  }
}

}  // namespace

void large_body_elsewhere(std::function<std::function<void()>()> work) {
  large_bodies().waiting.push_back(std::move(work));
  start_next_large_body();
}

void handle_parsed_request(Request&& req) {
  handle_request(std::move(req));
  if (req.body.json.is_null()) return;
  spawn(*bridge_app().runtime, [left = std::make_shared<Json>(std::move(req.body.json))] {});
}

}  // namespace quarn::gtk
