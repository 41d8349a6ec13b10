// Decoding of a command's JSON arguments, with the exact error texts the page receives.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "shell/request.hpp"

namespace quarn {

// The building blocks of `arg`: where the key's value lies in the body (none when it is absent;
// `failed` with `error` set for a raw body), the error for a missing key, and the value's decoding
// as a text or an unsigned number. A JSON body that is not an object counts as an object without keys.
const Json* find_arg(const Request& req, const char* key, std::string& error, bool& failed);
bool missing_arg(const Request& req, const char* key, std::string& error);
bool arg_value(const Request& req, const char* key, const Json& value, std::string& out, std::string& error);
bool arg_value(const Request& req, const char* key, const Json& value, std::uint64_t& out, std::string& error);

// A required argument: false with `error` set to the argument error text when it cannot be decoded.
template <class T>
bool arg(const Request& req, const char* key, T& out, std::string& error) {
  bool failed = false;
  const Json* v = find_arg(req, key, error, failed);
  if (failed) return false;
  if (!v) return missing_arg(req, key, error);
  return arg_value(req, key, *v, out, error);
}

// An optional argument: absent and null both give none.
template <class T>
bool arg(const Request& req, const char* key, std::optional<T>& out, std::string& error) {
  bool failed = false;
  const Json* v = find_arg(req, key, error, failed);
  if (failed) return false;
  out.reset();
  if (!v || v->is_null()) return true;
  T value{};
  if (!arg_value(req, key, *v, value, error)) return false;
  out = std::move(value);
  return true;
}

// Decodes the arguments named by `keys`, of types `T...`, in that order. The first that cannot be
// decoded is answered with its error and `run` is not called; otherwise `run` gets them all.
template <class... T, class Run>
void with_args(Request& req, const std::array<const char*, sizeof...(T)>& keys, Run&& run) {
  std::tuple<T...> values;
  std::string error;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (arg(req, keys[I], std::get<I>(values), error) && ...);
  }(std::index_sequence_for<T...>{});
  if (!ok) return answer_error(req, std::move(error));
  std::apply([&](T&... v) { run(v...); }, values);
}

}  // namespace quarn
