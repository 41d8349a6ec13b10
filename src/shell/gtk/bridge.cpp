#include "shell/gtk/bridge.hpp"

#include <sys/random.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "config/context.hpp"
#include "config/scripts.hpp"
#include "main/dispatch.hpp"
#include "shell/app.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/window.hpp"
#include "shell/request.hpp"

namespace quarn::gtk {

namespace {

struct BridgeState {
  App* app = nullptr;
  std::string key;
};

BridgeState& bridge() {
  static BridgeState state;
  return state;
}

bool key_matches(const char* given) {
  const std::string& key = bridge().key;
  if (!given || key.empty() || std::strlen(given) != key.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ key[i]);
  return diff == 0;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The origin that the permission set judges: none for the program's own local pages.
std::optional<std::string> acl_origin(const char* origin) {
  std::string local = std::string(k_scheme) + "://" + k_local_host;
  if (origin == local) return std::nullopt;
  return std::string(origin);
}

// An answer channel whose answers are delivered on the main thread, wherever they are sent from:
// asynchronous commands answer from runtime workers, and the engine objects belong to the main thread.
template <class Deliver>
Reply reply_on_main(Deliver deliver) {
  return make_reply([deliver](Answer&& answer) {
    if (on_main_thread()) {
      deliver(std::move(answer));
      return;
    }
    auto moved = std::make_shared<Answer>(std::move(answer));
    post_to_main([deliver, moved] { deliver(std::move(*moved)); });
  });
}

// ---- the custom scheme -------------------------------------------------------------------------

void release_on_main(std::initializer_list<gpointer> objects) {
  std::vector<gpointer> held(objects);
  auto release = [held] {
    for (gpointer o : held)
      if (o) g_object_unref(o);
  };
  if (on_main_thread()) release();
  else post_to_main(release);
}

// One page request on its way: the scheme request stays referenced until it is finished, once.
struct Pending {
  WebKitURISchemeRequest* request = nullptr;
  std::string origin;  // echoed so that the page may read the answer
  std::string command;
  GInputStream* body_stream = nullptr;
  Bytes body;
  std::size_t filled = 0;
  bool raw = false;
  Headers headers;

  // The last owner may be a runtime worker that dropped a request unanswered; engine objects are
  // only let go of on the main thread.
  ~Pending() {
    if (!body_stream && !request) return;
    release_on_main({body_stream, request});
  }
};

void finish(const std::shared_ptr<Pending>& p, Answer&& answer) {
  if (!p->request) return;
  GBytes* bytes = nullptr;
  const char* kind = "error";
  const char* type = "text/plain; charset=utf-8";
  if (answer.kind == Answer::Kind::raw) {
    kind = "raw";
    type = "application/octet-stream";
    auto* owned = new Bytes(std::move(answer.raw));
    bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer d) { delete static_cast<Bytes*>(d); },
                                       owned);
  } else {
    if (answer.kind == Answer::Kind::json) {
      kind = "json";
      type = "application/json";
    }
    auto* owned = new std::string(std::move(answer.text));
    bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                       [](gpointer d) { delete static_cast<std::string*>(d); }, owned);
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, k_kind_header, kind);
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  if (!p->origin.empty()) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", p->origin.c_str());
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers", k_kind_header);
    soup_message_headers_replace(headers, "Vary", "Origin");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(p->request, response);
  g_object_unref(response);
  g_object_unref(p->request);
  p->request = nullptr;
}

void finish_error(const std::shared_ptr<Pending>& p, std::string text) {
  Answer a;
  a.kind = Answer::Kind::error;
  a.text = std::move(text);
  finish(p, std::move(a));
}

void dispatch(const std::shared_ptr<Pending>& p) {
  Request req;
  req.command = p->command;
  req.app = bridge().app;
  req.headers = std::move(p->headers);
  if (p->body_stream) {
    g_object_unref(p->body_stream);
    p->body_stream = nullptr;
  }
  p->body.resize(p->filled);
  req.body = body_from_wire(!p->raw, std::move(p->body));
  // Answers may come from runtime workers; the scheme request is finished on the main thread.
  req.reply = reply_on_main([p](Answer&& answer) { finish(p, std::move(answer)); });
  std::string command = req.command;
  Reply reply = req.reply;
  if (!dispatch_command(std::move(req))) send_answer(reply, Answer{Answer::Kind::error, not_found_text(command), {}});
}

void read_more(const std::shared_ptr<Pending>& p);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
  std::shared_ptr<Pending> p = std::move(*holder);
  delete holder;
  GError* error = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (n < 0) {
    // The body ended before it was whole; the page hears the usual text for a short read.
    if (error) g_error_free(error);
    finish_error(p, k_fill_whole_buffer);
    return;
  }
  if (n == 0) {
    dispatch(p);
    return;
  }
  p->filled += static_cast<std::size_t>(n);
  read_more(p);
}

void read_more(const std::shared_ptr<Pending>& p) {
  constexpr std::size_t chunk = 1u << 20;
  // One byte beyond the bound is enough to know the body is too big.
  if (p->filled > k_max_body) {
    finish_error(p, k_body_too_big);
    return;
  }
  if (p->body.size() == p->filled)
    p->body.resize(std::min(k_max_body + 1, std::max(p->body.size() * 2, p->filled + chunk)));
  std::size_t room = std::min(chunk, p->body.size() - p->filled);
  g_input_stream_read_async(p->body_stream, p->body.data() + p->filled, room, G_PRIORITY_DEFAULT, nullptr, on_read,
                            new std::shared_ptr<Pending>(p));
}

void serve_local(WebKitURISchemeRequest* request, const char* path) {
  const App* app = bridge().app;
  auto page = app ? serve_asset(*app->context, path ? path : "") : std::nullopt;
  if (!page) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* owned = new std::string(std::move(*page));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer d) { delete static_cast<std::string*>(d); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   "text/html; charset=utf-8");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view rest = uri ? std::string_view(uri) : std::string_view();
  std::string prefix = std::string(k_scheme) + "://";
  if (rest.substr(0, prefix.size()) != prefix) {
    serve_local(request, nullptr);
    return;
  }
  rest.remove_prefix(prefix.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (host == k_local_host && (!method || std::strcmp(method, "GET") == 0)) {
    serve_local(request, webkit_uri_scheme_request_get_path(request));
    return;
  }

  auto p = std::make_shared<Pending>();
  p->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  std::string_view path = rest.substr(host.size());
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  p->command = percent_decode(path);

  // Everything is checked before the body is touched: the engine sets Origin, scripts cannot.
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  if (origin) p->origin = origin;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::string label = view_label(view);
  bool allowed = host == k_bridge_host && method && std::strcmp(method, "POST") == 0 && origin &&
                 key_matches(in ? soup_message_headers_get_one(in, k_key_header) : nullptr) &&
                 acl_allows(bridge().app->context->acl, p->command, acl_origin(origin), label);
  if (!allowed) {
    finish_error(p, acl_refusal(p->command));
    return;
  }
  // The engine sends no Content-Length here; the bridge script states the size of a raw body. A
  // page that understates it is still stopped at the bound while the body is read.
  std::size_t declared = 0;
  if (const char* len = soup_message_headers_get_one(in, k_length_header)) {
    char* end = nullptr;
    unsigned long long v = g_ascii_strtoull(len, &end, 10);
    if (end != len && *end == '\0') declared = v > k_max_body ? k_max_body + 1 : static_cast<std::size_t>(v);
  }
  if (declared > k_max_body) {
    finish_error(p, k_body_too_big);
    return;
  }
  const char* type = soup_message_headers_get_one(in, "Content-Type");
  p->raw = type && g_str_has_prefix(type, "application/octet-stream");
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, in);
  const char *name = nullptr, *value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value))
    if (g_ascii_strcasecmp(name, k_key_header) != 0 && g_ascii_strcasecmp(name, k_length_header) != 0)
      p->headers.push_back({name, value});

  p->body_stream = webkit_uri_scheme_request_get_http_body(request);
  if (!p->body_stream) {
    dispatch(p);
    return;
  }
  if (declared > 0) p->body.resize(declared + 1);
  read_more(p);
}

// ---- the script message channel ---------------------------------------------------------------

struct ChannelPending {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  ~ChannelPending() {
    WebKitScriptMessageReply* r = reply;
    JSCContext* j = js;
    auto release = [r, j] {
      if (r) webkit_script_message_reply_unref(r);
      if (j) g_object_unref(j);
    };
    if (on_main_thread()) release();
    else post_to_main(release);
  }
};

void channel_answer(const std::shared_ptr<ChannelPending>& c, Answer&& answer) {
  if (!c->reply) return;
  if (answer.kind == Answer::Kind::error) {
    webkit_script_message_reply_return_error_message(c->reply, answer.text.c_str());
  } else {
    // The channel's replies travel as serialised script values, which keep no byte buffer: raw
    // answers go as Base64 text behind "r", JSON answers as their text behind "j".
    std::string out;
    if (answer.kind == Answer::Kind::json) {
      out = "j" + answer.text;
    } else {
      gchar* b64 = g_base64_encode(answer.raw.data(), answer.raw.size());
      out = std::string("r") + b64;
      g_free(b64);
    }
    JSCValue* v = jsc_value_new_string(c->js, out.c_str());
    webkit_script_message_reply_return_value(c->reply, v);
    g_object_unref(v);
  }
  webkit_script_message_reply_unref(c->reply);
  c->reply = nullptr;
}

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_channel_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  auto c = std::make_shared<ChannelPending>();
  c->reply = webkit_script_message_reply_ref(reply);
  c->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  std::string command = jsc_value_is_object(message) ? string_property(message, "c") : std::string();
  // Only the relay in the bridge's own world can post here, and it names the sending document's
  // origin; the channel is on the main view alone, and the relay runs in its main frame alone.
  std::string origin = jsc_value_is_object(message) ? string_property(message, "o") : std::string();
  std::string key = jsc_value_is_object(message) ? string_property(message, "k") : std::string();
  WebKitWebView* view = main_view();
  if (origin.empty() || !key_matches(key.c_str()) ||
      !acl_allows(bridge().app->context->acl, command, acl_origin(origin.c_str()), view_label(view))) {
    channel_answer(c, Answer{Answer::Kind::error, acl_refusal(command), {}});
    return TRUE;
  }
  Request req;
  req.command = command;
  req.app = bridge().app;
  std::string body = string_property(message, "b");
  req.body = body_from_wire(true, Bytes(body.begin(), body.end()));
  Json headers = Json::parse(string_property(message, "h"), nullptr, false);
  if (headers.is_object())
    for (auto& [name, value] : headers.items())
      if (value.is_string()) req.headers.push_back({name, value.get<std::string>()});
  req.reply = reply_on_main([c](Answer&& answer) { channel_answer(c, std::move(answer)); });
  Reply r = req.reply;
  if (!dispatch_command(std::move(req))) send_answer(r, Answer{Answer::Kind::error, not_found_text(command), {}});
  return TRUE;
}

}  // namespace

std::string make_invoke_key() {
  unsigned char raw[32];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) {
    key.push_back(digits[b >> 4]);
    key.push_back(digits[b & 15]);
  }
  return key;
}

void install_scheme(App& app, WebKitWebContext* context, const std::string& key) {
  bridge().app = &app;
  bridge().key = key;
  webkit_web_context_register_uri_scheme(context, k_scheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
}

void install_page_bridge(WebKitUserContentManager* manager, const std::string& key) {
  std::string script = bridge_script(key);
  WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, s);
  webkit_user_script_unref(s);
  std::string relay = relay_script(key);
  WebKitUserScript* r = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, k_world,
                                                         nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, r);
  webkit_user_script_unref(r);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quarn", k_world);
  g_signal_connect(manager, "script-message-with-reply-received::quarn", G_CALLBACK(on_channel_message), nullptr);
}

}  // namespace quarn::gtk
