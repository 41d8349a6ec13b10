/*
 * Converts between bytes and code points with ICU's UTF-8 macros, which answer a negative value
 * for ill-formed input; that value becomes U+FFFD here, or -1 for a caller stepping one sequence
 * at a time. The whole-text repair is a decode followed by an encode.
 */
#include "shell/utf8.hpp"

#include <climits>
#include <cstdint>

#include <unicode/utf8.h>

namespace quarn {

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  const char* s = bytes.data();
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ICU's macros take 32-bit lengths; walk long texts window by window.
    std::size_t window = bytes.size() - i;
    if (window > INT32_MAX / 2) window = INT32_MAX / 2;
    auto len = static_cast<std::int32_t>(window);
    std::int32_t pos = 0;
    while (pos < len) {
      UChar32 c;
      U8_NEXT(s + i, pos, len, c);
      out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    i += static_cast<std::size_t>(pos);
  }
  return out;
}

// i must be below bytes.size(): U8_NEXT reads a byte before it looks at the length.
std::int32_t next_code_point(std::string_view bytes, std::size_t& i) {
  std::size_t window = bytes.size() - i;
  if (window > INT32_MAX / 2) window = INT32_MAX / 2;
  const auto len = static_cast<std::int32_t>(window);
  std::int32_t pos = 0;
  UChar32 c;
  U8_NEXT(bytes.data() + i, pos, len, c);
  i += static_cast<std::size_t>(pos);
  return c < 0 ? -1 : c;
}

std::string encode_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) {
    char buf[4];
    std::int32_t n = 0;
    UBool bad = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), bad);
    // Surrogates and values above 0x10FFFF cannot be encoded; U+FFFD is written from the buffer's
    // start instead, as three bytes.
    if (bad) {
      n = 0;
      U8_APPEND_UNSAFE(buf, n, 0xFFFD);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  bool ascii = true;
  for (unsigned char c : bytes) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  // ASCII is valid UTF-8 already, so both conversions are skipped.
  if (ascii) return std::string(bytes);
  return encode_utf8(decode_utf8_lossy(bytes));
}

}  // namespace quarn
