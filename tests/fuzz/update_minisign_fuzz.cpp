// Arbitrary key files, signature files and packages through the minisign readers and the
// package check: no crash, and nothing the check did not sign with the real key ever passes.
// The input is split at the first two NUL bytes: signature (Base64 of its file), package, and a
// key file that is parsed on its own.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/install.hpp"
#include "update/minisign.hpp"

namespace {

// The configuration's key: its secret key is not in this repository, so no input carries a valid
// signature by it.
constexpr const char* k_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0REMUE3Q0RFREI1NzRGRgpSV1QvZExYdHphZlJmVk85RXl2NlFn"
    "eGMrbVhsZi8xdHM1eXI3TUVjdjhVUi9jc2VhRW1OVjVxQwo=";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t a = in.find('\0');
  std::string_view sig = in.substr(0, a);
  std::string_view rest = a == std::string_view::npos ? std::string_view() : in.substr(a + 1);
  std::size_t b = rest.find('\0');
  std::string_view package = rest.substr(0, b);
  std::string_view key_file = b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);

  quarn::parse_minisign_key(key_file);
  auto parsed = quarn::parse_minisign_signature(sig);
  if (parsed.value.has_value() != parsed.error.empty()) std::abort();
  auto decoded = quarn::decode_minisign_signature(sig);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  if (quarn::verify_package(k_key, sig, bytes, "1.6.0").empty()) std::abort();
  if (parsed.value && quarn::verify_minisign(*quarn::decode_minisign_key(k_key).value, *parsed.value, bytes).empty())
    std::abort();
  return 0;
}
