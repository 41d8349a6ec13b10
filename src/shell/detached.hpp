// Starting a program that outlives this process: its own session, nothing waits for it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

// Starts `program` with `args` (after its path) in a new session, standard input on the null
// device and the default signal handling. The system's error text, or none when it started.
std::optional<std::string> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace quarn
