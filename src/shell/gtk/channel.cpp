// The bridge's script message channel, the JSON-only fallback: the relay in the bridge's own script
// world posts {c: command, b: body, h: headers, o: origin, k: key} and receives the answer as text.
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/gtk/bridge.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/window.hpp"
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
  if (origin.empty() || !may_call(command, origin, key.c_str(), view_label(view))) {
    channel_answer(c, refused(command));
    return TRUE;
  }
  std::string body = string_property(message, "b");
  Headers headers;
  Json given = Json::parse(string_property(message, "h"), nullptr, false);
  if (given.is_object())
    for (auto& [name, value] : given.items())
      if (value.is_string()) headers.push_back({name, value.get<std::string>()});
  handle_request(make_request(command, body_from_wire(true, Bytes(body.begin(), body.end())), std::move(headers),
                              [c](Answer&& answer) { channel_answer(c, std::move(answer)); }));
  return TRUE;
}

}  // namespace

void install_page_bridge(WebKitUserContentManager* manager) {
  const WindowHooks& hooks = bridge_hooks();
  std::string script = hooks.bridge_script(bridge_key());
  WebKitUserScript* s = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, s);
  webkit_user_script_unref(s);
  std::string relay = hooks.relay_script(bridge_key());
  WebKitUserScript* r = webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, k_world,
                                                         nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, r);
  webkit_user_script_unref(r);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "quarn", k_world);
  g_signal_connect(manager, "script-message-with-reply-received::quarn", G_CALLBACK(on_channel_message), nullptr);
}

}  // namespace quarn::gtk
