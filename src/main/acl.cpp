/*
 * Decides whether a page may call a command by comparing its origin and window with the grants
 * stored for that command. One grant must match in scheme, host, port and window at once, so a
 * missing origin, an unknown command or a malformed address all end in false. The origin listing
 * reads the same grants from the window's side.
 */
#include "main/acl.hpp"

#include <algorithm>

namespace quarn {

// Splits "scheme://host[:port][/…]" into its parts; false when it is not of that form.
static bool split_origin(std::string_view url, std::string_view& scheme, std::string_view& host,
                         std::string_view& port) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  auto colon = authority.rfind(':');
  // The last colon starts the port, unless a bracket marks an IPv6 literal, whose own colons could
  // be mistaken for it.
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  } else {
    host = authority;
    port = {};
  }
  return !host.empty();
}

bool acl_allows(const Acl& acl, std::string_view command, const std::optional<std::string>& origin,
                std::string_view window_label) {
  if (!origin) return false;  // a local page matches no grant
  auto entry = acl.authority.find(std::string(command));
  if (entry == acl.authority.end()) return false;
  std::string_view scheme, host, port;
  if (!split_origin(*origin, scheme, host, port)) return false;
  for (const auto& g : entry->second) {
    // The default port only: an explicit port other than https's own never matches.
    bool default_port = port.empty() || port == "443";
    if (scheme == g.remote.scheme && host == g.remote.host && default_port && window_label == g.window) return true;
  }
  return false;
}

std::string acl_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::vector<std::string> acl_origins(const Acl& acl, std::string_view window_label) {
  std::vector<std::string> out;
  for (const auto& [command, grants] : acl.authority)
    for (const auto& g : grants) {
      // One origin can be granted for several commands, hence the search before adding.
      std::string origin = g.remote.scheme + "://" + g.remote.host;
      if (g.window == window_label && std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(origin);
    }
  return out;
}

}  // namespace quarn
