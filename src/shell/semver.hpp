// Semantic versions (major.minor.patch[-pre][+build]) with the standard precedence.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated identifiers, empty when none
  std::string build;  // ignored by comparisons
};

std::optional<SemVer> parse_semver(std::string_view text);
std::string to_string(const SemVer& v);
// Precedence: negative, zero or positive like strcmp; build metadata plays no part.
int compare(const SemVer& a, const SemVer& b);

}  // namespace quarn
