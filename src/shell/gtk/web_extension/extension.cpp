// The bridge's web-process extension: a native entry for the bridge script in the main frame, which
// carries a request's bytes to the program in a sealed memory file and reads an answer's bytes from
// the memory file the program wrote straight into the page's ArrayBuffer. The program decides which
// view, origin, key and command may call, and refuses the rest; the extension only spares it the
// requests it would refuse anyway for their origin or size, before they are sent.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge_wire.hpp"
#include "shell/fd.hpp"

namespace {

constexpr const char* k_entry = "__quarnNative";  // the bridge script takes it and deletes it at once

WebKitWebExtension* g_extension = nullptr;
// A world of its own, where the page cannot replace what tells the document's origin.
WebKitScriptWorld* g_probe_world = nullptr;

// What the program refuses before it takes a request in, as it hands it over at start: the bound on a
// body and on a JSON body, the text for one beyond them, the refusal ("{}" standing for the command) and
// the origins that may call.
struct Limits {
  std::uint64_t bound = 0;
  std::uint64_t json_bound = 0;
  std::string too_big;
  std::string refusal;
  std::vector<std::string> origins;
};
Limits g_limits;

std::string refusal_for(const std::string& command) {
  std::string out;
  std::string_view r = g_limits.refusal;
  for (std::size_t at; (at = r.find("{}")) != std::string_view::npos; r.remove_prefix(at + 2))
    out.append(r.substr(0, at)).append(command);
  return out.append(r);
}

// The true origin of the page's main-frame document ("null" for a sandboxed one), read where the page
// cannot interfere.
std::string document_origin(WebKitWebPage* page) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // still the way to a page's main frame in this engine
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* js = frame ? webkit_frame_get_js_context_for_script_world(frame, g_probe_world) : nullptr;
  if (!js) return "";
  JSCValue* v = jsc_context_evaluate(js, "String(self.origin)", -1);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  g_object_unref(js);
  return out;
}

// A sealed memory file holding the bytes, or -1.
int sealed_file(const void* data, std::size_t size) {
  int fd = memfd_create("quarn-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The page's ArrayBuffer with the answer's bytes, read from its memory file (none for zero bytes)
// into memory the engine allocates: the engine keeps its byte buffers in a region of its own and
// refuses (ends the process) one over memory from elsewhere, such as a mapping of the file.
JSCValue* answer_buffer(JSCContext* js, int fd) {
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) != 0) return nullptr;
  std::size_t size = fd >= 0 ? static_cast<std::size_t>(st.st_size) : 0;
  JSCValue* view = jsc_value_new_typed_array(js, JSC_TYPED_ARRAY_UINT8, size);
  if (!view) {
    errno = ENOMEM;
    return nullptr;
  }
  char* data = static_cast<char*>(jsc_value_typed_array_get_data(view, nullptr));
  quarn::advise_huge_pages(data, size);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      g_object_unref(view);
      return nullptr;
    }
    done += static_cast<std::size_t>(n);
  }
  JSCValue* buffer = jsc_value_typed_array_get_buffer(view);
  g_object_unref(view);
  return buffer;
}

struct Call {
  JSCValue* done = nullptr;  // the bridge script's function (kind, value)
};

void answer_page(Call* call, int kind, JSCValue* value) {
  JSCValue* r = jsc_value_function_call(call->done, G_TYPE_INT, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
}

// The program's answer: its kind and text, and a raw answer's memory file. Every descriptor that came with it is closed here.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  JSCContext* js = jsc_value_get_context(call->done);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  GUnixFDList* list = reply ? webkit_user_message_get_fd_list(reply) : nullptr;
  gint n_fds = 0;
  gint* fds = list ? g_unix_fd_list_steal_fds(list, &n_fds) : nullptr;
  int fd = n_fds > 0 ? fds[0] : -1;
  for (gint i = 1; i < n_fds; ++i) close(fds[i]);
  g_free(fds);

  JSCValue* value = nullptr;
  int kind = -1;  // the transport failed: the bridge script sends the request the other way
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(uay)"))) {
    guint32 k = 0;
    GVariant* text_bytes = nullptr;
    g_variant_get(params, "(u@ay)", &k, &text_bytes);
    gsize text_size = 0;
    const void* text_data = g_variant_get_fixed_array(text_bytes, &text_size, 1);
    GBytes* text = g_bytes_new(text_data, text_size);
    g_variant_unref(text_bytes);
    if (k == static_cast<guint32>(quarn::WireKind::raw)) {
      if (auto bytes = answer_buffer(js, fd)) {
        value = bytes;
        kind = 1;
      } else {
        // The command ran; only its answer cannot be shown, as a failed read of the answer.
        int err = errno;
        char buf[256];
        std::string failure = std::string(strerror_r(err, buf, sizeof buf)) + " (os error " + std::to_string(err) + ")";
        value = jsc_value_new_string(js, failure.c_str());
        kind = 2;
      }
    } else if (k == static_cast<guint32>(quarn::WireKind::json) || k == static_cast<guint32>(quarn::WireKind::error)) {
      value = jsc_value_new_string_from_bytes(js, text);
      kind = static_cast<int>(k);
    }
    g_bytes_unref(text);
  }
  if (fd >= 0) close(fd);
  if (!value) value = jsc_value_new_undefined(js);
  answer_page(call, kind, value);
  g_object_unref(value);
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
  g_object_unref(call->done);
  delete call;
}

// Answers the page at once with an error text, as the program would have.
gboolean refuse(JSCValue* done, const std::string& text) {
  JSCContext* js = jsc_value_get_context(done);
  GBytes* bytes = g_bytes_new(text.data(), text.size());  // the text may hold U+0000
  JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
  g_bytes_unref(bytes);
  JSCValue* r = jsc_value_function_call(done, G_TYPE_INT, 2, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(value);
  return TRUE;
}

// The script's text in UTF-8, or none when it is more than `bound` bytes.
std::optional<std::string> text_within(JSCValue* text, std::uint64_t bound) {
  GBytes* bytes = jsc_value_to_string_as_bytes(text);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  std::optional<std::string> out;
  if (bytes && size <= bound) out.emplace(data ? data : "", size);
  if (bytes) g_bytes_unref(bytes);
  return out;
}

// __quarnNative(command, request, body, done): sends the command, the request text and the body (an
// ArrayBuffer, a typed array, JSON text, or nothing) to the program; false when it cannot (a body of
// another kind, no memory file), and the bridge script then uses the custom scheme. A document whose
// origin may not call, and a request beyond the bridge's bounds, are answered here without a message.
gboolean native_invoke(JSCValue* command, JSCValue* request, JSCValue* body, JSCValue* done, gpointer data) {
  guint64 page_id = GPOINTER_TO_SIZE(data);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
  if (!page || !jsc_value_is_string(command) || !jsc_value_is_string(request) || !jsc_value_is_function(done))
    return FALSE;
  auto name = text_within(command, g_limits.bound);
  if (!name) return refuse(done, g_limits.too_big);
  // No command has a name that long: the permission set grants it nothing.
  std::string origin = document_origin(page);
  if (name->size() > quarn::k_max_command ||
      std::find(g_limits.origins.begin(), g_limits.origins.end(), origin) == g_limits.origins.end())
    return refuse(done, refusal_for(*name));
  // The request text holds the key, the command and short headers: the program takes no longer one.
  auto request_text = text_within(request, quarn::k_max_request_text);
  if (!request_text) return refuse(done, g_limits.too_big);
  const void* bytes = nullptr;
  gsize size = 0;
  GBytes* text = nullptr;
  if (jsc_value_is_array_buffer(body)) {
    bytes = jsc_value_array_buffer_get_data(body, &size);
  } else if (jsc_value_is_typed_array(body)) {
    bytes = jsc_value_typed_array_get_data(body, nullptr);
    size = jsc_value_typed_array_get_size(body);
  } else if (jsc_value_is_string(body)) {
    text = jsc_value_to_string_as_bytes(body);
    bytes = text ? g_bytes_get_data(text, &size) : nullptr;
  } else if (!jsc_value_is_null(body) && !jsc_value_is_undefined(body)) {
    return FALSE;
  }
  if (size > (text ? g_limits.json_bound : g_limits.bound)) {
    if (text) g_bytes_unref(text);
    return refuse(done, g_limits.too_big);
  }
  GUnixFDList* list = nullptr;
  if (size > 0) {
    int fd = bytes ? sealed_file(bytes, size) : -1;
    if (fd < 0) {
      if (text) g_bytes_unref(text);
      return FALSE;
    }
    list = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor over
  }
  if (text) g_bytes_unref(text);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      quarn::k_invoke_message, g_variant_new("(sss)", origin.c_str(), name->c_str(), request_text->c_str()), list);
  if (list) g_object_unref(list);
  auto* call = new Call{JSC_VALUE(g_object_ref(done))};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
  return TRUE;
}

// Each new document of a page's main frame gets the entry in the page's own world, before any script
// runs; the bridge script, injected at the document's start, takes it before the page can.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  // A new window's first, empty document gets no bridge script, so nothing would take the entry
  // there before its opener could.
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !*uri || g_str_has_prefix(uri, "about:")) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!js) return;
  JSCValue* fn = jsc_value_new_function(js, k_entry, G_CALLBACK(native_invoke),
                                        GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr, G_TYPE_BOOLEAN, 4,
                                        JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(js, k_entry, fn);
  g_object_unref(fn);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  // A program of another version speaks other messages: then the page keeps to the custom scheme.
  GVariant* d = const_cast<GVariant*>(data);
  if (!d || !g_variant_is_of_type(d, G_VARIANT_TYPE(quarn::k_extension_data_type))) return;
  guint32 version = 0;
  guint64 bound = 0, json_bound = 0;
  const char* too_big = nullptr;
  const char* refusal = nullptr;
  GVariantIter* origins = nullptr;
  g_variant_get(d, "(utt&s&sas)", &version, &bound, &json_bound, &too_big, &refusal, &origins);
  if (version == quarn::k_wire_version) {
    g_limits.bound = bound;
    g_limits.json_bound = json_bound;
    g_limits.too_big = too_big;
    g_limits.refusal = refusal;
    const char* o = nullptr;
    while (g_variant_iter_next(origins, "&s", &o)) g_limits.origins.emplace_back(o);
  }
  g_variant_iter_free(origins);
  if (version != quarn::k_wire_version) return;
  g_extension = extension;
  g_probe_world = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared),
                   nullptr);
}
