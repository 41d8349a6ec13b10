/*
 * Assembles the program's context from build values and embedded bytes. The maker host drives both
 * the update endpoint and the access list, which gives each page command the same two grants. Icon
 * and page are views over the embedded arrays, so copying a context does not copy their bytes. A
 * malformed host pattern or version aborts the process instead of yielding a partial context.
 */
#include "config/context.hpp"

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

// Filled during static initialization, so build_context() must not run from another source file's
// static initializer.
const std::vector<std::string_view> k_commands = {
    "quarn_ai",          "quarn_ai_add",      "quarn_ai_get",     "quarn_ai_ready",    "quarn_delete",
    "quarn_folder",      "quarn_ifc_split",   "quarn_list",       "quarn_pdf_copy",    "quarn_pdf_count",
    "quarn_pdf_opened",  "quarn_pdf_read",    "quarn_pdf_recent", "quarn_pdf_reopen",  "quarn_pdf_reveal",
    "quarn_pdf_save_as", "quarn_pdf_write",   "quarn_read",       "quarn_show",        "quarn_update",
    "quarn_write",
};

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
  auto version = parse_semver("1.5.0");
  if (!version) fail("invalid version");
  c.version = *version;
  c.identifier = build::identifier;
  c.maker_host = build::maker_host;
  c.updater = Json::object();
  // The doubled braces are ordinary string text here and stay unexpanded in the stored endpoint.
  c.updater["endpoints"] = Json::array(
      {"https://" + c.maker_host + "/api/desktop/update/{{target}}-velmo/{{arch}}/{{current_version}}"});
  c.updater["pubkey"] = build::update_pubkey;
  c.updater["windows"] = Json{{"installMode", "passive"}};

  ctx.window_icon_png = {embedded::window_icon_png, embedded::window_icon_png_size};

  ctx.assets.push_back({"/index.html", {embedded::stub_page_br, embedded::stub_page_br_size}});
  ctx.acl = build_acl(c.maker_host);
  return ctx;
}

}  // namespace quarn
