// Unicode white space for the reader and the names.
#pragma once
#include <string>
#include <string_view>

#include "shell/utf8.hpp"

namespace quarn::ifc {

bool is_white_space(char32_t c);
// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace quarn::ifc
