// The bridge's fast transport: the web-process extension (web_extension/extension.cpp) sends a page
// request as a user message with its body in a sealed memory file, and the program answers with the
// answer's bytes in one. The extension only carries bytes; every check is made here.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/bridge_wire.hpp"
#include "shell/fd.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/window.hpp"
#include "shell/utf8.hpp"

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

// Writes the bytes into a fresh memory file and seals it; none when the system refuses, with `err`.
UniqueFd sealed_file(const Bytes& bytes, int& err) {
  UniqueFd fd(memfd_create("quarn-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  err = 0;
  if (!fd) {
    err = errno;
    return {};
  }
  if (write_full_at(fd.fd, bytes.data(), bytes.size(), 0, err) != bytes.size()) {
    if (!err) err = EIO;
    return {};
  }
  if (fcntl(fd.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    err = errno;
    return {};
  }
  return fd;
}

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
      if (answer.raw.empty()) break;
      int err = 0;
      out.file = sealed_file(answer.raw, err);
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

// The body's bytes from its memory file, read once; the refusal or failure otherwise.
std::optional<Answer> read_body(int fd, std::string_view command, Bytes& out) {
  struct stat st {};
  int seals = fcntl(fd, F_GET_SEALS);
  if (fstat(fd, &st) != 0) seals = -1;
  switch (body_file_fault(seals, st.st_size)) {
    case BodyFileFault::unsealed: return refused(command);
    case BodyFileFault::too_big: return Answer{Answer::Kind::error, k_body_too_big, {}};
    case BodyFileFault::none: break;
  }
  out = zeroed_bytes(static_cast<std::size_t>(st.st_size));
  int err = 0;
  if (read_full_at(fd, out.data(), out.size(), 0, err) != out.size())
    return Answer{Answer::Kind::error, err ? io_error_text(err) : std::string(k_fill_whole_buffer), {}};
  return std::nullopt;
}

// Hands a checked request with its body to the application; its answer's bytes are written where
// the answer is given, off the main thread.
void dispatch(const std::shared_ptr<FastPending>& p, const std::shared_ptr<InvokeCall>& call, Bytes&& body) {
  handle_request(make_request_prepared(call->command, body_from_wire(!call->raw, std::move(body)),
                                       std::move(call->headers), [p](Answer&& answer) {
                                         auto out = std::make_shared<Outgoing>(prepare_answer(std::move(answer)));
                                         return std::function<void()>([p, out] { send(p, std::move(*out)); });
                                       }));
}

// Bodies up to this size are read at once on the main thread.
constexpr std::int64_t k_read_here = 1 << 20;

void take_body(const std::shared_ptr<FastPending>& p, const std::shared_ptr<InvokeCall>& call, UniqueFd file) {
  Bytes body;
  if (file) {
    if (auto refusal = read_body(file.fd, call->command, body)) {
      send_answer_now(p, std::move(*refusal));
      return;
    }
  }
  dispatch(p, call, std::move(body));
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
  const char* origin = nullptr;
  const char* text = nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ss)"))) g_variant_get(params, "(&s&s)", &origin, &text);
  // The request text holds the command, the key and the headers: nothing near the bridge's bound.
  auto call = text && std::strlen(text) <= k_max_body ? parse_invoke_call(text) : std::nullopt;
  std::string command = call ? call->command : std::string();
  // The view is the one whose page sent the message; the origin the extension names must be that of
  // the document the main view committed (a sandboxed one names "null"), and the permission set must
  // grant it.
  bool allowed = call && origin && files.size() <= 1 && view == main_view() && *origin &&
                 committed_origin() == origin && may_call(command, origin, call->key.c_str(), view_label(view));
  // Which transport served a call shows in the debug log (G_MESSAGES_DEBUG=quarn-bridge); the page's
  // own texts stay out of it.
  g_log("quarn-bridge", G_LOG_LEVEL_DEBUG, "fast transport: %s a request from %s", allowed ? "took" : "refused",
        view == main_view() ? "the main view" : "another view");
  if (!allowed) {
    send_answer_now(p, refused(command));
    return TRUE;
  }
  auto taken = std::make_shared<InvokeCall>(std::move(*call));
  struct stat st {};
  if (files.empty() || (fstat(files[0].fd, &st) == 0 && st.st_size <= k_read_here)) {
    take_body(p, taken, files.empty() ? UniqueFd() : std::move(files[0]));
    return TRUE;
  }
  // A large body is read on a thread of its own, so the window keeps answering meanwhile.
  std::thread([p, taken, file = std::move(files[0])]() mutable {
    auto body = std::make_shared<Bytes>();
    auto refusal = std::make_shared<std::optional<Answer>>(read_body(file.fd, taken->command, *body));
    file.reset();
    post_to_main([p, taken, body, refusal] {
      if (*refusal) send_answer_now(p, std::move(**refusal));
      else dispatch(p, taken, std::move(*body));
    });
  }).detach();
  return TRUE;
}

// The folder holding the extension: beside the program in a build tree, or where an installed
// program keeps it (<prefix>/lib/quarn-velmo/web-extensions beside <prefix>/bin).
std::optional<std::filesystem::path> extension_folder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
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
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new("(u)", k_wire_version));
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
