// The updater's offered update and how it reaches the network and the system.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

struct App;

// An update that a check offered: what the download and the installer start need.
struct OfferedUpdate {
  std::string version;  // semantic-version text, without a leading "v"
  std::string notes;
  std::string url;
  std::string signature;  // Base64 of the package's minisign signature file
};

// The program runs with the defaults; tests register their own record (a test authority, a
// recording installer start, no start-up wait) in the record store.
struct UpdService {
  std::string ca_file;  // empty: the system's trust store
  // Starts the installer detached; an error text, or none when it started.
  std::function<std::optional<std::string>(const std::filesystem::path&, const std::vector<std::string>&)> start;
  // Ends the process at once with exit code 0, without the exit event.
  std::function<void()> end_process;
  // How long the start-up task sleeps before it checks; none: it does nothing at all.
  std::optional<std::chrono::milliseconds> startup_wait = std::chrono::seconds(8);
  // Bounds of every updater request, so that no host can hold an update task (and with it every
  // later one) for ever: the connection with its TLS handshake; a transfer that moves fewer than
  // `min_speed` bytes a second for `stall_time`; and for the small check answer, the whole request.
  long connect_timeout_s = 30;
  long stall_time_s = 60;
  long check_min_speed = 1;        // bytes a second
  long package_min_speed = 1024;   // bytes a second
  long check_timeout_s = 120;
  // The largest package taken; past it the download ends in "error".
  std::uint64_t package_max_bytes = std::uint64_t{2} << 30;
  // Where the package and the installer are written; empty: the system's temporary folder.
  std::filesystem::path temp_folder;
  // False (tests): the package is written as on a file system without unnamed files.
  bool unnamed_package_file = true;
};

// The registered service, or the program's own.
const UpdService& upd_service(const App& app);

inline constexpr const char* k_updater_user_agent = "quarn-updater/1.0";

}  // namespace quarn
