#include "main/args.hpp"

#include <charconv>
#include <cstdio>

namespace quarn {

namespace {

// How a JSON value is named in a mismatch text.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: {
      char buf[512];
      double d = v.get<double>();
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

std::string args_error(const Request& req, const char* key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + req.command + "`: " + cause;
}

}  // namespace

const Json* find_arg(const Request& req, const char* key, std::string& error, bool& failed) {
  failed = false;
  if (req.body.is_raw) {
    failed = true;
    error = args_error(req, key,
                       "command " + req.command + " expected a value for key " + key +
                           " but the IPC call used a bytes payload");
    return nullptr;
  }
  if (!req.body.json.is_object()) return nullptr;
  auto it = req.body.json.find(key);
  return it == req.body.json.end() ? nullptr : &*it;
}

bool missing_arg(const Request& req, const char* key, std::string& error) {
  error = args_error(req, key, "command " + req.command + " missing required key " + key);
  return false;
}

bool arg_value(const Request& req, const char* key, const Json& v, std::uint64_t& out, std::string& error) {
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
    error = args_error(req, key, "invalid value: " + describe(v) + ", expected u64");
    return false;
  }
  error = args_error(req, key, "invalid type: " + describe(v) + ", expected u64");
  return false;
}

bool arg_value(const Request& req, const char* key, const Json& v, std::string& out, std::string& error) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  error = args_error(req, key, "invalid type: " + describe(v) + ", expected a string");
  return false;
}

}  // namespace quarn
