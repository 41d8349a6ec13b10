/*
 * Maps a command name to its handler through one table and runs the handler either at once or in a
 * task. Where a command needs arguments or a raw body, its lambda checks them first; a failure is
 * answered there and the command's function is not called. Several PDF commands share one `Opened`
 * record, kept in the app's state. The size limits for raw bodies are looked up by name in a table
 * of their own.
 */
#include "main/dispatch.hpp"

#include <array>
#include <memory>

#include "ai/chat.hpp"
#include "ai/commands.hpp"
#include "aiget/records.hpp"
#include "files/commands.hpp"
#include "ifcsplit/command.hpp"
#include "main/args.hpp"
#include "pdffile/commands.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "update/commands.hpp"
#include "workdir/piece.hpp"

namespace quarn {

namespace {

using Handler = void (*)(Request&&);

Opened& opened(Request& req) { return state<Opened>(req.app->records); }

// A false result means the request is already answered, so the caller must return without
// answering again.
bool raw_body_or_answer(Request& req) {
  if (req.body.is_raw) return true;
  answer_error(req, k_raw_body_expected);
  return false;
}

// Asynchronous commands move the whole request into a task and decode it on a worker.
void start_task(Request&& req, Handler body) {
  // The runtime is fetched first because `req` is moved from on the next line. The shared pointer
  // keeps the task copyable and lets it move the request out, though the lambda's own captures are
  // const.
  Runtime& rt = *req.app->runtime;
  auto moved = std::make_shared<Request>(std::move(req));
  spawn(rt, [moved, body] { body(std::move(*moved)); });
}

// `async` chooses where `run` works: false runs it inside `dispatch_command`, true in a spawned
// task, where argument decoding and its error answers then happen too.
struct Command {
  std::string_view name;
  bool async;
  Handler run;
};

using Text = std::string;
using U64 = std::uint64_t;
using OptU64 = std::optional<std::uint64_t>;
using OptText = std::optional<std::string>;

// The size must equal the number of rows: a larger one would add rows with an empty name and a
// null handler, which an empty command name would match. Keys stand in the order of the types, so
// in `quarn_read` "at" and "len" are the two numbers.
const std::array<Command, 21> k_table = {{
    {"quarn_list", false, [](Request&& req) {
       with_args<Text>(req, {"dir"}, [&](Text& dir) { quarn_list(req, dir); });
     }},
    {"quarn_read", false, [](Request&& req) {
       with_args<Text, U64, U64>(req, {"path", "at", "len"},
                                 [&](Text& path, U64 at, U64 len) { quarn_read(req, path, at, len); });
     }},
    {"quarn_write", false, [](Request&& req) {
       if (raw_body_or_answer(req)) quarn_write(req);
     }},
    {"quarn_folder", false, [](Request&& req) { quarn_folder(req); }},
    {"quarn_delete", false, [](Request&& req) {
       with_args<Text>(req, {"path"}, [&](Text& path) { quarn_delete(req, path); });
     }},
    {"quarn_show", false, [](Request&& req) {
       with_args<Text>(req, {"path"}, [&](Text& path) { quarn_show(req, path); });
     }},
    {"quarn_pdf_read", false, [](Request&& req) {
       with_args<OptU64, U64, U64>(req, {"n", "at", "len"}, [&](OptU64 n, U64 at, U64 len) {
         quarn_pdf_read(req, opened(req), n, at, len);
       });
     }},
    {"quarn_pdf_count", false, [](Request&& req) { quarn_pdf_count(req, opened(req)); }},
    {"quarn_pdf_opened", false, [](Request&& req) {
       with_args<OptU64>(req, {"n"}, [&](OptU64 n) { quarn_pdf_opened(req, opened(req), n); });
     }},
    {"quarn_pdf_reveal", false, [](Request&& req) {
       with_args<OptU64>(req, {"n"}, [&](OptU64 n) { quarn_pdf_reveal(req, opened(req), n); });
     }},
    {"quarn_pdf_recent", false, [](Request&& req) { quarn_pdf_recent(req); }},
    {"quarn_pdf_reopen", false, [](Request&& req) {
       with_args<Text>(req, {"rec"}, [&](Text& rec) { quarn_pdf_reopen(req, opened(req), rec); });
     }},
    {"quarn_pdf_copy", false, [](Request&& req) {
       with_args<OptU64>(req, {"n"}, [&](OptU64 n) { quarn_pdf_copy(req, opened(req), n); });
     }},
    {"quarn_pdf_save_as", true, [](Request&& req) {
       // The request can be moved on while `n` and `name` are in use, because the decoded values
       // live in `with_args`.
       with_args<OptU64, OptText>(req, {"n", "name"}, [&](OptU64 n, OptText& name) {
         quarn_pdf_save_as(std::move(req), n, std::move(name));
       });
     }},
    {"quarn_pdf_write", false, [](Request&& req) {
       if (raw_body_or_answer(req)) quarn_pdf_write(req, opened(req));
     }},
    {"quarn_ifc_split", true, [](Request&& req) {
       with_args<Text>(req, {"path"}, [&](Text& path) { quarn_ifc_split(std::move(req), std::move(path)); });
     }},
    {"quarn_ai_ready", false, [](Request&& req) { quarn_ai_ready(req); }},
    {"quarn_ai", true, [](Request&& req) {
       if (raw_body_or_answer(req)) quarn_ai(std::move(req));
     }},
    {"quarn_ai_add", true, [](Request&& req) { quarn_ai_add(std::move(req)); }},
    {"quarn_ai_get", false, [](Request&& req) {
       with_args<Text>(req, {"action"}, [&](Text& action) { quarn_ai_get(req, action); });
     }},
    {"quarn_update", false, [](Request&& req) {
       with_args<Text>(req, {"action"}, [&](Text& action) { quarn_update(req, action); });
     }},
}};

}  // namespace

// True means that the name is known, not that the command succeeded, and `req` has then been
// handed on. On false it is untouched, so the caller can still answer it.
bool dispatch_command(Request&& req) {
  for (const auto& c : k_table) {
    if (c.name != req.command) continue;
    if (c.async)
      start_task(std::move(req), c.run);
    else
      c.run(std::move(req));
    return true;
  }
  return false;
}

std::optional<std::string> oversized_body(std::string_view command, bool raw, std::uint64_t size) {
  // The commands that take raw bytes, the most each takes and its answer to more; any of them answers
  // a JSON body with "raw body expected" first.
  struct Bound {
    std::string_view command;
    std::uint64_t most;
    const char* too_big;
  };
  static constexpr Bound k_bounds[] = {
      {"quarn_write", k_max_piece, "piece too big"},
      {"quarn_pdf_write", k_max_piece, "piece too big"},
      {"quarn_ai", k_max_chat_body, "bad size"},
  };
  // A body of exactly `most` bytes passes, and a command without a bound passes at any size.
  for (const Bound& b : k_bounds)
    if (b.command == command && size > b.most) return std::string(raw ? b.too_big : k_raw_body_expected);
  return std::nullopt;
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace quarn
