// The bridge's fast transport: the web-process extension (web_extension/extension.cpp) sends a page
// request as a user message with its body in a sealed memory file, and the program answers with the
// answer's bytes in one. Every check is made here; the extension only spares the program what it would
// refuse anyway for its origin or size.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "shell/bridge_wire.hpp"
#include "shell/fd.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/window.hpp"
#include "shell/process.hpp"
#include "shell/utf8.hpp"
#include "shell/window.hpp"

namespace quarn::gtk {

namespace {

constexpr const char* k_module = "quarn-bridge.so";

// The origin of the main view's committed document, as the engine parses its address.
std::string& committed_origin() {
  static std::string origin;
  return origin;
}

// One message waiting for its answer; the message stays referenced until it is answered, and is let
// go of on the main thread.
struct FastPending {
  WebKitUserMessage* message = nullptr;
  ~FastPending() {
    if (!message) return;
    WebKitUserMessage* m = message;
    auto release = [m] { g_object_unref(m); };
    if (on_main_thread()) release();
    else post_to_main(release);
  }
};

// An answer ready to go: its kind and text, and a raw answer's bytes in a sealed memory file.
struct Outgoing {
  WireKind kind = WireKind::error;
  std::string text;
  UniqueFd file;
};

Outgoing prepare_answer(Answer&& answer) {
  Outgoing out;
  switch (answer.kind) {
    case Answer::Kind::json:
      out.kind = WireKind::json;
      out.text = std::move(answer.text);
      break;
    case Answer::Kind::error:
      out.kind = WireKind::error;
      out.text = std::move(answer.text);
      break;
    case Answer::Kind::raw: {
      out.kind = WireKind::raw;
      // An answer already in a sealed memory file goes as it is.
      if (answer.file) {
        if (answer.file_size) out.file = std::move(answer.file);
        break;
      }
      if (answer.raw.empty()) break;
      int err = 0;
      out.file = memory_file_of(answer.raw.data(), answer.raw.size(), err);
      if (!out.file) {
        out.kind = WireKind::error;
        out.text = io_error_text(err);
      }
      break;
    }
  }
  return out;
}

void send(const std::shared_ptr<FastPending>& p, Outgoing&& out) {
  if (!p->message) return;
  GUnixFDList* list = nullptr;
  if (out.file) {
    int fd = out.file.release();
    list = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor over
  }
  // The text travels as bytes (it may hold U+0000), made valid UTF-8 as the page's decoding of the
  // scheme's text answers makes it: each ill-formed sequence becomes U+FFFD.
  std::string text = utf8_lossy(out.text);
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
  GVariant* params = g_variant_new("(u@ay)", static_cast<guint32>(out.kind), bytes);
  webkit_user_message_send_reply(p->message, webkit_user_message_new_with_fd_list(k_invoke_message, params, list));
  if (list) g_object_unref(list);
  g_object_unref(p->message);
  p->message = nullptr;
}

void send_answer_now(const std::shared_ptr<FastPending>& p, Answer&& answer) { send(p, prepare_answer(std::move(answer))); }

// The body's bytes from its memory file, whose size was checked already; the failure otherwise.
std::optional<Answer> read_body(int fd, std::size_t size, Bytes& out) {
  out = zeroed_bytes(size);
  int err = 0;
  if (read_full_at(fd, out.data(), out.size(), 0, err) != out.size())
    return Answer{Answer::Kind::error, err ? io_error_text(err) : std::string(k_fill_whole_buffer), {}};
  return std::nullopt;
}

// A checked request with its body for the application; its answer's bytes are written where the
// answer is given, off the main thread.
Request request_for(const std::shared_ptr<FastPending>& p, const std::shared_ptr<InvokeCall>& call, Body&& body) {
  return make_request_prepared(call->command, std::move(body), std::move(call->headers), [p](Answer&& answer) {
    auto out = std::make_shared<Outgoing>(prepare_answer(std::move(answer)));
    return std::function<void()>([p, out] { send(p, std::move(*out)); });
  });
}

void dispatch(const std::shared_ptr<FastPending>& p, const std::shared_ptr<InvokeCall>& call, Body&& body) {
  handle_request(request_for(p, call, std::move(body)));
}

// Takes the body of a request that passed the checks: refused unread when its descriptor is not a
// sealed memory file or it is larger than the bridge, a JSON body or its command takes.
void take_body(const std::shared_ptr<FastPending>& p, const std::shared_ptr<InvokeCall>& call, UniqueFd file) {
  if (!file) {
    dispatch(p, call, body_from_wire(!call->raw, Bytes()));
    return;
  }
  struct stat st {};
  int seals = fcntl(file.fd, F_GET_SEALS);
  if (fstat(file.fd, &st) != 0) seals = -1;
  switch (body_file_fault(seals, st.st_size)) {
    case BodyFileFault::unsealed: return send_answer_now(p, refused(call->command));
    case BodyFileFault::too_big: return send_answer_now(p, Answer{Answer::Kind::error, k_body_too_big, {}});
    case BodyFileFault::none: break;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  if (!call->raw && size > k_max_json_body) return send_answer_now(p, Answer{Answer::Kind::error, k_body_too_big, {}});
  if (const auto& oversized = bridge_hooks().oversized_body) {
    if (auto refusal = oversized(call->command, call->raw, size))
      return send_answer_now(p, Answer{Answer::Kind::error, std::move(*refusal), {}});
  }
  // A raw body stays in its memory file, which cannot change any more: a command that writes it to a
  // file or a socket has the kernel copy it there, so a request that waits, however many do, holds a
  // descriptor and not the bytes.
  if (call->raw) return dispatch(p, call, body_from_file(std::move(file), size));
  Bytes body;
  if (auto failure = read_body(file.fd, size, body)) return send_answer_now(p, std::move(*failure));
  dispatch(p, call, body_from_wire(true, std::move(body)));
}

// The text at `index` of the message's parameters, or none when it is longer than `bound` bytes: a
// longer one is never read, as its size is known from its serialised form (the text and a zero).
const char* bounded_text(GVariant* params, gsize index, std::size_t bound) {
  GVariant* child = g_variant_get_child_value(params, index);
  const char* text = g_variant_get_size(child) <= bound + 1 ? g_variant_get_string(child, nullptr) : nullptr;
  g_variant_unref(child);  // the text lives in the message's own bytes
  return text;
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), k_invoke_message) != 0) return FALSE;
  // The descriptors are ours from here and close on every path.
  std::vector<UniqueFd> files;
  if (GUnixFDList* list = webkit_user_message_get_fd_list(message)) {
    gint n = 0;
    gint* fds = g_unix_fd_list_steal_fds(list, &n);
    for (gint i = 0; i < n; ++i) files.emplace_back(fds[i]);
    g_free(fds);
  }
  auto p = std::make_shared<FastPending>();
  p->message = WEBKIT_USER_MESSAGE(g_object_ref(message));

  GVariant* params = webkit_user_message_get_parameters(message);
  const bool well_formed = params && g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"));
  // No origin the main view commits comes near the request text's bound.
  const char* origin = well_formed ? bounded_text(params, 0, k_max_request_text) : nullptr;
  const char* command_text = well_formed ? bounded_text(params, 1, k_max_command) : nullptr;
  std::string command = command_text ? command_text : "";
  // The view is the one whose page sent the message; the origin the extension names must be that of
  // the document the main view committed (a sandboxed one names "null"). Both are known before the
  // request text is looked at.
  bool allowed = origin && well_formed && files.size() <= 1 && view == main_view() && *origin &&
                 committed_origin() == origin;
  // The request text holds the key, the command and the headers, and is refused unread when longer
  // than those can be. The command it names is the one judged and run (the one beside it only names
  // an early refusal), and the permission set must grant it to the origin.
  const char* text = allowed ? bounded_text(params, 2, k_max_request_text) : nullptr;
  if (allowed && !text) {
    g_log("quarn-bridge", G_LOG_LEVEL_DEBUG, "fast transport: refused a request text too long");
    send_answer_now(p, Answer{Answer::Kind::error, k_body_too_big, {}});
    return TRUE;
  }
  std::optional<InvokeCall> call;
  if (allowed) call = parse_invoke_call(text);
  if (call) command = call->command;
  allowed = call && may_call(command, origin, call->key.c_str(), view_label(view));
  // Which transport served a call shows in the debug log (G_MESSAGES_DEBUG=quarn-bridge); the page's
  // own texts stay out of it.
  g_log("quarn-bridge", G_LOG_LEVEL_DEBUG, "fast transport: %s a request from %s", allowed ? "took" : "refused",
        view == main_view() ? "the main view" : "another view");
  if (!allowed) {
    send_answer_now(p, refused(command));
    return TRUE;
  }
  take_body(p, std::make_shared<InvokeCall>(std::move(*call)), files.empty() ? UniqueFd() : std::move(files[0]));
  return TRUE;
}

// The folder holding the extension: beside the program in a build tree, or where an installed
// program keeps it (<prefix>/lib/quarn-velmo/web-extensions beside <prefix>/bin).
std::optional<std::filesystem::path> extension_folder() {
  namespace fs = std::filesystem;
  const fs::path exe = this_program();
  if (exe.empty()) return std::nullopt;
  std::error_code ec;
  fs::path dir = exe.parent_path();
  for (fs::path candidate : {dir / "web-extensions", dir / ".." / "lib" / "quarn-velmo" / "web-extensions"})
    if (fs::is_regular_file(candidate / k_module, ec)) return candidate.lexically_normal();
  return std::nullopt;
}

}  // namespace

void install_fast_transport(WebKitWebContext* context) {
  auto folder = extension_folder();
  if (!folder) return;
  webkit_web_context_set_web_extensions_directory(context, folder->c_str());
  // What the extension needs to refuse, before it posts, what the program would refuse anyway.
  const WindowHooks& hooks = bridge_hooks();
  std::vector<std::string> origins = hooks.granted_origins ? hooks.granted_origins("main") : std::vector<std::string>();
  std::string refusal = hooks.refusal ? hooks.refusal("{}") : std::string();
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& o : origins) g_variant_builder_add(&list, "s", o.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(k_extension_data_type, k_wire_version, static_cast<guint64>(k_max_body),
                             static_cast<guint64>(k_max_json_body), k_body_too_big,
                             refusal.c_str(), &list));
}

void attach_fast_transport(WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

void note_committed(WebKitWebView* view) {
  std::string origin;
  const char* uri = webkit_web_view_get_uri(view);
  if (WebKitSecurityOrigin* o = uri ? webkit_security_origin_new_for_uri(uri) : nullptr) {
    gchar* s = webkit_security_origin_to_string(o);
    if (s) origin = s;
    g_free(s);
    webkit_security_origin_unref(o);
  }
  committed_origin() = origin;
}

}  // namespace quarn::gtk
