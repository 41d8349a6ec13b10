// Arbitrary version texts: no crash; an accepted version prints back as the same text, and the
// order is reflexive, antisymmetric and ignores build metadata.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\n');
  std::string_view left = in.substr(0, cut);
  std::string_view right = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  auto a = quarn::parse_semver(left);
  auto b = quarn::parse_semver(right);
  if (a) {
    if (quarn::to_string(*a) != left) std::abort();
    if (quarn::compare(*a, *a) != 0) std::abort();
    quarn::SemVer plain = *a;
    plain.build.clear();
    if (quarn::compare(plain, *a) != 0) std::abort();
  }
  if (a && b && quarn::compare(*a, *b) != -quarn::compare(*b, *a)) std::abort();
  return 0;
}
