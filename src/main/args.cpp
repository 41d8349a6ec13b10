/*
 * Finds and decodes single JSON arguments and words their failures. A lookup can end three ways: a
 * value, null with `failed` false for an absent key, or null with `failed` true for a raw body, so
 * callers must test `failed` before they treat null as absent.
 */
#include "main/args.hpp"

#include "shell/json_value.hpp"

namespace quarn {

namespace {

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

// Returns false so that a caller can set the error and fail in one statement; for `quarn_read`
// without `at` the cause reads "command quarn_read missing required key at".
bool missing_arg(const Request& req, const char* key, std::string& error) {
  error = args_error(req, key, "command " + req.command + " missing required key " + key);
  return false;
}

bool arg_value(const Request& req, const char* key, const Json& v, std::uint64_t& out, std::string& error) {
  std::string cause;
  if (json_u64(v, out, cause)) return true;
  error = args_error(req, key, cause);
  return false;
}

bool arg_value(const Request& req, const char* key, const Json& v, std::string& out, std::string& error) {
  std::string cause;
  if (json_text(v, out, cause)) return true;
  error = args_error(req, key, cause);
  return false;
}

}  // namespace quarn
