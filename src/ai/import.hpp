// Bringing an AI pack in from a folder the user picks.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace quarn {

struct App;

// "{product name} · ai", "Quarn" standing in for a missing product name.
std::string import_dialog_title(const App& app);

// Runs on a blocking-pool thread: the folder picker. None when the user cancelled it.
std::optional<std::filesystem::path> pick_ai_folder(App& app);

// Runs on a blocking-pool thread: checks the pack in the folder the user chose (or in its "ai"
// folder), stops the engine and copies the plain files at the top of the pack into `own`. An error
// text when it fails ("not the ai folder", or the system's text).
std::optional<std::string> import_ai_folder(App& app, const std::filesystem::path& chosen,
                                            const std::filesystem::path& own);

}  // namespace quarn
