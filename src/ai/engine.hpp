// Starting the inference server on a free loopback port with a fresh key, and waiting until it
// answers "/health".
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/records.hpp"

namespace quarn {

inline constexpr const char* k_engine_start_failed = "the local AI could not start";

// How long a start may take. The program uses the defaults; tests pass shorter ones.
struct StartBounds {
  std::chrono::milliseconds give_up{180'000};  // since the process started
  std::chrono::milliseconds poll_every{400};
  unsigned health_timeout_s = 5;
};

// Sixteen bytes from the system's random source, as 32 lower-case hex digits.
std::string make_api_key();

// The server's arguments after the program name; "--mmproj" only when the folder holds it.
std::vector<std::string> engine_args(const std::filesystem::path& folder, std::uint16_t port, const std::string& key,
                                     const std::string& gpu_layers);

// Starts the server, bound to the program's life, and waits for a 200 from "/health". On failure
// nothing is left running and the answer is the system's error text (no port, no start) or "the
// local AI could not start", which is also the answer at once when `gate` is or becomes closing.
std::optional<std::string> start_engine(const std::filesystem::path& folder, const std::filesystem::path& exe,
                                        const std::string& gpu_layers, Engine& out, const StartBounds& bounds = {},
                                        StartGate* gate = nullptr);

// The program is ending: no start begins any more, and the one in progress ends its server and
// gives up at once.
void close_gate(StartGate& gate);
// The program goes on after all: starts may begin again.
void open_gate(StartGate& gate);

}  // namespace quarn
