/*
 * Names JSON values for mismatch texts and reads strings and unsigned 64-bit numbers out of them.
 * Both readers check the type before they convert, and call describe_json only to build the cause
 * of a failure. They leave `out` untouched on failure and `cause` untouched on success.
 */
#include "shell/json_value.hpp"

#include <charconv>
#include <cstdio>

namespace quarn {

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: {
      char buf[512];
      double d = v.get<double>();
      // Fixed notation writes no exponent, and the buffer holds even the longest double. 5.0 comes
      // out as "5" and gets ".0" below, so it cannot be mistaken for an integer.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      std::string s = ec == std::errc() ? std::string(buf, end) : std::to_string(d);
      if (s.find('.') == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case Json::value_t::string: {
      std::string out = "string \"";
      for (unsigned char c : v.get_ref<const std::string&>()) {
        switch (c) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            if (c < 0x20 || c == 0x7F) {
              char esc[16];
              std::snprintf(esc, sizeof esc, "\\u{%x}", c);
              out += esc;
            } else {
              out += static_cast<char>(c);
            }
        }
      }
      return out + "\"";
    }
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit";
  }
}

bool json_text(const Json& v, std::string& out, std::string& cause) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  cause = "invalid type: " + describe_json(v) + ", expected a string";
  return false;
}

bool json_u64(const Json& v, std::uint64_t& out, std::string& cause) {
  // Tested first because is_number_integer also holds for unsigned numbers, and one above the
  // int64 range would turn negative in the branch below.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return true;
  }
  if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    if (i >= 0) {
      out = static_cast<std::uint64_t>(i);
      return true;
    }
    // The type fits but the range does not: -3 gives "invalid value: integer `-3`, expected u64",
    // while 3.0 is an "invalid type".
    cause = "invalid value: " + describe_json(v) + ", expected u64";
    return false;
  }
  cause = "invalid type: " + describe_json(v) + ", expected u64";
  return false;
}

}  // namespace quarn
