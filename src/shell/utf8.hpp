// Lossy UTF-8: text from files and the system that need not be valid, made valid for answers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {

// Code points of `bytes`, each ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
// The same, as UTF-8 text.
std::string utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view cps);

// The code point of the UTF-8 sequence at `i`, moving `i` past it. An ill-formed sequence answers -1
// and moves past its maximal subpart (at least one byte), so each one stands for one U+FFFD.
std::int32_t next_code_point(std::string_view bytes, std::size_t& i);

}  // namespace quarn
