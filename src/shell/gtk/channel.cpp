// The bridge's script message channel, the JSON-only fallback: the relay in the bridge's own script
// world posts {c: command, b: body, h: headers, o: origin, k: key} and receives the answer as text.
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string_view>

#include "shell/bridge_wire.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/window.hpp"
#include "shell/text.hpp"
#include "shell/window.hpp"

namespace quarn::gtk {

namespace {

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
      std::optional<Mapping> mapped;
      int err = 0;
      if (answer.file && !(mapped = map_read_only(answer.file.fd, answer.file_size, err))) {
        webkit_script_message_reply_return_error_message(c->reply, io_error_text(err).c_str());
        webkit_script_message_reply_unref(c->reply);
        c->reply = nullptr;
        return;
      }
      gchar* b64 = mapped ? g_base64_encode(mapped->data, mapped->size)
                          : g_base64_encode(answer.raw.data(), answer.raw.size());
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

// A text property of the message in UTF-8, as the engine writes it (empty when the property is not
// a text), or none when it is longer than `limit` bytes: the relay never posts such a message, and
// one that arrives anyway is refused before anything parses it.
using Text = std::shared_ptr<GBytes>;
std::optional<Text> text_property(JSCValue* object, const char* name, std::size_t limit = k_max_body) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  GBytes* bytes = v && jsc_value_is_string(v) ? jsc_value_to_string_as_bytes(v) : nullptr;
  if (v) g_object_unref(v);
  Text text(bytes ? bytes : g_bytes_new(nullptr, 0), g_bytes_unref);
  if (g_bytes_get_size(text.get()) > limit) return std::nullopt;
  return text;
}

std::string_view view_of(const Text& text) {
  gsize size = 0;
  const void* data = g_bytes_get_data(text.get(), &size);
  return {static_cast<const char*>(data), size};
}

std::optional<std::string> string_property(JSCValue* object, const char* name, std::size_t limit = k_max_body) {
  auto text = text_property(object, name, limit);
  if (!text) return std::nullopt;
  return std::string(view_of(*text));
}

Body json_body(const Text& text) {
  std::string_view json = view_of(text);
  const auto* data = reinterpret_cast<const std::uint8_t*>(json.data());
  return body_from_wire(true, Bytes(data, data + json.size()));
}

// Which view sent a message: the engine gives a pop-up that the page opens its opener's content
// manager (scripts, relay and channel included), and the channel's messages name no view. So the
// program hands a token of this run to the relay of the main view's own document, through that view
// alone; a message counts as the main view's only when it carries the token.
std::string& view_token() {
  static std::string token = make_invoke_key();
  return token;
}

gboolean on_channel_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer) {
  auto c = std::make_shared<ChannelPending>();
  c->reply = webkit_script_message_reply_ref(reply);
  c->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  bool object = jsc_value_is_object(message);
  constexpr std::size_t small = 4096;  // command, origin and key are short
  auto command = object ? string_property(message, "c", small) : std::nullopt;
  // Only the relay in the bridge's own world can post here, and it names the sending document's
  // security origin; the relay runs in the main frame alone, and the channel is the main view's.
  auto origin = object ? string_property(message, "o", small) : std::nullopt;
  auto key = object ? string_property(message, "k", small) : std::nullopt;
  auto token = object ? string_property(message, "t", small) : std::nullopt;
  std::string label = token && same_secret(*token, view_token()) ? view_label(main_view()) : std::string();
  if (!command || !origin || !key || origin->empty() || !may_call(*command, *origin, key->c_str(), label)) {
    channel_answer(c, refused(command ? *command : std::string()));
    return TRUE;
  }
  auto body = text_property(message, "b");
  auto given_headers = string_property(message, "h");
  if (!body || !given_headers) {
    channel_answer(c, Answer{Answer::Kind::error, k_body_too_big, {}});
    return TRUE;
  }
  Headers headers;
  Json given = Json::parse(*given_headers, nullptr, false);
  if (given.is_object())
    for (auto& [name, value] : given.items())
      if (value.is_string()) headers.push_back({name, value.get<std::string>()});
  auto request_for = [c, command = std::move(*command), headers = std::move(headers)](Body&& json) mutable {
    return make_request(std::move(command), std::move(json), std::move(headers),
                        [c](Answer&& answer) { channel_answer(c, std::move(answer)); });
  };
  if (view_of(*body).size() <= k_parse_here) {
    handle_request(request_for(json_body(*body)));
    return TRUE;
  }
  // A larger body is taken out of the engine's text and parsed on a worker, in turn with the other
  // large bodies.
  large_body_elsewhere([text = std::move(*body), request_for]() mutable {
    auto parsed = std::make_shared<Body>(json_body(text));
    text.reset();
    return std::function<void()>(
        [parsed, request_for]() mutable { handle_parsed_request(request_for(std::move(*parsed))); });
  });
  return TRUE;
}

}  // namespace

void install_page_bridge(WebKitUserContentManager* manager) {
  const WindowHooks& hooks = bridge_hooks();
  std::string script = hooks.bridge_script(bridge_key());
  // The bridge's own bounds and its text for a request beyond them, as in the relay below.
  replace_first(script, "__QUARN_MAX_MESSAGE__", std::to_string(k_max_body));
  replace_first(script, "__QUARN_MAX_REQUEST__", std::to_string(k_max_request_text));
  replace_first(script, "__QUARN_TOO_BIG__", Json(k_body_too_big).dump());
  WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, s);
  webkit_user_script_unref(s);
  std::string relay = hooks.relay_script(bridge_key());
  // The bridge's own bound and its text for a message beyond it.
  replace_first(relay, "__QUARN_MAX_MESSAGE__", std::to_string(k_max_body));
  replace_first(relay, "__QUARN_TOO_BIG__", Json(k_body_too_big).dump());
  WebKitUserScript* r = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, k_world,
                                                         nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, r);
  webkit_user_script_unref(r);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quarn", k_world);
  g_signal_connect(manager, "script-message-with-reply-received::quarn", G_CALLBACK(on_channel_message), nullptr);
}

void arm_channel(WebKitWebView* view) {
  // Runs in the relay's world of the view's main frame only: neither the page nor a pop-up sees it.
  std::string script = "window.__quarnViewToken = '" + view_token() + "';";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, k_world, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace quarn::gtk
