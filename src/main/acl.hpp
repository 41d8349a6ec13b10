// The permission check: which pages may call which commands, from the grants the context holds.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/context.hpp"

namespace quarn {

// The origin a request came from: a remote page's address (scheme://host[:port]…), or none for a
// page on the program's own local origin.
bool acl_allows(const Acl& acl, std::string_view command, const std::optional<std::string>& origin,
                std::string_view window_label);
std::string acl_refusal(std::string_view command);  // "Command {} not allowed by ACL"
// Every origin ("scheme://host") that a grant gives to pages in the window labelled `window_label`,
// once each, in grant order.
std::vector<std::string> acl_origins(const Acl& acl, std::string_view window_label);

}  // namespace quarn
