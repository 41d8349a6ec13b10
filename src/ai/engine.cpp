#include "ai/engine.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ai/folder.hpp"
#include "ai/http.hpp"
#include "shell/net.hpp"
#include "shell/text.hpp"

extern char** environ;

namespace quarn {

namespace fs = std::filesystem;

std::string make_api_key() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // Without unpredictable bytes there is no safe key; this is a broken system, not a user error.
    std::fputs("no random source for the local AI key\n", stderr);
    std::abort();
  }
  return hex_encode(raw);
}

namespace {
// The program's environment with `dir` first on the library search path: published builds of the
// server carry their shared libraries beside it, not always with a run path that finds them.
std::vector<std::string> engine_environment(const fs::path& dir) {
  constexpr std::string_view name = "LD_LIBRARY_PATH=";
  std::string search = std::string(name) + dir.string();
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(name)) {
      env.emplace_back(entry);
    } else if (entry.size() > name.size()) {
      search += ':';
      search += entry.substr(name.size());
    }
  }
  env.push_back(std::move(search));
  return env;
}
}  // namespace

std::vector<std::string> engine_args(const fs::path& folder, std::uint16_t port, const std::string& key,
                                     const std::string& gpu_layers) {
  std::vector<std::string> args = {"-m",      (folder / k_model_file).string(),
                                   "--host",  "127.0.0.1",
                                   "--port",  std::to_string(port),
                                   "--api-key", key,
                                   "-c",      "8192",
                                   "--parallel", "1",
                                   "-ngl",    gpu_layers};
  if (is_file(folder / k_mmproj_file)) {
    args.push_back("--mmproj");
    args.push_back((folder / k_mmproj_file).string());
  }
  return args;
}

std::optional<std::string> start_engine(const fs::path& folder, const fs::path& exe, const std::string& gpu_layers,
                                        Engine& out, const StartBounds& bounds, StartGate* gate) {
  StartGate own;
  StartGate& g = gate ? *gate : own;
  {
    std::lock_guard lk(g.lock);
    if (g.closing) return k_engine_start_failed;
  }
  std::uint16_t port = 0;
  if (auto err = free_loopback_port(port)) return err;
  Engine engine;
  engine.api_key = make_api_key();
  engine.exe = exe;
  engine.port = port;
  fs::path working = exe.has_parent_path() ? exe.parent_path() : folder;
  std::error_code ec;
  const std::vector<std::string> env = engine_environment(fs::absolute(working, ec));
  if (auto err = start_bound(exe, engine_args(folder, port, engine.api_key, gpu_layers), working, engine.child, &env))
    return err;
  const auto started = std::chrono::steady_clock::now();

  // From here on the closing program may end the server, so its process is looked at only under
  // the gate's lock. Killed, it ends a poll under way; the wait between polls wakes for it.
  std::unique_lock lk(g.lock);
  g.starting = &engine.child;
  bool healthy = false;
  while (!g.closing) {
    lk.unlock();
    // Each poll's whole answer has a deadline, within the start's own: a server that trickles its
    // answer cannot hold the start (and the slot's lock) for longer.
    const auto deadline = std::min(std::chrono::steady_clock::now() + std::chrono::seconds(bounds.health_timeout_s),
                                   started + bounds.give_up);
    Bytes reply;
    healthy = !engine_request(port, engine.api_key, "GET", "/health", {}, bounds.health_timeout_s, reply, deadline);
    lk.lock();
    if (healthy || g.closing) break;
    if (child_state(engine.child) != ChildState::running) break;
    if (std::chrono::steady_clock::now() - started > bounds.give_up) break;
    g.woken.wait_for(lk, bounds.poll_every, [&g] { return g.closing; });
  }
  g.starting = nullptr;
  if (healthy && !g.closing) {
    out = std::move(engine);
    return std::nullopt;
  }
  kill_child(engine.child);
  return k_engine_start_failed;
}

void close_gate(StartGate& gate) {
  std::lock_guard lk(gate.lock);
  gate.closing = true;
  if (gate.starting) kill_child(*gate.starting);
  gate.woken.notify_all();
}

void open_gate(StartGate& gate) {
  std::lock_guard lk(gate.lock);
  gate.closing = false;
}

}  // namespace quarn
