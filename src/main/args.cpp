#include "main/args.hpp"

#include "shell/json_value.hpp"

namespace quarn {

namespace {

std::string args_error(const Request& req, const char* key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + req.command + "`: " + cause;
}

// Finds the key; sets error for a raw body. Returns null pointer when absent.
const Json* lookup(const Request& req, const char* key, std::string& error, bool& failed) {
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

bool missing(const Request& req, const char* key, std::string& error) {
  error = args_error(req, key, "command " + req.command + " missing required key " + key);
  return false;
}

bool to_u64(const Request& req, const char* key, const Json& v, std::uint64_t& out, std::string& error) {
  std::string cause;
  if (json_u64(v, out, cause)) return true;
  error = args_error(req, key, cause);
  return false;
}

bool to_text(const Request& req, const char* key, const Json& v, std::string& out, std::string& error) {
  std::string cause;
  if (json_text(v, out, cause)) return true;
  error = args_error(req, key, cause);
  return false;
}

}  // namespace

bool arg_text(const Request& req, const char* key, std::string& out, std::string& error) {
  bool failed;
  const Json* v = lookup(req, key, error, failed);
  if (failed) return false;
  if (!v) return missing(req, key, error);
  return to_text(req, key, *v, out, error);
}

bool arg_u64(const Request& req, const char* key, std::uint64_t& out, std::string& error) {
  bool failed;
  const Json* v = lookup(req, key, error, failed);
  if (failed) return false;
  if (!v) return missing(req, key, error);
  return to_u64(req, key, *v, out, error);
}

bool arg_opt_u64(const Request& req, const char* key, std::optional<std::uint64_t>& out, std::string& error) {
  bool failed;
  const Json* v = lookup(req, key, error, failed);
  if (failed) return false;
  out.reset();
  if (!v || v->is_null()) return true;
  std::uint64_t n;
  if (!to_u64(req, key, *v, n, error)) return false;
  out = n;
  return true;
}

bool arg_opt_text(const Request& req, const char* key, std::optional<std::string>& out, std::string& error) {
  bool failed;
  const Json* v = lookup(req, key, error, failed);
  if (failed) return false;
  out.reset();
  if (!v || v->is_null()) return true;
  std::string s;
  if (!to_text(req, key, *v, s, error)) return false;
  out = std::move(s);
  return true;
}

}  // namespace quarn
