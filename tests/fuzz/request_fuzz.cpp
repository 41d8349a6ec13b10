// Drives the dispatcher with arbitrary request bodies and headers for every command, inside a
// throw-away set of known folders: nothing a page sends may crash the program or leave a request
// unanswered.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

#include "config/context.hpp"
#include "main/args.hpp"
#include "main/dispatch.hpp"
#include "main/records.hpp"
#include "shell/app.hpp"
#include "support/test_platform.hpp"
#include "shell/runtime.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

struct World {
  test::TestPlatform platform;
  Context context = build_context();
  std::unique_ptr<Runtime, void (*)(Runtime*)> runtime{make_runtime(2, [](Job j) { j(); })};
  App app;
  World() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    platform.base = tmpl;
    fs::create_directories(platform.documents() / "Quarn");
    app.context = &context;
    app.platform = &platform;
    app.runtime = runtime.get();
    register_records(app.records, {});
  }
};

World& world() {
  static World* w = new World;  // lives for the whole fuzz run
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  World& w = world();
  // Commands that need a person (dialogs) or the network are left to their own tests.
  static const std::string_view skip[] = {"quarn_pdf_save_as", "quarn_ai_add", "quarn_update", "quarn_ai_get"};
  std::string_view command = k_commands[data[0] % k_commands.size()];
  for (auto s : skip)
    if (s == command) return 0;
  bool is_json = data[1] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // Headers first, up to a NUL: "name:value" lines.
  Headers headers;
  auto nul = rest.find('\0');
  if (nul != std::string_view::npos) {
    std::string_view head = rest.substr(0, nul);
    rest = rest.substr(nul + 1);
    while (!head.empty()) {
      auto nl = head.find('\n');
      std::string_view line = head.substr(0, nl);
      auto colon = line.find(':');
      if (colon != std::string_view::npos)
        headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
      if (nl == std::string_view::npos) break;
      head = head.substr(nl + 1);
    }
  }
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Request req;
  req.command = std::string(command);
  req.body = body_from_wire(is_json, Bytes(rest.begin(), rest.end()));
  req.headers = std::move(headers);
  req.app = &w.app;
  req.reply = make_reply([&](Answer&&) {
    std::lock_guard lk(m);
    done = true;
    cv.notify_all();
  });
  if (!dispatch_command(std::move(req))) std::abort();
  std::unique_lock lk(m);
  if (!cv.wait_for(lk, std::chrono::seconds(20), [&] { return done; })) std::abort();  // never answered
  return 0;
}
