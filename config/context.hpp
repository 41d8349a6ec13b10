// The application context: everything that configures the program, fixed at build time.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/request.hpp"
#include "shell/semver.hpp"

namespace quarn {

struct SecuritySettings {
  std::optional<std::string> csp;        // none
  bool freeze_prototype = false;
  bool global_api = false;               // no global API object in pages
  bool asset_protocol = false;
  bool isolation = false;                // direct pattern
};

struct Config {
  std::optional<std::string> product_name;
  std::string executable_name;
  SemVer version;
  std::string identifier;
  std::string maker_host;
  SecuritySettings security;
  Json updater;  // {"endpoints":[…],"pubkey":…,"windows":{"installMode":"passive"}}
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Manifest {
  std::optional<std::string> default_set;
  std::vector<Permission> permissions;
};

// A remote URL pattern "https://host/*": scheme, exact host, default port, any path.
struct UrlPattern {
  std::string scheme;
  std::string host;
};

struct Grant {
  UrlPattern remote;
  std::string window;  // a window label pattern without wildcards
};

struct Acl {
  std::map<std::string, Manifest> manifests;             // ordered by name
  std::map<std::string, std::vector<Grant>> authority;   // command -> grants
};

struct Asset {
  std::string path;
  std::span<const std::uint8_t> brotli;
};

struct Context {
  Config config;
  PackageInfo package;
  std::span<const std::uint8_t> window_icon_png;  // empty when there is none
  std::vector<Asset> assets;
  Acl acl;
};

// The 21 page commands, in name order.
extern const std::vector<std::string_view> k_commands;

// The four edition identifiers in the order document, main, review, materials.
extern const std::vector<std::string_view> k_edition_identifiers;

Context build_context();

// The origin a request came from: a remote page's address (scheme://host[:port]…), or none for a
// page on the program's own local origin.
bool acl_allows(const Acl& acl, std::string_view command, const std::optional<std::string>& origin,
                std::string_view window_label);
std::string acl_refusal(std::string_view command);  // "Command {} not allowed by ACL"
// Every origin ("scheme://host") that a grant gives to pages in the window labelled `window_label`,
// once each, in grant order.
std::vector<std::string> acl_origins(const Acl& acl, std::string_view window_label);

// The stub page decompressed; empty when the path is not an asset.
std::optional<std::string> serve_asset(const Context& ctx, std::string_view path);

}  // namespace quarn
