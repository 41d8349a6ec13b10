// Download of an offered update with progress, its signature check and the installer's start.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/http.hpp"
#include "shell/window.hpp"
#include "update/service.hpp"

namespace quarn {

struct App;

// The package size from "Content-Length": tab or visible ASCII only, an unsigned 64-bit decimal
// number with an optional "+". None when absent or unreadable.
std::optional<std::uint64_t> package_size(const HttpHead& head);

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);

// The number the window title shows after `received` bytes: percent (at most 100) when the size is
// known and not 0, else whole mebibytes.
std::uint64_t title_value(std::uint64_t received, std::optional<std::uint64_t> size);
std::string progress_title(std::string_view product, std::uint64_t value, std::optional<std::uint64_t> size);
std::string installing_title(std::string_view product);

// The piece action of a download: every piece updates done and total in the status, and the
// window title when the number it shows changes.
struct DownloadProgress {
  App* app = nullptr;
  std::optional<WindowHandle> window;
  std::string product;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> shown;  // nothing shown yet: the first piece always sets a title
  void piece(std::optional<std::uint64_t> size, std::size_t length);
};

// Checks the package against the configuration's key (Base64 of the key file) and the offered
// version. An error text, or empty when the package may be installed.
std::string verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                           std::span<const std::uint8_t> package, std::string_view offered_version);

struct InstallerFile {
  std::filesystem::path path;  // set on success
  std::string error;
};
// Writes the installer of the package (an ELF executable, or the first such entry of a zip) with
// its execute bit into a new folder below `parent`; on failure that folder is gone again. A bare
// executable whose bytes are the unnamed file `package_fd` (on the file system of `parent`) is
// linked into the folder instead of copied; where it cannot be linked, it is copied.
InstallerFile write_installer(std::span<const std::uint8_t> package, const std::filesystem::path& parent,
                              int package_fd = -1);

// Removes from `parent` the installer folders that earlier updates of this user left there (an
// installer that ran leaves its folder behind): only folders named as the update road names them,
// never through a link, and never one whose installer is still running.
void remove_earlier_installers(const std::filesystem::path& parent);

// The folder below which the installer is written: the temporary folder (`temp`, or the system's
// when empty), or, when programs may not run there (a mount without the right to run programs), a
// private folder named after the program under the user's runtime folder, or else a private folder
// "update" in the program's cache folder. None, with the error text, only when there is no
// temporary folder either.
std::optional<std::filesystem::path> installer_parent(const std::string& identifier, const std::filesystem::path& temp,
                                                      std::string& error);

// The switches the installer is started with.
inline constexpr const char* k_installer_passive = "/P";
inline constexpr const char* k_installer_update = "/UPDATE";

// Downloads, verifies and starts the installer, which ends the process. Returns only when the
// update did not finish; the state is then "error".
void install_update(App& app, OfferedUpdate update);

}  // namespace quarn
