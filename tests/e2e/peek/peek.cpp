// For the end-to-end tests only: loaded beside the bridge's own extension, it hands the page that
// extension's entry under another name, __quarnNativeSeen, after the extension has put it in place
// and before the bridge script takes it away. The page can then call the entry with requests the
// bridge script never makes, and a case sees what the extension itself refuses before sending.
#include <webkit2/webkit-web-extension.h>

namespace {

void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!js) return;
  JSCValue* entry = jsc_context_get_value(js, "__quarnNative");
  if (entry && jsc_value_is_function(entry)) jsc_context_set_value(js, "__quarnNativeSeen", entry);
  if (entry) g_object_unref(entry);
  g_object_unref(js);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               const GVariant*) {
  // After every handler connected the usual way, the bridge's extension's among them.
  g_signal_connect_after(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_cleared),
                         nullptr);
}
