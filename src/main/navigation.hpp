// What the window "main" may show, which pop-ups the page may open and where downloads go.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct App;

// An address split the way the policy needs it: the scheme in lower case, the host as the web view
// normalised it, and the whole address as text.
struct Url {
  std::string scheme;
  std::string host;  // empty when the address has none
  std::string text;
};

// Splits an absolute address; none when it has no scheme.
std::optional<Url> parse_url(std::string_view text);

// The allow-list: the maker's host first, then the platform's hosting domain, the sign-in back-end
// domain and the Microsoft and Google account sign-in hosts.
inline constexpr std::string_view k_hosting_domain = "quarn-platform.webhost.example";
inline constexpr std::string_view k_signin_backend_domain = "authbase.example";
inline constexpr std::string_view k_microsoft_signin_host = "login.microsoftonline.com";
inline constexpr std::string_view k_google_signin_host = "accounts.google.com";
std::array<std::string_view, 5> allow_list(std::string_view maker_host);

bool is_allowed_url(const Url& url, std::string_view maker_host);

// Whether a refused address goes to the desktop's default handler: web addresses always (they open
// in the browser), any other scheme only when a click (a user gesture) led to it, so that embedded
// content cannot launch local handlers on its own.
bool hand_to_desktop(const Url& url, bool user_gesture);

// True to let a top-level navigation go on; a refused address goes to the default handler as above.
bool on_navigation(App& app, const Url& url, bool user_gesture);
// True to open the pop-up as the web view's own window; a refused address goes as above.
bool on_new_window(App& app, const Url& url, bool user_gesture);

inline constexpr std::string_view k_download_fallback_name = "Quarn-download";

// The file name a download is saved under: the last component of what the web view proposed, or
// the fallback name when that has none.
std::string download_file_name(std::string_view proposed);

// Where a download goes: `folder` joined with the name, never an existing entry. A taken name
// becomes "name (2).ext", "name (3).ext" and so on. The chosen path is created empty and exclusively
// so that a second download cannot pick it too; none when no name could be reserved.
std::optional<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder,
                                                           std::string_view name);

// The download request: the destination in the Downloads folder (or in `fallback_folder` when the
// system has none), reserved as above.
std::optional<std::filesystem::path> on_download(App& app, std::string_view proposed_name,
                                                 const std::filesystem::path& fallback_folder);

}  // namespace quarn
