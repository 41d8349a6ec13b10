/*
 * Byte-wise ASCII helpers, plus a white-space trim that reads UTF-8 through ICU. The comparisons
 * build on one another: the suffix test cuts the tail and hands it to the equality test, which
 * folds both sides a byte at a time. The functions keep no state.
 */
#include "shell/text.hpp"

#include <climits>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quarn {

std::string hex_encode(std::span<const unsigned char> bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    // High half first: 0xA7 gives "a7".
    out += k_digits[b >> 4];
    out += k_digits[b & 15];
  }
  return out;
}

bool replace_first(std::string& text, std::string_view slot, std::string_view value) {
  auto at = text.find(slot);
  if (at == std::string::npos) return false;
  text.replace(at, slot.size(), value);
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first, since the subtraction would wrap for a suffix longer than the text.
  return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // "%41" becomes "A", 4 * 16 + 1 = 65. The decoded byte is not scanned again, so "%2541" ends
    // as "%41".
    if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  auto n = static_cast<std::int32_t>(text.size() > INT32_MAX ? INT32_MAX : text.size());
  const char* s = text.data();
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    // A negative code point marks an ill-formed sequence, which ends the trim and stays in the
    // result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  // When the text is all white space, begin has reached n and this loop does not run.
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace quarn
