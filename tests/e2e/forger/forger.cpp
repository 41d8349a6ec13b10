// A stand-in for a compromised web process, for the end-to-end tests only: loaded in place of the
// bridge's extension by a copy of the program, it learns the invoke key from the bridge script's
// first call and lets the page send the program any message the real extension could, with any
// origin, from any view, with any number of body files. The real key makes the program's own checks
// the only thing between such a message and a command.
//
// In every main-frame document:
//   __quarnNative(command, request, body, done)  takes the key from the request text and answers false,
//                                                so the bridge script uses the custom scheme;
//   __quarnForge(origin, command, request, bodies, done[, name])
//       sends "(sss)" origin, command and the request text with "__KEY__" replaced by the key;
//       `bodies` is an array of sizes (a sealed memory file of that many zero bytes each), texts, or
//       {file: n} for the memory file that __quarnFile answered n for (sent again each time);
//       done(kind, value) gets the answer's kind (-1 when none came) and its text or byte count;
//       `name`, when given, names the message instead of the bridge's own (what the web engine
//       spends carrying a message that no handler takes is then measured the same way);
//   __quarnFile(text)  makes a sealed memory file with the text once and answers a number for it;
//   __quarnText(request)  puts the key into a request text once and answers a number for it, which
//       forges take as a `request` {text: n} (so that a large one costs the page nothing more to send);
//   __quarnKey()  answers the key, for the page to post to the custom scheme itself;
//   __quarnPost(message, done)  posts to the program's message channel from the world of the bridge's
//       relay, as the relay does but without its checks: `message` is an object of texts (c, o, k, b, h
//       and t), each with "__KEY__" replaced by the key, or {text: n} for a text that __quarnText made;
//       without t, the token the program handed that world; done(kind, value) gets 0 and the answer's
//       text, or 2 and the error's message.
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell/bridge_wire.hpp"
#include "shell/gtk/bridge.hpp"

namespace {

WebKitWebExtension* g_extension = nullptr;
std::string g_key;
// The world of the bridge's relay, where the program's message channel is: a world of that name is
// the same world in the web process.
WebKitScriptWorld* g_relay_world = nullptr;

std::string text_of(JSCValue* v) {
  char* s = jsc_value_to_string(v);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

gboolean take_key(JSCValue*, JSCValue* request, JSCValue*, JSCValue*, gpointer) {
  std::string text = text_of(request);
  const std::string mark = "\"k\":\"";
  auto at = text.find(mark);
  if (at != std::string::npos) {
    auto end = text.find('"', at + mark.size());
    if (end != std::string::npos) g_key = text.substr(at + mark.size(), end - at - mark.size());
  }
  return FALSE;
}

// The memory files that __quarnFile made and the texts that __quarnText made, kept for the page's
// whole life.
std::vector<int> g_files;
std::vector<std::string> g_texts;

std::string with_key(std::string text) {
  for (std::size_t at; (at = text.find("__KEY__")) != std::string::npos;) text.replace(at, 7, g_key);
  return text;
}

// A sealed memory file with the text, or `size` zero bytes that take no memory until read; a copy of
// the descriptor of one that __quarnFile made.
int body_file(JSCValue* item) {
  if (jsc_value_is_object(item)) {
    JSCValue* index = jsc_value_object_get_property(item, "file");
    int n = jsc_value_to_int32(index);
    g_object_unref(index);
    return n >= 0 && static_cast<std::size_t>(n) < g_files.size() ? fcntl(g_files[n], F_DUPFD_CLOEXEC, 0) : -1;
  }
  int fd = memfd_create("quarn-forged", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  bool ok = true;
  if (jsc_value_is_number(item)) {
    ok = ftruncate(fd, static_cast<off_t>(jsc_value_to_double(item))) == 0;
  } else {
    std::string text = text_of(item);
    for (std::size_t done = 0; ok && done < text.size();) {
      ssize_t put = write(fd, text.data() + done, text.size() - done);
      ok = put > 0;
      done += ok ? static_cast<std::size_t>(put) : 0;
    }
  }
  if (!ok || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int make_file(JSCValue* text, gpointer) {
  int fd = body_file(text);
  if (fd < 0) return -1;
  g_files.push_back(fd);
  return static_cast<int>(g_files.size()) - 1;
}

int make_text(JSCValue* request, gpointer) {
  g_texts.push_back(with_key(text_of(request)));
  return static_cast<int>(g_texts.size()) - 1;
}

char* key_text(gpointer) { return g_strdup(g_key.c_str()); }

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* done = static_cast<JSCValue*>(data);
  JSCContext* js = jsc_value_get_context(done);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  int kind = -1;
  std::string value;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(uay)"))) {
    guint32 k = 0;
    GVariant* bytes = nullptr;
    g_variant_get(params, "(u@ay)", &k, &bytes);
    gsize size = 0;
    const void* data_ = g_variant_get_fixed_array(bytes, &size, 1);
    value.assign(static_cast<const char*>(data_), size);
    g_variant_unref(bytes);
    kind = static_cast<int>(k);
  }
  if (GUnixFDList* list = reply ? webkit_user_message_get_fd_list(reply) : nullptr) {
    gint n = 0;
    gint* fds = g_unix_fd_list_steal_fds(list, &n);
    for (gint i = 0; i < n; ++i) {
      if (i == 0) value = std::to_string(lseek(fds[i], 0, SEEK_END));
      close(fds[i]);
    }
    g_free(fds);
  }
  JSCValue* v = jsc_value_new_string(js, value.c_str());
  JSCValue* r = jsc_value_function_call(done, G_TYPE_INT, kind, JSC_TYPE_VALUE, v, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(v);
  if (reply) g_object_unref(reply);
  g_object_unref(done);
}

gboolean forge(JSCValue* origin, JSCValue* command, JSCValue* request, JSCValue* bodies, JSCValue* done,
               JSCValue* name, gpointer data) {
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(data));
  if (!page || !jsc_value_is_function(done)) return FALSE;
  std::string own;
  const std::string* text = &own;
  if (jsc_value_is_object(request)) {
    JSCValue* index = jsc_value_object_get_property(request, "text");
    int n = jsc_value_to_int32(index);
    g_object_unref(index);
    if (n < 0 || static_cast<std::size_t>(n) >= g_texts.size()) return FALSE;
    text = &g_texts[static_cast<std::size_t>(n)];
  } else {
    own = with_key(text_of(request));
  }
  std::vector<int> fds;
  JSCValue* length = jsc_value_is_array(bodies) ? jsc_value_object_get_property(bodies, "length") : nullptr;
  int n = length ? jsc_value_to_int32(length) : 0;
  if (length) g_object_unref(length);
  for (int i = 0; i < n; ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(bodies, static_cast<guint>(i));
    int fd = body_file(item);
    g_object_unref(item);
    if (fd < 0) {
      for (int f : fds) close(f);
      return FALSE;
    }
    fds.push_back(fd);
  }
  GUnixFDList* list = fds.empty() ? nullptr : g_unix_fd_list_new_from_array(fds.data(), static_cast<gint>(fds.size()));
  std::string o = text_of(origin), c = text_of(command);
  std::string message_name = jsc_value_is_string(name) ? text_of(name) : quarn::k_invoke_message;
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      message_name.c_str(), g_variant_new("(sss)", o.c_str(), c.c_str(), text->c_str()), list);
  if (list) g_object_unref(list);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(done));
  return TRUE;
}

// A member of the page's message as a text of the relay world: with the key put in, or a text that
// __quarnText made; none when the member is absent.
JSCValue* member_text(JSCContext* into, JSCValue* message, const char* name) {
  JSCValue* member = jsc_value_object_get_property(message, name);
  JSCValue* out = nullptr;
  if (jsc_value_is_object(member)) {
    JSCValue* index = jsc_value_object_get_property(member, "text");
    int n = jsc_value_to_int32(index);
    g_object_unref(index);
    if (n >= 0 && static_cast<std::size_t>(n) < g_texts.size()) {
      const std::string& text = g_texts[static_cast<std::size_t>(n)];
      GBytes* bytes = g_bytes_new_static(text.data(), text.size());
      out = jsc_value_new_string_from_bytes(into, bytes);
      g_bytes_unref(bytes);
    }
  } else if (jsc_value_is_string(member)) {
    out = jsc_value_new_string(into, with_key(text_of(member)).c_str());
  }
  g_object_unref(member);
  return out;
}

// The channel's answer to the page: `kind` 0 with the answer's text, 2 with the error's message.
void answer_post(JSCValue* done, int kind, JSCValue* value) {
  JSCValue* text_value = value;
  if (kind == 2 && jsc_value_is_object(value)) text_value = jsc_value_object_get_property(value, "message");
  JSCContext* js = jsc_value_get_context(done);
  JSCValue* v = jsc_value_new_string(js, text_of(text_value).c_str());
  if (text_value != value) g_object_unref(text_value);
  JSCValue* r = jsc_value_function_call(done, G_TYPE_INT, kind, JSC_TYPE_VALUE, v, G_TYPE_NONE);
  if (r) g_object_unref(r);
  g_object_unref(v);
}

void post_answered(JSCValue* value, gpointer done) { answer_post(static_cast<JSCValue*>(done), 0, value); }
void post_failed(JSCValue* error, gpointer done) { answer_post(static_cast<JSCValue*>(done), 2, error); }

gboolean post(JSCValue* message, JSCValue* done, gpointer data) {
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(data));
  if (!page || !jsc_value_is_object(message) || !jsc_value_is_function(done)) return FALSE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, g_relay_world);
  if (!js) return FALSE;
  JSCValue* sent = jsc_value_new_object(js, nullptr, nullptr);
  for (const char* name : {"c", "o", "k", "b", "h", "t"}) {
    JSCValue* text = member_text(js, message, name);
    if (!text && std::strcmp(name, "t") == 0) text = jsc_context_evaluate(js, "window.__quarnViewToken", -1);
    if (!text) continue;
    jsc_value_object_set_property(sent, name, text);
    g_object_unref(text);
  }
  JSCValue* handlers = jsc_context_evaluate(js, "window.webkit.messageHandlers.quarn", -1);
  JSCValue* promise = jsc_value_is_object(handlers)
                          ? jsc_value_object_invoke_method(handlers, "postMessage", JSC_TYPE_VALUE, sent, G_TYPE_NONE)
                          : nullptr;
  if (!promise || !jsc_value_is_object(promise)) {
    for (JSCValue* v : {promise, handlers, sent})
      if (v) g_object_unref(v);
    g_object_unref(js);
    return FALSE;
  }
  JSCValue* answered = jsc_value_new_function(js, nullptr, G_CALLBACK(post_answered), g_object_ref(done),
                                              g_object_unref, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* failed = jsc_value_new_function(js, nullptr, G_CALLBACK(post_failed), g_object_ref(done),
                                            g_object_unref, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  JSCValue* chained = jsc_value_object_invoke_method(promise, "then", JSC_TYPE_VALUE, answered, JSC_TYPE_VALUE,
                                                     failed, G_TYPE_NONE);
  for (JSCValue* v : {chained, failed, answered, promise, handlers, sent})
    if (v) g_object_unref(v);
  g_object_unref(js);
  return TRUE;
}

void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!js) return;
  gpointer id = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  JSCValue* native = jsc_value_new_function(js, "__quarnNative", G_CALLBACK(take_key), id, nullptr, G_TYPE_BOOLEAN, 4,
                                            JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(js, "__quarnNative", native);
  g_object_unref(native);
  JSCValue* forger = jsc_value_new_function(js, "__quarnForge", G_CALLBACK(forge), id, nullptr, G_TYPE_BOOLEAN, 6,
                                            JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                            JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(js, "__quarnForge", forger);
  g_object_unref(forger);
  JSCValue* file = jsc_value_new_function(js, "__quarnFile", G_CALLBACK(make_file), nullptr, nullptr, G_TYPE_INT, 1,
                                          JSC_TYPE_VALUE);
  jsc_context_set_value(js, "__quarnFile", file);
  g_object_unref(file);
  JSCValue* text = jsc_value_new_function(js, "__quarnText", G_CALLBACK(make_text), nullptr, nullptr, G_TYPE_INT, 1,
                                          JSC_TYPE_VALUE);
  jsc_context_set_value(js, "__quarnText", text);
  g_object_unref(text);
  JSCValue* poster = jsc_value_new_function(js, "__quarnPost", G_CALLBACK(post), id, nullptr, G_TYPE_BOOLEAN, 2,
                                            JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  jsc_context_set_value(js, "__quarnPost", poster);
  g_object_unref(poster);
  JSCValue* key = jsc_value_new_function(js, "__quarnKey", G_CALLBACK(key_text), nullptr, nullptr, G_TYPE_STRING, 0);
  jsc_context_set_value(js, "__quarnKey", key);
  g_object_unref(key);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant*) {
  g_extension = extension;
  g_relay_world = webkit_script_world_new_with_name(quarn::gtk::k_world);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared),
                   nullptr);
}
