/*
 * Asks the first configured endpoint whether a newer release exists and turns the answer into an
 * offer. The configured address has its placeholders filled in, the body is fetched under a size
 * cap, parsed into a release, compared with the running version and matched to this platform. The
 * shared status moves from "checking" to "ready", "none" or "offline"; its lock is taken for each
 * change and released in between, so the network transfer runs without it.
 */
#include "update/check.hpp"

#include <mutex>

#include "config/context.hpp"
#include "shell/app.hpp"
#include "shell/http.hpp"
#include "update/records.hpp"

namespace quarn {

namespace {

// An endpoint answer is small; one that never ends must not take all memory.
constexpr std::size_t k_max_answer = 16u << 20;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that contains the placeholder itself
  // cannot loop forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // A field that runs past the end is refused, so callers may ask before they know the length.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<PlatformEntry> entry_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto url = value.find("url");
  auto sig = value.find("signature");
  if (url == value.end() || sig == value.end() || !url->is_string() || !sig->is_string()) return std::nullopt;
  return PlatformEntry{url->get<std::string>(), sig->get<std::string>()};
}

std::string platform_name(bool with_bundle) {
  std::string name = std::string(k_update_target) + "-" + std::string(k_update_arch);
  if (with_bundle) name += "-" + std::string(k_update_bundle);
  return name;
}

void set_state(Upd& upd, const char* state) {
  std::lock_guard lk(upd.lock);
  upd.status.state = state;
}

}  // namespace

std::string endpoint_address(std::string_view address_template, const SemVer& current) {
  std::string s(address_template);
  const std::pair<std::string_view, std::string> fills[] = {
      {"current_version", to_string(current)},
      {"target", std::string(k_update_target)},
      {"arch", std::string(k_update_arch)},
      {"bundle_type", std::string(k_update_bundle)},
  };
  for (const auto& [name, value] : fills) {
    replace_all(s, "{{" + std::string(name) + "}}", value);
    // The same placeholder with its braces percent-encoded; the match is case-sensitive, so
    // "%7b%7b" stays as it is.
    replace_all(s, "%7B%7B" + std::string(name) + "%7D%7D", value);
  }
  return s;
}

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The first call proves four characters and the size test the rest: 20 is the shortest form,
  // "2024-05-01T10:20:30Z", so the fixed positions read here are in range.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return false;
  static constexpr int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February 2024 allows 28 + 1 = 29 days; 1900 divides by 100 but not by 400, so its February
  // ends at 28.
  if (day > k_days[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // Second 60 is let through for leap seconds.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int oh, om;
  // The length is tested first: an offset such as "+02:00" must be exactly the last six
  // characters, which keeps the reads after it in range.
  if (at + 6 != s.size() || (s[at] != '+' && s[at] != '-') || !digits(s, at + 1, 2, oh) || s[at + 3] != ':' ||
      !digits(s, at + 4, 2, om))
    return false;
  return oh <= 23 && om <= 59;
}

std::optional<Release> read_release(std::string_view body) {
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Release r;

  auto version = doc.find("version");
  // The name stands in when the version is absent; a version that is there but is not a string
  // fails the answer.
  if (version == doc.end()) version = doc.find("name");
  if (version == doc.end() || !version->is_string()) return std::nullopt;
  std::string_view text = version->get_ref<const std::string&>();
  while (text.starts_with('v')) text.remove_prefix(1);
  auto parsed = parse_semver(text);
  if (!parsed) return std::nullopt;
  r.version = *parsed;

  if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
    if (!notes->is_string()) return std::nullopt;
    r.notes = notes->get<std::string>();
  }
  if (auto date = doc.find("pub_date"); date != doc.end() && !date->is_null()) {
    // The date is checked but not kept; a malformed one still refuses the whole release.
    if (!date->is_string() || !is_rfc3339(date->get_ref<const std::string&>())) return std::nullopt;
  }
  if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return std::nullopt;
    r.has_platforms = true;
    // A malformed entry is skipped, so one bad platform does not spoil the others.
    for (const auto& [name, value] : platforms->items())
      if (auto entry = entry_of(value)) r.platforms.emplace_back(name, std::move(*entry));
  } else {
    // Without a platform table the document itself must carry the url and signature.
    auto entry = entry_of(doc);
    if (!entry) return std::nullopt;
    r.top = std::move(*entry);
  }
  return r;
}

std::optional<PlatformEntry> pick_platform(const Release& release) {
  if (!release.has_platforms) return release.top;
  // The name with the bundle type is more specific and wins over the plain one, wherever either
  // stands in the list.
  for (bool with_bundle : {true, false}) {
    std::string name = platform_name(with_bundle);
    for (const auto& [key, entry] : release.platforms)
      if (key == name) return entry;
  }
  return std::nullopt;
}

std::optional<OfferedUpdate> check_update(App& app) {
  Upd& upd = state<Upd>(app.records);
  {
    std::lock_guard lk(upd.lock);
    upd.status.state = "checking";
    upd.status.error.clear();
  }

  // The updater is built from the configuration's updater section each time.
  const Config& config = app.context->config;
  const Json& section = config.updater;
  auto endpoints = section.find("endpoints");
  // Insecure transport is off in this build: an endpoint that is not HTTPS builds no updater.
  if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string() ||
      !(*endpoints)[0].get_ref<const std::string&>().starts_with("https://") || !section.contains("pubkey")) {
    set_state(upd, "offline");
    return std::nullopt;
  }

  HttpRequest req;
  req.url = endpoint_address((*endpoints)[0].get_ref<const std::string&>(), config.version);
  req.headers = {{"Accept", "application/json"}};
  req.user_agent = k_updater_user_agent;
  const UpdService& service = upd_service(app);
  req.ca_file = service.ca_file;
  req.connect_timeout_s = service.connect_timeout_s;
  req.read_timeout_s = service.stall_time_s;
  req.low_speed_bytes = service.check_min_speed;
  req.total_timeout_s = service.check_timeout_s;
  req.https_redirects_only = true;
  std::string body;
  bool too_big = false;
  HttpResult res = http_fetch(req, [&](const HttpHead&, std::string_view bytes) {
    // Tested before appending, so the body never grows beyond 16 MiB; the flag fails the check,
    // since a cut-off body must not be parsed.
    if (body.size() + bytes.size() > k_max_answer) {
      too_big = true;
      return false;
    }
    body.append(bytes);
    return true;
  });

  std::optional<OfferedUpdate> offered;
  bool failed = !res.error.empty() || too_big || !res.head || res.head->status < 200 || res.head->status > 299;
  bool none = false;
  if (!failed && res.head->status == 204) {
    none = true;
  } else if (!failed) {
    auto release = read_release(body);
    if (!release) {
      failed = true;
    } else if (compare(release->version, config.version) <= 0) {
      // The version is compared before the platform is looked up: an equal or older release gives
      // "none" even if it has no entry for this platform.
      none = true;
    } else if (auto entry = pick_platform(*release)) {
      offered = OfferedUpdate{to_string(release->version), release->notes, entry->url, entry->signature};
    } else {
      // Newer, but with nothing for this platform: reported as "offline", not as "none".
      failed = true;
    }
  }

  std::lock_guard lk(upd.lock);
  if (offered) {
    upd.status.state = "ready";
    upd.status.version = offered->version;
    upd.status.notes = offered->notes;
  } else {
    upd.status.state = none ? "none" : "offline";
  }
  return offered;
}

}  // namespace quarn
