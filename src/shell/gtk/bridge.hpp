// The request bridge between the page and the application's request handler: the web-process
// extension's messages with their bytes in sealed memory files (fast.cpp), a custom URI scheme that
// the page POSTs to when the extension is missing (command as path, invoke key in a header;
// scheme.cpp), and a script message channel as a JSON-only fallback (channel.cpp). Each checks the key
// and the permission set before anything else, and each hands a request on through make_request.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/request.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace quarn {
struct App;
struct WindowHooks;
}  // namespace quarn

namespace quarn::gtk {

inline constexpr const char* k_scheme = "quarn";
inline constexpr const char* k_bridge_host = "ipc";         // quarn://ipc/<command>
inline constexpr const char* k_local_host = "localhost";    // quarn://localhost/<asset>, the local origin
inline constexpr const char* k_key_header = "x-quarn-key";
inline constexpr const char* k_world = "quarn-bridge";  // the script world of the channel's relay
inline constexpr const char* k_kind_header = "x-quarn-kind";
inline constexpr const char* k_length_header = "x-quarn-length";  // the raw body's size, as the page states it

// A fresh random key for this run, as hex text.
std::string make_invoke_key();

// Sets the bridge up for this run: the application, its decisions and the invoke key. Called once,
// before either transport is installed.
void start_bridge(App& app, const WindowHooks& hooks, const std::string& key);

// Registers the scheme on the web context (secure and CORS-enabled, so an https page may fetch it).
void install_scheme(WebKitWebContext* context);

// Adds the bridge script and the fallback channel to the main web view's content manager.
void install_page_bridge(WebKitUserContentManager* manager);
// Lets the channel's relay in the view's current document speak for the window "main". Called for
// the main view at every document it commits; never for a pop-up.
void arm_channel(WebKitWebView* view);

// The fast transport (fast.cpp): points the web context at the bridge's web-process extension when
// one lies beside the program or at its installed place; without it the page uses the custom scheme.
void install_fast_transport(WebKitWebContext* context);
// Lets the extension's messages from the view reach the bridge (the main view and every pop-up: a
// pop-up's are refused).
void attach_fast_transport(WebKitWebView* view);
// Remembers the origin of the document the main view has just committed: an extension's message
// counts only from a document of that origin.
void note_committed(WebKitWebView* view);

// ---- shared by the transports ----------------------------------------------------------------

const WindowHooks& bridge_hooks();
const std::string& bridge_key();
App& bridge_app();

// Whether the invoke key matches and the page at `origin` in the window labelled `window_label` may
// call `command`. The program's own local origin is judged as no origin at all.
// Whether two secrets are equal, compared in time that does not depend on where they differ.
bool same_secret(std::string_view given, std::string_view secret);

bool may_call(std::string_view command, const std::string& origin, const char* key, std::string_view window_label);

// The answer to a request refused by the checks.
Answer refused(std::string_view command);

// A checked page request for the application's handler. Its answer reaches `deliver` on the main
// thread, wherever it is sent from: asynchronous commands answer from runtime workers, and the
// engine objects belong to the main thread.
Request make_request(std::string command, Body body, Headers headers, std::function<void(Answer&&)> deliver);

// The same for a transport that readies what it sends where the answer is given (any thread), and
// sends it on the main thread: `prepare` answers the job that sends it.
Request make_request_prepared(std::string command, Body body, Headers headers,
                              std::function<std::function<void()>(Answer&&)> prepare);

// Hands the request to the application, which answers every request.
void handle_request(Request&& req);

}  // namespace quarn::gtk
