#include "ai/import.hpp"

#include "ai/commands.hpp"
#include "ai/folder.hpp"
#include "config/context.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/runtime.hpp"

namespace quarn {

namespace fs = std::filesystem;

std::string import_dialog_title(const App& app) {
  const auto& name = app.context->config.product_name;
  return (name ? *name : std::string("Quarn")) + " \xC2\xB7 ai";
}

std::optional<std::string> import_ai_folder(App& app, const fs::path& own) {
  auto chosen = app.platform->folder_dialog(import_dialog_title(app));
  if (!chosen || chosen->empty()) return std::nullopt;
  // The pack itself, or the folder above it.
  fs::path source = is_file(*chosen / k_model_file) ? *chosen : *chosen / k_ai_dir;
  if (!is_ai_folder(source)) return "not the ai folder";

  stop_engine(app);
  std::error_code ec;
  fs::create_directories(own, ec);
  if (ec) return io_error_text(ec);
  fs::directory_iterator it(source, ec);
  if (ec) return io_error_text(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error_text(ec);
    // The entry's own kind decides: folders and links stay behind.
    std::error_code kind_ec;
    fs::file_status st = it->symlink_status(kind_ec);
    if (kind_ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    // The file it replaces goes first: writing through it would change the target of a link that
    // points out of the folder, and a server that is still ending keeps its executable busy.
    fs::path target = own / it->path().filename();
    // Picking the own folder (or a link to it) leaves its files as they are.
    if (std::error_code same_ec; fs::equivalent(it->path(), target, same_ec)) continue;
    fs::file_status old = fs::symlink_status(target, ec);
    if (!ec && fs::exists(old) && !fs::is_directory(old) && !fs::remove(target, ec) && ec) return io_error_text(ec);
    fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_error_text(ec);
  }
  return std::nullopt;
}

void quarn_ai_add(Request&& req) {
  auto own = own_ai_folder(*req.app);
  if (!own) return answer_error(req, "no folder");
  auto shared = std::make_shared<Request>(std::move(req));
  App& app = *shared->app;
  blocking_then<std::optional<std::string>>(
      *app.runtime, [&app, own = *own] { return import_ai_folder(app, own); },
      [shared](std::optional<std::string> error) {
        if (error) return answer_error(*shared, *error);
        Answer a;
        a.kind = Answer::Kind::json;
        a.text = readiness_json(ai_readiness(*shared->app));
        send_answer(shared->reply, std::move(a));
      });
}

}  // namespace quarn
