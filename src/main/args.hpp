// Decoding of JSON arguments with the exact error texts the page receives.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "shell/request.hpp"

namespace quarn {

// Each returns false and sets `error` to the argument error text when the argument cannot be
// decoded. A JSON body that is not an object counts as an object without keys.
bool arg_text(const Request& req, const char* key, std::string& out, std::string& error);
bool arg_u64(const Request& req, const char* key, std::uint64_t& out, std::string& error);
bool arg_opt_u64(const Request& req, const char* key, std::optional<std::uint64_t>& out, std::string& error);
bool arg_opt_text(const Request& req, const char* key, std::optional<std::string>& out, std::string& error);

}  // namespace quarn
