#include "ifcsplit/text.hpp"

#include <climits>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quarn::ifc {

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_white_space(std::string_view text) {
  auto n = static_cast<std::int32_t>(text.size() > INT32_MAX ? INT32_MAX : text.size());
  const char* s = text.data();
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace quarn::ifc
