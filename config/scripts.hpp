// The page scripts, embedded at build time.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// The opening screen, injected unchanged.
std::string_view splash_script();

// The request bridge with the per-run invoke key filled in.
std::string bridge_script(std::string_view invoke_key);

// The bridge's relay to the message channel, run in a script world of its own, with the key, the
// origins that may call and the refusal text ("{}" standing for the command). The bridge itself
// fills in its bounds on a JSON body and on the headers and the text for one beyond them
// (__QUARN_MAX_JSON__, __QUARN_MAX_REQUEST__, __QUARN_TOO_BIG__).
std::string relay_script(std::string_view invoke_key, const std::vector<std::string>& origins,
                         std::string_view refusal);

}  // namespace quarn
