/*
 * Finds a group's name in its instance text and makes a file name from it. `read_group_name`
 * fetches a bounded stretch from the model file, `group_name_from_text` cuts out the third
 * argument, and `quoted_text` and `decode_step_text` turn that into plain UTF-8.
 * `storey_file_name` is a separate step that passes a name through `clean_file_name`. A name that
 * cannot be read comes back empty, which `clean_file_name` still accepts.
 */
#include "ifcsplit/names.hpp"

#include <climits>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include "ifcsplit/text.hpp"
#include "shell/fd.hpp"
#include "shell/text.hpp"

namespace quarn {

using ifc::trim_white_space;
namespace {

// One group of four bytes: four hexadecimal digits, or "+" and three.
bool hex_unit(std::string_view g, char16_t& unit) {
  // The plus sign stands in for a leading zero: "+0E9" gives 0xE9. `g` must hold four bytes.
  std::size_t i = g[0] == '+' ? 1 : 0;
  unsigned v = 0;
  for (; i < 4; ++i) {
    int h = hex_digit_value(g[i]);
    if (h < 0) return false;
    v = v * 16 + static_cast<unsigned>(h);
  }
  unit = static_cast<char16_t>(v);
  return true;
}

// Joins surrogate pairs, so D83D DE00 becomes U+1F600; a surrogate without its partner becomes
// U+FFFD, since UTF-8 cannot encode it.
void append_utf16_lossy(std::u16string_view units, std::string& out) {
  std::u32string cps;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (U16_IS_LEAD(u) && i + 1 < units.size() && U16_IS_TRAIL(units[i + 1])) {
      cps.push_back(static_cast<char32_t>(U16_GET_SUPPLEMENTARY(u, units[i + 1])));
      ++i;
    } else if (U16_IS_SURROGATE(u)) {
      cps.push_back(U'\uFFFD');
    } else {
      cps.push_back(u);
    }
  }
  out += encode_utf8(cps);
}

bool keeps_char(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  return c == U'_' || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

}  // namespace

std::string group_name_from_text(std::string_view instance) {
  std::size_t open = instance.find('(');
  if (open == std::string_view::npos) return {};
  // The delimiters are ASCII, which UTF-8 never uses inside a multi-byte sequence, so the walk runs
  // on bytes and only the third argument is decoded.
  int depth = 0;
  bool in_string = false;
  int arg = 0;
  std::size_t from = std::string_view::npos, to = instance.size();
  for (std::size_t i = open + 1; i < instance.size(); ++i) {
    char c = instance[i];
    if (c == '\'') {
      // A doubled quote inside a string toggles twice, so the walk is still inside afterwards.
      in_string = !in_string;
    } else if (!in_string) {
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) {
          to = i;
          break;
        }
        --depth;
      } else if (c == ',' && depth == 0) {
        // In "#5=T('a',$,'L1',$)" the second comma sets `from` and the third sets `to`, leaving
        // 'L1' with its quotes.
        if (arg == 2) {
          to = i;
          break;
        }
        ++arg;
        if (arg == 2) from = i + 1;
        continue;
      }
    }
  }
  if (from == std::string_view::npos || from > to) return {};
  std::string decoded = utf8_lossy(instance.substr(from, to - from));
  std::string_view t = trim_white_space(decoded);
  if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') return {};
  return decode_step_text(quoted_text(t, t.size()));
}

std::string read_group_name(std::FILE* model_file, const IfcEntity& root) {
  std::size_t n = root.length < k_name_read_limit ? root.length : k_name_read_limit;
  if (!model_file || n == 0) return {};
  // `fseek` takes a long, which has 32 bits on some platforms, so a larger offset would not
  // survive the cast.
  if (root.start > static_cast<std::uint64_t>(LONG_MAX)) return {};
  if (std::fseek(model_file, static_cast<long>(root.start), SEEK_SET) != 0) return {};
  std::string buf(n, '\0');
  int err = 0;
  const std::size_t got = read_full(model_file, buf.data(), n, err);
  // The stream is the caller's, so no end-of-file or error flag may stay set on it.
  std::clearerr(model_file);
  if (got != n) return {};
  return group_name_from_text(buf);
}

std::string_view quoted_text(std::string_view quoted, std::size_t length) {
  // Below 2, `length - 2` would wrap around to a huge count.
  if (length < 2 || length > quoted.size()) return {};
  return quoted.substr(1, length - 2);
}

std::string decode_step_text(std::string_view inside) {
  std::string s;
  s.reserve(inside.size());
  for (std::size_t i = 0; i < inside.size(); ++i) {
    s.push_back(inside[i]);
    if (inside[i] == '\'' && i + 1 < inside.size() && inside[i + 1] == '\'') ++i;
  }
  std::string out;
  std::string_view rest = s;
  for (;;) {
    std::size_t at = rest.find("\\X2\\");
    if (at == std::string_view::npos) {
      out += rest;
      break;
    }
    out += rest.substr(0, at);
    rest.remove_prefix(at + 4);
    std::size_t close = rest.find("\\X0\\");
    std::string_view hex = rest.substr(0, close);
    std::u16string units;
    // Groups that are not hexadecimal are skipped and a tail under four bytes is dropped. Units
    // are gathered before conversion so that a surrogate pair spread over two groups is joined.
    for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) {
      char16_t u;
      if (hex_unit(hex.substr(i, 4), u)) units.push_back(u);
    }
    append_utf16_lossy(units, out);
    if (close == std::string_view::npos) break;
    rest.remove_prefix(close + 4);
  }
  return out;
}

std::string clean_file_name(std::string_view name) {
  std::u32string cps = decode_utf8_lossy(name);
  // Each replaced character leaves its own dash: "1. OG/A" becomes "1--OG-A".
  for (char32_t& c : cps) {
    if (!keeps_char(c)) c = U'-';
  }
  std::size_t b = 0, e = cps.size();
  while (b < e && cps[b] == U'-') ++b;
  while (e > b && cps[e - 1] == U'-') --e;
  std::u32string_view kept(cps.data() + b, e - b);
  // The limit counts code points, so the cut cannot split a UTF-8 sequence.
  if (kept.size() > k_file_name_chars) kept = kept.substr(0, k_file_name_chars);
  if (kept.empty()) return "part";
  return encode_utf8(kept);
}

std::string storey_file_name(std::size_t group, std::string_view name) {
  std::string number = std::to_string(group + 1);
  // Group 0 named "Level 1" gives "01-Level-1.ifc". The number keeps groups with equal names
  // apart.
  if (number.size() < 2) number.insert(0, 1, '0');
  return number + "-" + clean_file_name(name) + ".ifc";
}

}  // namespace quarn
