// Unicode white space for the reader and the names.
#pragma once
#include <string>
#include <string_view>

#include "shell/text.hpp"
#include "shell/utf8.hpp"

namespace quarn::ifc {

bool is_white_space(char32_t c);
using quarn::trim_white_space;

}  // namespace quarn::ifc
