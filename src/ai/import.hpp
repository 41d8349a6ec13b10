// Bringing an AI pack in from a folder the user picks.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace quarn {

struct App;

// "{product name} · ai", "Quarn" standing in for a missing product name.
std::string import_dialog_title(const App& app);

// Runs on a blocking-pool thread: asks for a folder, checks it, stops the engine and copies the
// plain files at the top of the pack into `own`. A cancelled picker is a success that changes
// nothing. An error text otherwise ("not the ai folder", or the system's text).
std::optional<std::string> import_ai_folder(App& app, const std::filesystem::path& own);

}  // namespace quarn
