/*
 * Parses version text into a SemVer, writes it back and ranks two of them. Parsing cuts the text
 * from the right, first build, then pre-release, and checks each piece before the three numbers
 * are read. Comparison relies on those checks: it takes numeric identifiers to have no leading
 * zeros, so a SemVer filled in by hand must keep to the same rules.
 */
#include "shell/semver.hpp"

#include <charconv>
#include <vector>

namespace quarn {

static bool parse_number(std::string_view s, std::uint64_t& out) {
  // "0" passes but "01" does not.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A value beyond 64 bits sets ec, and trailing characters, as in "1x", leave p short of the end.
  return ec == std::errc() && p == s.data() + s.size();
}

// With numeric_rule set, "rc.01" is refused while "rc.0" and "rc.01a" pass. Empty identifiers, as
// in "a..b" or "a.", are refused either way.
static bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus is looked for first because build text may hold dashes: in "1.0.0+a-b" the dash
  // belongs to the build, not to a pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    // A bare trailing "+" fails here, so in a parsed version an empty build means there was none;
    // the same goes for pre.
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

std::string to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) s += "-" + v.pre;
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}

// The pieces are views into the caller's string, which must outlive them.
static std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version with a pre-release ranks below the same version without one.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  auto xa = split_dots(a.pre), xb = split_dots(b.pre);
  auto numeric = [](std::string_view id) {
    return id.find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (std::size_t i = 0; i < xa.size() && i < xb.size(); ++i) {
    bool da = numeric(xa[i]), db = numeric(xb[i]);
    if (da && db) {
      // Numbers of any length without leading zeros: the longer is the greater, else digit by digit.
      if (int c = cmp(xa[i].size(), xb[i].size())) return c;
      // At equal length, text order is number order; the length check before it puts 9 below 10.
      if (int c = xa[i].compare(xb[i])) return c < 0 ? -1 : 1;
    } else if (da != db) {
      return da ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = xa[i].compare(xb[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: "rc.1" is below "rc.1.1".
  return cmp(xa.size(), xb.size());
}

}  // namespace quarn
