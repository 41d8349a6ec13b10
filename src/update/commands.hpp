// The update command, its task and the start-up update offer.
#pragma once
#include <string>

#include "shell/request.hpp"

namespace quarn {

struct App;

// Starts an update task for "check" and "install" unless one runs; answers the status.
void quarn_update(Request& req, const std::string& action);

// The task of the command: check, and install without a question when asked to.
void run_update(App& app, bool install);

// The start-up task: waits, checks once and asks the user whether to install an offered update.
void startup_update(App& app);

// The two dialogs of the start-up offer; each blocks its (blocking-pool) thread while open.
bool ask_update_now(App& app, const std::string& title, const std::string& question);
void tell_update_failed(App& app, const std::string& title, const std::string& message);

std::string update_question(std::string_view product, std::string_view offered, std::string_view running);
std::string update_failed_message(std::string_view product, std::string_view error);

}  // namespace quarn
