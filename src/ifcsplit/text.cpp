/*
 * Classifies code points as white space through ICU.
 */
#include "ifcsplit/text.hpp"

#include <unicode/uchar.h>

namespace quarn::ifc {

// Includes no-break spaces such as U+00A0, unlike u_isWhitespace.
bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

}  // namespace quarn::ifc
