// The GTK and WebKitGTK backend as the program's start-up sees it, without any of their headers.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "shell/gtk/main_thread.hpp"
#include "shell/platform.hpp"
#include "shell/window.hpp"

namespace quarn::gtk {

// Opens the display; false when there is none. `app_id` becomes the program name and the window
// class, which desktops match against the desktop entry of that name.
bool init(int& argc, char**& argv, const std::string& app_id);

// The platform interface on a Linux desktop: XDG folders, GIO's default handlers and the file
// manager's D-Bus interface.
std::unique_ptr<Platform> make_platform();

// The window backend that setup_app builds the window "main" through.
WindowService make_window_service();

// The icon of every window that sets none; an empty or unreadable image leaves the default.
void set_default_icon(std::span<const std::uint8_t> png);

// Runs the loop until the last window has closed, or until SIGTERM, SIGINT or SIGHUP asks the
// program to end, which ends the loop the same way. `ending` runs at the first sign of the end: the
// main window's close request, before the window goes, and such a signal, before the loop ends; it
// may run more than once. Every window is off the screen when it returns, and from then on a further
// such signal ends the process at once.
void run_loop(std::function<void()> ending);

}  // namespace quarn::gtk
