// Start-up: services, records, the embedded context, then the window event loop on this thread.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/context.hpp"
#include "main/setup.hpp"
#include "main/records.hpp"
#include "pdffile/handover.hpp"
#include "pdffile/opened_args.hpp"
#include "shell/app.hpp"
#include "shell/gtk/backend.hpp"
#include "shell/process.hpp"
#include "shell/runtime.hpp"
#include "shell/single_instance.hpp"

namespace {

using namespace quarn;
namespace fs = std::filesystem;

enum class RunEvent { ready, exit_requested, exit };

// Only the loop's end matters: it runs the steps that must come before the process ends, then
// the last one.
void on_run_event(App& app, RunEvent event) {
  if (event != RunEvent::exit) return;
  const ExitSteps& steps = state<ExitSteps>(app.records);
  steps.run(app);
  steps.last(app);
}

struct ContextJob {
  Context* out = nullptr;
};

void* context_thread(void* data) {
  // build_context reports and aborts by itself when a value is invalid.
  *static_cast<ContextJob*>(data)->out = build_context();
  return nullptr;
}

Context build_context_on_big_stack() {
  Context ctx;
  ContextJob job{&ctx};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::abort();
  }
  pthread_join(thread, nullptr);
  return ctx;
}

[[noreturn]] void start_failed(const std::string& cause) {
  std::fprintf(stderr, "Quarn could not start: %s\n", cause.c_str());
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  gtk::mark_main_thread();
  // A peer that goes away mid-write (a page request, the inference server, a second start) is an
  // error for the writer to handle, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Web engines and connections take many descriptors; what this program starts gets the limit it
  // was given back.
  raise_descriptor_limit();
  std::vector<std::string> args(argv, argv + argc);

  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();

  App app;
  register_records(app.records, pdf_paths_from_args(args, cwd));

  Context context = build_context_on_big_stack();
  app.context = &context;

  // The single-instance service starts first: a later start ends here, before any window. One
  // that arrives before the set-up step has run waits for it.
  static HandOverGate hand_overs;
  HandOver self{args, cwd.string()};
  auto claim = claim_instance(context.config.identifier, self, [&app] {
    gtk::post_to_main([&app] { hand_over_confirmed(app, hand_overs); });
  });
  if (claim == Claim::handed_over) {
    std::fflush(nullptr);
    std::_Exit(0);
  }

  if (!gtk::init(argc, argv, context.config.identifier)) start_failed("cannot open the display");
  std::unique_ptr<Platform> platform = gtk::make_platform();
  app.platform = platform.get();
  auto runtime = make_runtime(0, gtk::post_to_main);
  app.runtime = runtime.get();
  manage(app.records, std::make_shared<WindowService>(gtk::make_window_service()));
  gtk::set_default_icon(context.window_icon_png);

  // The set-up step runs on the loop's first turn, before any page request can arrive.
  gtk::post_to_main([&app] {
    if (auto err = setup_app(app)) {
      std::fprintf(stderr, "Failed to setup app: %s\n", err->c_str());
      std::abort();
    }
    release_hand_overs(app, hand_overs);
  });
  gtk::run_loop([&app] { state<ExitSteps>(app.records).first_sign(app); });

  on_run_event(app, RunEvent::exit);
  // Runtime tasks and detached threads end with the process; nothing waits for them.
  std::fflush(nullptr);
  std::_Exit(0);
}
