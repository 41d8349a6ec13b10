/*
 * Turns the embedded script bytes into text for use in pages. The splash script is returned as a
 * view of the embedded array, while the bridge and relay scripts are fresh strings, since their
 * placeholders are filled per call.
 */
#include "config/scripts.hpp"

#include <cstddef>
#include <cstdint>

#include "shell/request.hpp"
#include "shell/text.hpp"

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

// The key goes in as it stands, without quoting or escaping, so it must already fit the script
// text around its placeholder.
static std::string with_key(std::string_view script, std::string_view invoke_key) {
  std::string s(script);
  replace_first(s, "__QUARN_INVOKE_KEY__", invoke_key);
  return s;
}

std::string bridge_script(std::string_view invoke_key) {
  return with_key(view(embedded::bridge_js, embedded::bridge_js_size), invoke_key);
}

std::string relay_script(std::string_view invoke_key, const std::vector<std::string>& origins,
                         std::string_view refusal) {
  std::string s = with_key(view(embedded::relay_js, embedded::relay_js_size), invoke_key);
  // Filled in as JSON, which is script text that says exactly the value given.
  replace_first(s, "__QUARN_ORIGINS__", Json(origins).dump());
  // Dumping adds the quotes and escapes: a refusal of say "no" becomes "say \"no\"", so the
  // placeholder supplies a complete string literal.
  replace_first(s, "__QUARN_REFUSAL__", Json(std::string(refusal)).dump());
  return s;
}

}  // namespace quarn
