// The platform interface on a Linux desktop: XDG folders, GIO's default handlers and the file
// manager's D-Bus interface.
#pragma once
#include <memory>

#include "shell/platform.hpp"

namespace quarn::gtk {

std::unique_ptr<Platform> make_platform();

}  // namespace quarn::gtk
