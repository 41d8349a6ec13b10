/*
 * Finds the window service by scanning the application's records for its type, and asks it for the
 * main window.
 */
#include "shell/window.hpp"

#include <typeindex>

#include "shell/app.hpp"

namespace quarn {

const WindowService* window_service(const App& app) {
  for (const auto& [type, ptr] : app.records.items)
    if (type == std::type_index(typeid(WindowService))) return static_cast<const WindowService*>(ptr.get());
  return nullptr;
}

std::optional<WindowHandle> main_window(App& app) {
  const WindowService* service = window_service(app);
  // Calling an empty std::function would throw.
  if (!service || !service->find_main) return std::nullopt;
  return service->find_main();
}

}  // namespace quarn
