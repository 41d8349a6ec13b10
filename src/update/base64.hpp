// Standard Base64 (RFC 4648 alphabet, canonical "=" padding required) with the updater's own
// error texts, which reach the page through the update status.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The decoded bytes, or the error text.
struct Base64Result {
  std::vector<std::uint8_t> bytes;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

Base64Result base64_decode(std::string_view text);

}  // namespace quarn
