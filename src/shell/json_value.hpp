// Typed reads of JSON values with the JSON reader's own mismatch texts, as the page and the
// manifest reader report them: "invalid type: {}, expected {}" and "invalid value: {}, expected {}".
#pragma once
#include <cstdint>
#include <string>

#include "shell/request.hpp"

namespace quarn {

// How a value is named in a mismatch text: null, boolean `true`, integer `5`, string "x", map, ...
std::string describe_json(const Json& v);

// Each answers true and sets `out`, or answers false and sets `cause` to the mismatch text.
bool json_text(const Json& v, std::string& out, std::string& cause);
bool json_u64(const Json& v, std::uint64_t& out, std::string& cause);

}  // namespace quarn
