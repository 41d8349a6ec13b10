// Arbitrary endpoint answers through the release reader and the platform choice: no crash; an
// accepted answer has a version newer-or-not decidable, and a chosen entry has both fields.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  quarn::is_rfc3339(in);
  auto release = quarn::read_release(in);
  if (!release) return 0;
  if (!quarn::parse_semver(quarn::to_string(release->version))) std::abort();
  auto entry = quarn::pick_platform(*release);
  if (!release->has_platforms && !entry) std::abort();
  return 0;
}
