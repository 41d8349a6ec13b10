/*
 * Looks up the updater's service in the app's record store and falls back to one static default
 * shared by all callers.
 */
#include "update/service.hpp"

#include <cstdio>
#include <cstdlib>
#include <typeindex>

#include "shell/app.hpp"
#include "shell/detached.hpp"

namespace quarn {

const UpdService& upd_service(const App& app) {
  for (const auto& [type, ptr] : app.records.items)
    if (type == std::type_index(typeid(UpdService))) return *static_cast<const UpdService*>(ptr.get());
  static const UpdService own{
      {},
      [](const std::filesystem::path& exe, const std::vector<std::string>& args) { return start_detached(exe, args); },
      [] {
        // _Exit need not flush open streams, so buffered output is written first.
        std::fflush(nullptr);
        std::_Exit(0);
      },
  };
  return own;
}

}  // namespace quarn
