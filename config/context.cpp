#include "config/context.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "config/build_values.hpp"

namespace quarn::embedded {
extern const std::uint8_t stub_page_br[];
extern const std::size_t stub_page_br_size;
extern const std::uint8_t window_icon_png[];
extern const std::size_t window_icon_png_size;
}  // namespace quarn::embedded

namespace quarn {

const std::vector<std::string_view> k_commands = {
    "quarn_ai",          "quarn_ai_add",      "quarn_ai_get",     "quarn_ai_ready",    "quarn_delete",
    "quarn_folder",      "quarn_ifc_split",   "quarn_list",       "quarn_pdf_copy",    "quarn_pdf_count",
    "quarn_pdf_opened",  "quarn_pdf_read",    "quarn_pdf_recent", "quarn_pdf_reopen",  "quarn_pdf_reveal",
    "quarn_pdf_save_as", "quarn_pdf_write",   "quarn_read",       "quarn_show",        "quarn_update",
    "quarn_write",
};

const std::vector<std::string_view> k_edition_identifiers = {
    "com.orzak.quarndossel", "com.orzak.quarnvelmo", "com.orzak.quarnsorvat", "com.orzak.quarnmendrel"};

[[noreturn]] static void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Parses a remote pattern of the one form the permission set uses: "https://host/*".
static UrlPattern parse_remote_pattern(std::string_view p) {
  constexpr std::string_view scheme = "https://";
  if (p.substr(0, scheme.size()) != scheme || p.size() < scheme.size() + 3 || p.substr(p.size() - 2) != "/*")
    fail("invalid remote URL pattern: " + std::string(p));
  std::string host(p.substr(scheme.size(), p.size() - scheme.size() - 2));
  if (host.empty() || host.find_first_of(":/?#*@") != std::string::npos)
    fail("invalid remote URL pattern: " + std::string(p));
  return {"https", host};
}

static Acl build_acl(const std::string& host) {
  Acl acl;
  Manifest app;  // no default set
  for (auto cmd : k_commands) {
    std::string dashed(cmd);
    for (auto& c : dashed)
      if (c == '_') c = '-';
    app.permissions.push_back({"allow-" + dashed, {std::string(cmd)}, {}});
    app.permissions.push_back({"deny-" + dashed, {}, {std::string(cmd)}});
  }
  acl.manifests.emplace("__app-acl__", std::move(app));
  for (auto cmd : k_commands) {
    acl.authority[std::string(cmd)] = {
        {parse_remote_pattern("https://" + host + "/*"), "main"},
        {parse_remote_pattern("https://www." + host + "/*"), "main"},
    };
  }
  return acl;
}

Context build_context() {
  Context ctx;
  Config& c = ctx.config;
  std::string product = build::product_name;
  if (!product.empty()) c.product_name = product;
  c.executable_name = "quarn-velmo";
  auto version = parse_semver("1.5.0");
  if (!version) fail("invalid version");
  c.version = *version;
  c.identifier = build::identifier;
  c.maker_host = build::maker_host;
  c.updater = Json::object();
  c.updater["endpoints"] = Json::array(
      {"https://" + c.maker_host + "/api/desktop/update/{{target}}-velmo/{{arch}}/{{current_version}}"});
  c.updater["pubkey"] = build::update_pubkey;
  c.updater["windows"] = Json{{"installMode", "passive"}};

  ctx.window_icon_png = {embedded::window_icon_png, embedded::window_icon_png_size};

  ctx.package = {product, c.version, "Orzak", "Quarn \xC2\xB7 Orzak", "quarn-desktop"};
  ctx.assets.push_back({"/index.html", {embedded::stub_page_br, embedded::stub_page_br_size}});
  ctx.acl = build_acl(c.maker_host);
  return ctx;
}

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
      std::string origin = g.remote.scheme + "://" + g.remote.host;
      if (g.window == window_label && std::find(out.begin(), out.end(), origin) == out.end()) out.push_back(origin);
    }
  return out;
}

std::optional<std::string> serve_asset(const Context& ctx, std::string_view path) {
  for (const auto& a : ctx.assets) {
    if (a.path != path) continue;
    std::string out;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::size_t avail_in = a.brotli.size();
    const std::uint8_t* next_in = a.brotli.data();
    BrotliDecoderResult r;
    do {
      std::uint8_t buf[4096];
      std::size_t avail_out = sizeof buf;
      std::uint8_t* next_out = buf;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace quarn
