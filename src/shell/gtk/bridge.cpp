/*
 * Keeps one run's application, hooks and invoke key in a single shared state, and checks and
 * forwards page requests against it. start_bridge has to fill that state before requests are
 * judged or built. A transport asks may_call, sends back refused on a no, and otherwise builds a
 * request whose answer is brought to the main thread before it is delivered.
 */
#include "shell/gtk/bridge.hpp"

#include <sys/random.h>

#include <cstring>
#include <memory>

#include "shell/app.hpp"
#include "shell/gtk/main_thread.hpp"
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
    // getrandom may fill less than asked or be interrupted, so the loop goes on until all 32 bytes
    // are there.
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
  // An empty secret matches nothing, so a key that was never set refuses every call.
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered without stopping early: "ab" against "ac" gives 0, then 1, so `diff`
  // ends as 1.
  for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return diff == 0;
}

bool key_matches(const char* given) { return given && same_secret(given, bridge().key); }

bool may_call(std::string_view command, const std::string& origin, const char* key, std::string_view window_label) {
  // The key is compared first, so the permission hook is not asked about a call without it.
  return key_matches(key) && bridge().hooks.allows(command, acl_origin(origin), window_label);
}

Answer refused(std::string_view command) {
  return Answer{Answer::Kind::error, bridge().hooks.refusal(command), {}};
}

Request make_request(std::string command, Body body, Headers headers, std::function<void(Answer&&)> deliver) {
  auto shared = std::make_shared<std::function<void(Answer&&)>>(std::move(deliver));
  return make_request_prepared(std::move(command), std::move(body), std::move(headers), [shared](Answer&& answer) {
    // std::function must be copyable while an answer is moved, so the job holds it through a
    // shared pointer.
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
    // `prepare` runs on the answering thread; only the job it returns waits for the main thread.
    std::function<void()> job = prepare(std::move(answer));
    if (on_main_thread()) job();
    else post_to_main(std::move(job));
  });
  return req;
}

void handle_request(Request&& req) { bridge().hooks.handle_request(std::move(req)); }

}  // namespace quarn::gtk
