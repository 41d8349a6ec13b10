// The program's own local pages, stored compressed in the context.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "config/context.hpp"

namespace quarn {

// The stub page decompressed; empty when the path is not an asset.
std::optional<std::string> serve_asset(const Context& ctx, std::string_view path);

}  // namespace quarn
