/*
 * Chooses an edition by product name and assembles the main window from it: start address, title,
 * page scripts and the hooks through which the window backend calls back into the program.
 * setup_app drives this and needs app.context to be set, as it reads it unchecked. Most hooks
 * capture the App by reference, so it must outlive the window. The hooks hold little logic of
 * their own and pass each question on to the dispatch, access, navigation or asset code.
 */
#include "main/setup.hpp"

#include "config/context.hpp"
#include "config/scripts.hpp"
#include "main/acl.hpp"
#include "main/assets.hpp"
#include "main/dispatch.hpp"
#include "main/navigation.hpp"
#include "pdffile/lists.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "update/commands.hpp"

namespace quarn {

// The generic entry must stay last: choose_edition returns back() when no name matches, and the
// empty name list here means the search itself can't pick it. The order also pairs each named
// edition with its index in k_edition_identifiers.
const std::array<Edition, 5> k_editions = {{
    {EditionKind::document, {"Quarn Dossel"}, "/dossel", "Quarn Dossel", "window.__QUARN_DOSSEL__ = '{}';",
     k_edition_identifiers[0]},
    {EditionKind::main, {"Quarn Velm", "Quarn Velmo"}, "/velmo", "Quarn Velm", "window.__QUARN_VELMO__ = '{}';",
     k_edition_identifiers[1]},
    {EditionKind::review, {"Quarn Sorvat"}, "/sorvat", "Quarn Sorvat", "window.__QUARN_SORVAT__ = '{}';",
     k_edition_identifiers[2]},
    {EditionKind::materials, {"Quarn Mendrel"}, "/mendrel", "Quarn Mendrel", "window.__QUARN_MENDREL__ = '{}';",
     k_edition_identifiers[3]},
    {EditionKind::generic, {}, "/start", "Quarn \xC2\xB7 Orzak", "window.__QUARN_DESKTOP__ = '{}';", std::nullopt},
}};

const Edition& choose_edition(const std::optional<std::string>& product_name) {
  if (product_name)
    for (const auto& e : k_editions)
      for (auto name : e.product_names)
        if (name == *product_name) return e;
  return k_editions.back();
}

// Fills the first "{}" alone: the "/velmo" template with "1.2.3" becomes window.__QUARN_VELMO__ =
// '1.2.3'; and a template without the mark is returned unchanged. The version goes in unescaped,
// inside a quoted script string, so it must not contain a single quote.
std::string marker_script(const Edition& edition, std::string_view version) {
  std::string s(edition.marker_template);
  auto at = s.find("{}");
  if (at != std::string::npos) s.replace(at, 2, version);
  return s;
}

// The start paths bring their own leading slash, so the host must come without a trailing one.
std::string start_page(std::string_view maker_host, const Edition& edition) {
  return "https://" + std::string(maker_host) + std::string(edition.start_path);
}

// The application's answers to the window backend's questions.
static WindowHooks window_hooks(App& app) {
  WindowHooks h;
  h.handle_request = [](Request&& req) {
    // Both are copied before the move, because req can't be relied on afterwards and an unknown
    // command still has to be answered. A false result means nobody has answered yet, so this
    // stays the single answer.
    Reply reply = req.reply;
    std::string command = req.command;
    if (!dispatch_command(std::move(req)))
      send_answer(reply, Answer{Answer::Kind::error, not_found_text(command), {}});
  };
  h.allows = [&app](std::string_view command, const std::optional<std::string>& origin, std::string_view label) {
    return acl_allows(app.context->acl, command, origin, label);
  };
  h.refusal = [](std::string_view command) { return acl_refusal(command); };
  h.granted_origins = [&app](std::string_view label) { return acl_origins(app.context->acl, label); };
  h.oversized_body = [](std::string_view command, bool raw, std::uint64_t size) {
    return oversized_body(command, raw, size);
  };
  h.allow_navigation = [&app](const std::string& address, bool user_gesture) {
    auto url = parse_url(address);
    // An address that does not parse is refused here and never reaches the desktop's opener.
    return url && on_navigation(app, *url, user_gesture);
  };
  h.allow_new_window = [&app](const std::string& address, bool user_gesture) {
    auto url = parse_url(address);
    return url && on_new_window(app, *url, user_gesture);
  };
  h.download_destination = [&app](std::string_view proposed, const std::filesystem::path& fallback) {
    return on_download(app, proposed, fallback);
  };
  h.local_page = [&app](std::string_view path) { return serve_asset(*app.context, path); };
  h.bridge_script = [](std::string_view key) { return bridge_script(key); };
  h.relay_script = [&app](std::string_view key) {
    // No command is known yet when the script is built, so "{}" takes the place of its name in the
    // refusal text.
    return relay_script(key, acl_origins(app.context->acl, "main"), acl_refusal("{}"));
  };
  return h;
}

std::optional<std::string> setup_app(App& app) {
  const Config& config = app.context->config;
  const Edition& edition = choose_edition(config.product_name);

  // The document edition puts the command line's PDFs at the front of the recent list before the
  // window exists.
  if (edition.kind == EditionKind::document) add_command_line_to_recent(app);

  MainWindowSettings settings;
  settings.url = start_page(config.maker_host, edition);
  settings.title = std::string(edition.title);
  settings.identifier = config.identifier;
  settings.page_scripts = {marker_script(edition, to_string(config.version)), std::string(splash_script())};
  settings.hooks = window_hooks(app);

  const WindowService* service = window_service(app);
  // Any text returned from here on makes main print it and abort. It also returns before the
  // update task is spawned, so that task starts only after the window was built.
  if (!service || !service->build_main) return "no window backend";
  if (auto err = service->build_main(app, settings)) return err;

  // Last: the start-up update task, not awaited.
  if (app.runtime) spawn(*app.runtime, [&app] { startup_update(app); });
  return std::nullopt;
}

}  // namespace quarn
