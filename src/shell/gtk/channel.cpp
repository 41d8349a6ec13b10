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

// The number of UTF-16 units of a script text, read without converting it.
double text_length(JSCValue* text) {
  JSCValue* length = jsc_value_object_get_property(text, "length");
  double n = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  if (length) g_object_unref(length);
  return n;
}

// A text property of the message in UTF-8, as the engine writes it (empty when the property is not
// a text), or none when it is longer than `limit` bytes: the relay never posts such a message, and
// one that arrives anyway is refused before anything converts or parses it. Every unit of the text
// takes at least a byte in UTF-8, so a text of more units than `limit` is refused unconverted.
using Text = std::shared_ptr<GBytes>;
std::optional<Text> text_property(JSCValue* object, const char* name, std::size_t limit) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  const bool is_text = v && jsc_value_is_string(v);
  if (is_text && text_length(v) > static_cast<double>(limit)) {
    g_object_unref(v);
    return std::nullopt;
  }
  GBytes* bytes = is_text ? jsc_value_to_string_as_bytes(v) : nullptr;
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

std::optional<std::string> string_property(JSCValue* object, const char* name, std::size_t limit) {
  auto text = text_property(object, name, limit);
  if (!text) return std::nullopt;
  return std::string(view_of(*text));
}

// The headers the relay sends as one JSON object of texts. Its names are looked up in an index, so a
// text of many thousands of short names costs no more than its size.
Headers channel_headers(const std::string& text) {
  Headers headers;
  nlohmann::json given = nlohmann::json::parse(text, nullptr, false);
  if (given.is_object())
    for (auto& [name, value] : given.items())
      if (value.is_string()) headers.push_back({name, value.get<std::string>()});
  return headers;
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
  // The headers are a JSON text as short as the other roads' request text, and the body a JSON body:
  // either longer is refused before it is converted or parsed.
  auto given_headers = string_property(message, "h", k_max_request_text);
  auto body = given_headers ? text_property(message, "b", k_max_json_body) : std::nullopt;
  if (!body) {
    channel_answer(c, Answer{Answer::Kind::error, k_body_too_big, {}});
    return TRUE;
  }
  handle_request(make_request(std::move(*command), json_body(*body), channel_headers(*given_headers),
                              [c](Answer&& answer) { channel_answer(c, std::move(answer)); }));
  return TRUE;
}

}  // namespace

void install_page_bridge(WebKitUserContentManager* manager) {
  const WindowHooks& hooks = bridge_hooks();
  std::string script = hooks.bridge_script(bridge_key());
  // The bridge's own bounds and its text for a request beyond them, as in the relay below.
  replace_first(script, "__QUARN_MAX_MESSAGE__", std::to_string(k_max_body));
  replace_first(script, "__QUARN_MAX_JSON__", std::to_string(k_max_json_body));
  replace_first(script, "__QUARN_MAX_REQUEST__", std::to_string(k_max_request_text));
  replace_first(script, "__QUARN_TOO_BIG__", Json(k_body_too_big).dump());
  WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, s);
  webkit_user_script_unref(s);
  std::string relay = hooks.relay_script(bridge_key());
  // The bridge's own bounds on a body and on the headers, and its text for a message beyond them.
  replace_first(relay, "__QUARN_MAX_JSON__", std::to_string(k_max_json_body));
  replace_first(relay, "__QUARN_MAX_REQUEST__", std::to_string(k_max_request_text));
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
