/*
 * Sorts web addresses by scheme and host, and reserves files on disk for downloads. parse_url
 * builds the Url that the policy functions read; they compare strings exactly, so an upper-case
 * address matches because it was lower-cased there. An address the window refuses goes through
 * hand_to_desktop to the platform's opener or is dropped. Downloads run apart from this:
 * on_download cuts the proposed name down, then reserve_download_path claims it by creating the
 * file.
 */
#include "main/navigation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/context.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/text.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A subdomain counts at a label boundary: for "authbase.example", "x.authbase.example" matches
// because a dot precedes the suffix, while "xauthbase.example" does not. The size test must come
// first, as it keeps the unsigned subtractions from wrapping on a short host.
bool host_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i)
    if (!scheme_char(text[i], i == 0)) return std::nullopt;
  Url url;
  url.text = std::string(text);
  url.scheme = ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Forms such as "about:blank" stop here with an empty host, so they can be judged by scheme
  // alone.
  if (rest.substr(0, 2) != "//") return url;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    // The brackets stay in the host, since a cut at the first colon would break an IPv6 literal:
    // "[::1]:8080" gives "[::1]".
    host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  url.host = ascii_lower(host);
  return url;
}

std::array<std::string_view, 5> allow_list(std::string_view maker_host) {
  return {maker_host, k_hosting_domain, k_signin_backend_domain, k_microsoft_signin_host, k_google_signin_host};
}

bool is_allowed_url(const Url& url, std::string_view maker_host) {
  if (url.scheme == "https") {
    for (auto domain : allow_list(maker_host))
      if (host_matches(url.host, domain)) return true;
    return false;
  }
  return url.scheme == "about" || url.scheme == "blob" || url.scheme == "data";
}

bool hand_to_desktop(const Url& url, bool user_gesture) {
  return url.scheme == "http" || url.scheme == "https" || user_gesture;
}

bool on_navigation(App& app, const Url& url, bool user_gesture) {
  if (url.scheme == "https") return true;
  if (is_allowed_url(url, app.context->config.maker_host)) return true;
  // The opener's failure is nobody's business: the window simply stays where it is.
  if (hand_to_desktop(url, user_gesture)) (void)app.platform->open_external(url.text);
  return false;
}

bool on_new_window(App& app, const Url& url, bool user_gesture) {
  if (is_allowed_url(url, app.context->config.maker_host)) return true;
  if (hand_to_desktop(url, user_gesture)) (void)app.platform->open_external(url.text);
  return false;
}

std::string download_file_name(std::string_view proposed) {
  auto slash = proposed.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? proposed : proposed.substr(slash + 1);
  // A proposal ending in a separator leaves an empty name, the dot names mean folders, and a NUL
  // would cut the path short at open().
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return std::string(k_download_fallback_name);
  return std::string(name);
}

std::optional<fs::path> reserve_download_path(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path base(name);
  std::string stem = base.stem().string(), ext = base.extension().string();
  // The web view deletes an existing destination when it cannot write it, so a taken name is never
  // reused: the first free "name (n).ext" is created here, empty and exclusively.
  for (int n = 1; n < 10000; ++n) {
    // "a.tar.gz" is tried as it is, then as "a.tar (2).gz", because just the last extension is
    // split off.
    fs::path candidate = folder / (n == 1 ? std::string(name) : stem + " (" + std::to_string(n) + ")" + ext);
    // O_EXCL makes the test and the creation one step, so of two downloads racing for a name one
    // gets EEXIST and tries the next number.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Other errors, such as a missing folder, are not cured by a new number. A failed
    // create_directories shows up here too.
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<fs::path> on_download(App& app, std::string_view proposed_name, const fs::path& fallback_folder) {
  std::string name = download_file_name(proposed_name);
  auto downloads = app.platform->known_folder(KnownFolder::downloads);
  fs::path folder = downloads ? *downloads : fallback_folder;
  auto dest = reserve_download_path(folder, name);
  // A name the file system refuses (too long, for one) still lets the download land.
  if (!dest && name != k_download_fallback_name) dest = reserve_download_path(folder, k_download_fallback_name);
  return dest;
}

}  // namespace quarn
