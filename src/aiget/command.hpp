// The pack state command: where the AI pack installation stands, and "start" and "pause".
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "aiget/download.hpp"
#include "aiget/records.hpp"
#include "shell/request.hpp"

namespace quarn {

// What the command reads from the application besides the action.
struct GetSetup {
  std::string identifier;                     // this build's application identifier
  std::string_view manifest;                  // the pack manifest text
  std::optional<std::filesystem::path> own;   // own AI folder
  std::optional<std::filesystem::path> found; // found AI folder
  DownloadSettings settings;                  // for a download thread that "start" begins
};

struct GetReply {
  std::string state;  // "off", "ready", "getting", "paused", "error" or "none"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string error;
};

// {"state":…,"done":…,"total":…,"error":…}, keys in this order.
Json get_reply_value(const GetReply& reply);

// Carries out "start" or "pause" (any other action only asks) and answers the state.
GetReply ai_get(const Get& get, const std::string& action, const GetSetup& setup);

inline constexpr const char* k_paused_marker = "paused";

}  // namespace quarn
