#include "config/scripts.hpp"

#include <cstddef>
#include <cstdint>

namespace quarn::embedded {
extern const std::uint8_t splash_js[];
extern const std::size_t splash_js_size;
extern const std::uint8_t bridge_js[];
extern const std::size_t bridge_js_size;
extern const std::uint8_t relay_js[];
extern const std::size_t relay_js_size;
}  // namespace quarn::embedded

namespace quarn {

static std::string_view view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string_view splash_script() { return view(embedded::splash_js, embedded::splash_js_size); }

static std::string with_key(std::string_view script, std::string_view invoke_key) {
  std::string s(script);
  constexpr std::string_view slot = "__QUARN_INVOKE_KEY__";
  if (auto at = s.find(slot); at != std::string::npos) s.replace(at, slot.size(), invoke_key);
  return s;
}

std::string bridge_script(std::string_view invoke_key) {
  return with_key(view(embedded::bridge_js, embedded::bridge_js_size), invoke_key);
}

std::string relay_script(std::string_view invoke_key) {
  return with_key(view(embedded::relay_js, embedded::relay_js_size), invoke_key);
}

}  // namespace quarn
