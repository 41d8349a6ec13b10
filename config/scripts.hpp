// The page scripts, embedded at build time.
#pragma once
#include <string>
#include <string_view>

namespace quarn {

// The opening screen, injected unchanged.
std::string_view splash_script();

// The request bridge with the per-run invoke key filled in.
std::string bridge_script(std::string_view invoke_key);

// The bridge's relay to the message channel, run in a script world of its own, with the key.
std::string relay_script(std::string_view invoke_key);

}  // namespace quarn
