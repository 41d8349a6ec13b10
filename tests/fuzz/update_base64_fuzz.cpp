// Arbitrary text through the updater's Base64 decoder: no crash; what it accepts re-encodes to the
// same text (it takes only the canonical form), and what it refuses it names with a known text.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = quarn::base64_decode(text);
  if (r.ok()) {
    std::string again(4 * ((r.bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()), r.bytes.data(),
                            static_cast<int>(r.bytes.size()));
    if (std::string_view(again.data(), static_cast<std::size_t>(n)) != text) std::abort();
  } else {
    const std::string& e = r.error;
    if (!e.starts_with("Invalid symbol ") && !e.starts_with("Invalid input length: ") &&
        !e.starts_with("Invalid last symbol ") && e != "Invalid padding")
      std::abort();
  }
  return 0;
}
