// The update check: the endpoint's address, its release answer, and the check itself.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/semver.hpp"
#include "update/service.hpp"

namespace quarn {

struct App;

// This build's words in the endpoint address and the platform names.
inline constexpr std::string_view k_update_target = "linux";
inline constexpr std::string_view k_update_arch = "x86_64";
inline constexpr std::string_view k_update_bundle = "appimage";

struct PlatformEntry {
  std::string url;
  std::string signature;
};

// A release answer as read from the endpoint.
struct Release {
  SemVer version;
  std::string notes;
  bool has_platforms = false;
  std::vector<std::pair<std::string, PlatformEntry>> platforms;  // only entries with both fields
  PlatformEntry top;  // "url" and "signature" beside the version, when there are no platforms
};

// The template with its four placeholders (plain and percent-encoded) filled in.
std::string endpoint_address(std::string_view address_template, const SemVer& current);

// None when the body is not a release answer.
std::optional<Release> read_release(std::string_view body);

// The package to take from a release: "linux-x86_64-appimage", else "linux-x86_64", else the
// top-level fields when there are no platforms. None when no entry fits.
std::optional<PlatformEntry> pick_platform(const Release& release);

// RFC 3339 date-time ("2026-12-17T09:00:00Z", fractions and offsets allowed).
bool is_rfc3339(std::string_view text);

// Asks the endpoint and records the outcome in the update status; the offered update, or none
// (nothing newer, or any failure, which shows only as the state "offline").
std::optional<OfferedUpdate> check_update(App& app);

}  // namespace quarn
