// The application context: everything that configures the program, fixed at build time.
#pragma once
#include <array>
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

struct Config {
  std::optional<std::string> product_name;
  SemVer version;
  std::string identifier;
  std::string maker_host;
  Json updater;  // {"endpoints":[…],"pubkey":…,"windows":{"installMode":"passive"}}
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

// Which pages may call each command: command -> grants.
struct Acl {
  std::map<std::string, std::vector<Grant>> authority;
};

struct Asset {
  std::string path;
  std::span<const std::uint8_t> brotli;
};

struct Context {
  Config config;
  std::span<const std::uint8_t> window_icon_png;  // empty when there is none
  std::vector<Asset> assets;
  Acl acl;
};

// The identifiers of the four editions, in the order document, main, review, materials.
inline constexpr std::array<std::string_view, 4> k_edition_identifiers = {
    "com.orzak.quarndossel", "com.orzak.quarnvelmo", "com.orzak.quarnsorvat", "com.orzak.quarnmendrel"};

// The 21 page commands, in name order.
extern const std::vector<std::string_view> k_commands;

Context build_context();

}  // namespace quarn
