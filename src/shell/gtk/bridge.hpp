// The request bridge between the page and dispatch_command: a custom URI scheme that the page POSTs
// to (command as path, invoke key in a header), and a script message channel as a JSON-only
// fallback. Both check the key and the permission set before anything else.
#pragma once
#include <cstddef>
#include <string>

#include <webkit2/webkit2.h>

namespace quarn {
struct App;
}

namespace quarn::gtk {

inline constexpr const char* k_scheme = "quarn";
inline constexpr const char* k_bridge_host = "ipc";         // quarn://ipc/<command>
inline constexpr const char* k_local_host = "localhost";    // quarn://localhost/<asset>, the local origin
inline constexpr const char* k_key_header = "x-quarn-key";
inline constexpr const char* k_world = "quarn-bridge";  // the script world of the channel's relay
inline constexpr const char* k_kind_header = "x-quarn-kind";
inline constexpr const char* k_length_header = "x-quarn-length";  // the raw body's size, as the page states it
// Bodies beyond this are refused before they are buffered; the commands' own limits lie below it.
inline constexpr std::size_t k_max_body = 80u << 20;
inline constexpr const char* k_body_too_big = "piece too big";

// A fresh random key for this run, as hex text.
std::string make_invoke_key();

// Registers the scheme on the web context (secure and CORS-enabled, so an https page may fetch it).
void install_scheme(App& app, WebKitWebContext* context, const std::string& key);

// Adds the bridge script and the fallback channel to the main web view's content manager.
void install_page_bridge(WebKitUserContentManager* manager, const std::string& key);

}  // namespace quarn::gtk
