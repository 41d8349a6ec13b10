/*
 * Answers a page's update command and runs the check and install work behind it, both for that
 * command and for the offer at start-up. The command's reply is a snapshot of the shared status,
 * which the check and the install fill in while they run. The running flag lets one task exist at
 * a time: whoever turns it from false to true owns it and must clear it on each path that ends the
 * task. At start-up that ownership passes from the worker through the question dialog to the code
 * that handles the answer.
 */
#include "update/commands.hpp"

#include <mutex>
#include <thread>

#include "config/context.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/runtime.hpp"
#include "update/check.hpp"
#include "update/install.hpp"
#include "update/records.hpp"

namespace quarn {

namespace {

bool starts_task(const std::string& action) { return action == "check" || action == "install"; }

std::string product_of(const App& app) { return app.context->config.product_name.value_or("Quarn"); }

}  // namespace

void quarn_update(Request& req, const std::string& action) {
  App& app = *req.app;
  Upd& upd = state<Upd>(app.records);
  // The action is tested first, so a plain status query never takes the flag. A second "check" or
  // "install" during a task starts nothing and just gets the status.
  if (starts_task(action) && !upd.running.exchange(true)) {
    bool install = action == "install";
    spawn(*app.runtime, [&app, install] { run_update(app, install); });
  }
  UpdStatus copy;
  {
    // Copied under the lock so that state, counts and error belong to the same moment; the reply
    // is then built without holding up the task.
    std::lock_guard lk(upd.lock);
    copy = upd.status;
  }
  std::string shown = copy.state.empty() ? "idle" : copy.state;
  // The new task may not have written its state yet, so a settled state left by an earlier one
  // would look like its result: an old "offline" is answered as "checking", while "getting" stays.
  if (starts_task(action) && (shown == "idle" || shown == "none" || shown == "offline" || shown == "error"))
    shown = "checking";
  Json reply = Json::object();
  reply["state"] = shown;
  reply["current"] = to_string(app.context->config.version);
  reply["version"] = copy.version;
  reply["notes"] = copy.notes;
  reply["done"] = copy.done;
  reply["total"] = copy.total;
  reply["error"] = copy.error;
  answer_json(req, reply);
}

void run_update(App& app, bool install) {
  Upd& upd = state<Upd>(app.records);
  if (auto offered = check_update(app); offered && install) install_update(app, std::move(*offered));
  upd.running.store(false);
}

std::string update_question(std::string_view product, std::string_view offered, std::string_view running) {
  std::string p(product);
  return p + " " + std::string(offered) + " is ready. You have " + std::string(running) +
         ".\n\nThe update downloads now and its progress shows in the window title and the bottom bar. Then " + p +
         " closes, updates and opens again by itself.\n\nSave your work before you start.";
}

std::string update_failed_message(std::string_view product, std::string_view error) {
  return "The update did not finish. " + std::string(product) +
         " keeps working as it is. Try again from the update icon in the bottom bar.\n\n" + std::string(error);
}

bool ask_update_now(App& app, const std::string& title, const std::string& question) {
  return app.platform->message_dialog(title, question, DialogKind::info, DialogButtons{"Update now", "Later"});
}

void tell_update_failed(App& app, const std::string& title, const std::string& message) {
  app.platform->message_dialog(title, message, DialogKind::warning, std::nullopt);
}

namespace {

// After the user's answer, on a worker again.
void install_after_answer(App& app, OfferedUpdate offered, bool now, const std::string& title) {
  Upd& upd = state<Upd>(app.records);
  if (!now) {
    upd.running.store(false);
    return;
  }
  install_update(app, std::move(offered));
  std::string state_now, error;
  {
    std::lock_guard lk(upd.lock);
    state_now = upd.status.state;
    error = upd.status.error;
  }
  // install_update returns nothing, so a failure is known only from the state it left.
  if (state_now != "error") {
    upd.running.store(false);
    return;
  }
  const std::string message = update_failed_message(product_of(app), error);
  // The flag stays taken until the failure dialog closes, so no new task starts behind it.
  blocking_then<bool>(
      *app.runtime,
      [&app, title, message] {
        tell_update_failed(app, title, message);
        return true;
      },
      [&upd](bool) { upd.running.store(false); });
}

}  // namespace

void startup_update(App& app) {
  auto wait = upd_service(app).startup_wait;
  if (!wait) return;
  // A plain sleep of this worker, as the start-up offer asks for.
  std::this_thread::sleep_for(*wait);

  Upd& upd = state<Upd>(app.records);
  if (upd.running.exchange(true)) return;  // a page's task runs: it owns the flag
  auto offered = check_update(app);
  if (!offered) {
    upd.running.store(false);
    return;
  }
  const std::string product = product_of(app);
  const std::string title = product + " update";
  // Built before the offer is moved into the continuation below, which leaves offered without its
  // version text.
  const std::string question = update_question(product, offered->version, to_string(app.context->config.version));
  // The dialogs block a thread of the blocking pool; no worker waits for them.
  blocking_then<bool>(
      *app.runtime, [&app, title, question] { return ask_update_now(app, title, question); },
      [&app, offered = std::move(*offered), title](bool now) mutable {
        install_after_answer(app, std::move(offered), now, title);
      });
}

}  // namespace quarn
