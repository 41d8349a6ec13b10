// UTF-8 helpers shared by the reader and the names: lossy decoding and Unicode white space. Kept in
// a namespace of their own: other areas have helpers of the same names.
#pragma once
#include <string>
#include <string_view>

namespace quarn::ifc {

// Code points of `bytes`, each ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::u32string decode_utf8_lossy(std::string_view bytes);
// The same, as UTF-8 text.
std::string utf8_lossy(std::string_view bytes);
std::string encode_utf8(std::u32string_view cps);
bool is_white_space(char32_t c);
// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace quarn::ifc
