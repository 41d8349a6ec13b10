/*
 * Exposes the embedded manifest bytes as text without copying them; the length comes from the size
 * symbol, not a terminator.
 */
#include "config/ai_pack.hpp"

#include <cstddef>
#include <cstdint>

namespace quarn::embedded {
extern const std::uint8_t ai_pack_json[];
extern const std::size_t ai_pack_json_size;
}  // namespace quarn::embedded

namespace quarn {

std::string_view ai_pack_manifest() {
  return {reinterpret_cast<const char*>(embedded::ai_pack_json), embedded::ai_pack_json_size};
}

}  // namespace quarn
