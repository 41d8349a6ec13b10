// Small text helpers shared by the shell and the subsystems: ASCII letter case, hexadecimal digits,
// white space, percent-decoding.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace quarn {

// The value of a hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte as two lower-case hexadecimal digits.
std::string hex_encode(std::span<const unsigned char> bytes);

// ASCII letters only: every other byte (UTF-8 included) stays as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal when compared without regard to ASCII letter case.
bool ascii_iequals(std::string_view a, std::string_view b);
// `text` ends with `suffix`, without regard to ASCII letter case.
bool ascii_iends_with(std::string_view text, std::string_view suffix);

// Replaces the first `slot` in `text` with `value`; false when there is none.
bool replace_first(std::string& text, std::string_view slot, std::string_view value);

// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// "%" and two hexadecimal digits become that byte; a "%" without two digits after it stays as it is.
// With `plus_is_space` (form encoding) "+" becomes a space. The result is bytes, not checked UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace quarn
