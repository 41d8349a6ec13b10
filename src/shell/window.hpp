// The window "main" as the framework builds it: what the application hands over at start-up (the
// settings, and the decisions the backend asks it for) and how other code reaches the window.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/request.hpp"

namespace quarn {

struct App;

// The application's side of every decision the backend makes for a page. The backend calls them
// on the main thread.
struct WindowHooks {
  // Answers every page request that passed the checks, one naming no command included.
  std::function<void(Request&&)> handle_request;
  // Whether `command` may be called from `origin` (none for the program's own local pages) in the
  // window labelled `window_label`, and the text a refused request is answered with.
  std::function<bool(std::string_view command, const std::optional<std::string>& origin,
                     std::string_view window_label)>
      allows;
  std::function<std::string(std::string_view command)> refusal;
  // The origins that may call some command from the window labelled `window_label`.
  std::function<std::vector<std::string>(std::string_view window_label)> granted_origins;
  // The command's own answer to a body of `size` bytes (raw, or JSON text) that is larger than it
  // takes, or none: the bridge refuses such a body before reading it.
  std::function<std::optional<std::string>(std::string_view command, bool raw, std::uint64_t size)> oversized_body;
  // True to let a navigation to the address go on, or to open the pop-up as the web view's own
  // window; `user_gesture` tells whether a click led to it.
  std::function<bool(const std::string& address, bool user_gesture)> allow_navigation;
  std::function<bool(const std::string& address, bool user_gesture)> allow_new_window;
  // Where a download with the proposed name goes (the fallback folder when the system names no
  // Downloads folder); none cancels it.
  std::function<std::optional<std::filesystem::path>(std::string_view proposed_name,
                                                     const std::filesystem::path& fallback_folder)>
      download_destination;
  // The program's own local page at the path, or none.
  std::function<std::optional<std::string>(std::string_view path)> local_page;
  // The bridge script and its relay with the run's invoke key filled in.
  std::function<std::string(std::string_view invoke_key)> bridge_script;
  std::function<std::string(std::string_view invoke_key)> relay_script;
};

// What the backend needs to build the window "main".
struct MainWindowSettings {
  std::string label = "main";
  std::string url;
  std::string title;
  std::string identifier;                  // names the web view's data and cache folders
  int width = 1360, height = 860;          // inner size, logical pixels
  int min_width = 380, min_height = 560;
  std::vector<std::string> page_scripts;   // main frame only, at document start, in this order
  bool file_drop_handling = false;         // files dragged in reach the page as in a browser
  WindowHooks hooks;
};

// The window "main" as other code reaches it. Each operation is carried to the main thread; the
// ones without an answer do not wait for it.
struct WindowHandle {
  std::function<void()> unminimize;
  std::function<void()> show;
  std::function<void()> focus;
  // Gives the focus with the activation token a second start brought, so that a desktop that
  // prevents focus stealing lets the window come forward.
  std::function<void(std::string token)> focus_with_token;
  std::function<void(std::string)> eval_script;
  std::function<std::string()> title;
  std::function<void(std::string)> set_title;
};

// The window backend: builds the window "main" (an error text on failure) and finds it again.
// Registered as a record before the loop starts.
struct WindowService {
  std::function<std::optional<std::string>(App&, const MainWindowSettings&)> build_main;
  std::function<std::optional<WindowHandle>()> find_main;
};

// The registered window service, or none.
const WindowService* window_service(const App& app);

// The window "main", or none when there is no such window (never built, or closed) or no window
// backend is registered.
std::optional<WindowHandle> main_window(App& app);

}  // namespace quarn
