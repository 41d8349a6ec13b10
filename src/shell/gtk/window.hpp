// The window "main" on GTK and WebKitGTK, the pop-ups its page may open, and the loop's end.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include <webkit2/webkit2.h>

#include "main/setup.hpp"

namespace quarn::gtk {

// The web view labelled "main", or null once its window is gone.
WebKitWebView* main_view();
// "main" for the main view; pop-ups and anything else bear no such label.
std::string view_label(WebKitWebView* view);

// The window backend that setup_app builds the window "main" through.
WindowService make_window_service();

// The icon of every window that sets none; an empty or unreadable image leaves the default.
void set_default_icon(std::span<const std::uint8_t> png);

// Runs the loop until the last window has closed.
void run_loop();

}  // namespace quarn::gtk
