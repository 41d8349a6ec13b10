// Editions, the set-up step that opens the window "main", and the way other code reaches it.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

struct App;

enum class EditionKind { document, main, review, materials, generic };

struct Edition {
  EditionKind kind;
  std::vector<std::string_view> product_names;  // empty for the generic edition
  std::string_view start_path;
  std::string_view title;
  std::string_view marker_template;  // "{}" stands for the version
  std::optional<std::string_view> identifier;
};

extern const std::array<Edition, 5> k_editions;  // document, main, review, materials, generic

// Byte-for-byte match of the whole name; anything else, or no name, is the generic edition.
const Edition& choose_edition(const std::optional<std::string>& product_name);
std::string marker_script(const Edition& edition, std::string_view version);
std::string start_page(std::string_view maker_host, const Edition& edition);

// What the backend needs to build the window "main".
struct MainWindowSettings {
  std::string label = "main";
  std::string url;
  std::string title;
  int width = 1360, height = 860;          // inner size, logical pixels
  int min_width = 380, min_height = 560;
  std::vector<std::string> page_scripts;   // main frame only, at document start, in this order
  bool file_drop_handling = false;         // files dragged in reach the page as in a browser
};

// The window "main" as other code reaches it. Each operation is carried to the main thread; the
// ones without an answer do not wait for it.
struct WindowHandle {
  std::function<void()> unminimize;
  std::function<void()> show;
  std::function<void()> focus;
  std::function<void(std::string)> eval_script;
  std::function<std::string()> title;
  std::function<void(std::string)> set_title;
};

// The window backend: builds the window "main" (an error text on failure) and finds it again.
// Registered as a record by the backend before the loop starts.
struct WindowService {
  std::function<std::optional<std::string>(App&, const MainWindowSettings&)> build_main;
  std::function<std::optional<WindowHandle>()> find_main;
};

// Runs once on the loop's first turn: chooses the edition and builds the window "main". An error
// text when the window cannot be built.
std::optional<std::string> setup_app(App& app);

// The window "main", or none when there is no such window (never built, or closed).
std::optional<WindowHandle> main_window(App& app);

}  // namespace quarn
