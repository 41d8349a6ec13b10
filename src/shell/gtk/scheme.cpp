// The bridge's custom-scheme transport: the page POSTs to quarn://ipc/<command>, and the program's
// own local pages are served from quarn://localhost/.
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <vector>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/window.hpp"
#include "shell/text.hpp"
#include "shell/window.hpp"

namespace quarn::gtk {

namespace {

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
  BodyProgress progress;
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
  std::optional<Mapping> mapped;
  int err = 0;
  if (answer.kind == Answer::Kind::raw && answer.file) {
    mapped = map_read_only(answer.file.fd, answer.file_size, err);
    if (!mapped) answer = Answer{Answer::Kind::error, io_error_text(err), {}};
  }
  if (mapped) {
    kind = "raw";
    type = "application/octet-stream";
    auto* owned = new Mapping(std::move(*mapped));
    bytes = g_bytes_new_with_free_func(owned->data, owned->size, [](gpointer d) { delete static_cast<Mapping*>(d); },
                                       owned);
  } else if (answer.kind == Answer::Kind::raw) {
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

// A checked request with its body, once the body has all come.
Request request_for(const std::shared_ptr<Pending>& p, Body&& body) {
  if (p->body_stream) {
    g_object_unref(p->body_stream);
    p->body_stream = nullptr;
  }
  // Answers may come from runtime workers; the scheme request is finished on the main thread.
  return make_request(p->command, std::move(body), std::move(p->headers),
                      [p](Answer&& answer) { finish(p, std::move(answer)); });
}

void dispatch(const std::shared_ptr<Pending>& p) {
  p->body.resize(p->progress.arrived);
  handle_request(request_for(p, body_from_wire(!p->raw, std::move(p->body))));
}

// Room for the body's next bytes: its buffer grows as they arrive.
std::size_t make_room(Pending& p) {
  constexpr std::size_t chunk = 1u << 20;
  std::size_t filled = p.progress.arrived;
  p.body.resize(body_capacity(filled, p.body.size(), chunk));
  return std::min(chunk, p.body.size() - filled);
}

// Counts what a read of the body brought (n < 0: the read failed), and answers the refusal or
// failure, if any.
std::optional<std::string> took(Pending& p, gssize n, GError* error) {
  if (n < 0) {
    // The body ended before it was whole; the page hears the usual text for a short read.
    if (error) g_error_free(error);
    return std::string(k_fill_whole_buffer);
  }
  p.progress.arrived += static_cast<std::size_t>(n);
  if (auto refusal = body_refusal(p.progress, n == 0)) return std::string(*refusal);
  return std::nullopt;
}

void read_more(const std::shared_ptr<Pending>& p);

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* holder = static_cast<std::shared_ptr<Pending>*>(data);
  std::shared_ptr<Pending> p = std::move(*holder);
  delete holder;
  GError* error = nullptr;
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (auto failure = took(*p, n, error)) return finish_error(p, std::move(*failure));
  if (n == 0) dispatch(p);
  else read_more(p);
}

void read_more(const std::shared_ptr<Pending>& p) {
  std::size_t room = make_room(*p);
  g_input_stream_read_async(p->body_stream, p->body.data() + p->progress.arrived, room, G_PRIORITY_DEFAULT, nullptr,
                            on_read, new std::shared_ptr<Pending>(p));
}

void serve_local(WebKitURISchemeRequest* request, const char* path) {
  const WindowHooks& hooks = bridge_hooks();
  auto page = hooks.local_page ? hooks.local_page(path ? path : "") : std::nullopt;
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
                 may_call(p->command, origin, in ? soup_message_headers_get_one(in, k_key_header) : nullptr, label);
  if (!allowed) {
    finish(p, refused(p->command));
    return;
  }
  const char* type = soup_message_headers_get_one(in, "Content-Type");
  p->raw = type && g_str_has_prefix(type, "application/octet-stream");
  // A JSON body is refused as soon as more of it has come than a JSON body may hold.
  if (!p->raw) p->progress.limit = k_max_json_body;
  // The engine sends no Content-Length here; the bridge script states the size of a raw body, so an
  // oversized one is refused before any of it is read. The statement reserves nothing: the buffer
  // grows as bytes arrive, and a body whose real size differs from it is refused.
  if (const char* len = soup_message_headers_get_one(in, k_length_header)) {
    char* end = nullptr;
    unsigned long long v = g_ascii_strtoull(len, &end, 10);
    if (end == len || *end != '\0') {
      finish_error(p, k_body_too_big);
      return;
    }
    p->progress.stated = v > k_max_body ? k_max_body + 1 : static_cast<std::size_t>(v);
    if (auto refusal = body_refusal({*p->progress.stated, std::nullopt, p->progress.limit}, false)) {
      finish_error(p, std::string(*refusal));
      return;
    }
  }
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, in);
  const char *name = nullptr, *value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value))
    if (g_ascii_strcasecmp(name, k_key_header) != 0 && g_ascii_strcasecmp(name, k_length_header) != 0)
      p->headers.push_back({name, value});

  p->body_stream = webkit_uri_scheme_request_get_http_body(request);
  if (!p->body_stream) {
    if (auto refusal = body_refusal(p->progress, true)) finish_error(p, std::string(*refusal));
    else dispatch(p);
    return;
  }
  read_more(p);
}

}  // namespace

void install_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, k_scheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
}

}  // namespace quarn::gtk
