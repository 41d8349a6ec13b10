// The AI folder: its layout, which folder to use, and whether it is ready. These functions only
// look at the disk: they take no lock, create nothing, and whatever cannot be read counts as absent.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

struct App;

// Entries of an AI folder.
inline constexpr const char* k_model_file = "model.gguf";
inline constexpr const char* k_mmproj_file = "mmproj.gguf";
inline constexpr const char* k_engine_ok_file = "engine.ok";
inline constexpr const char* k_engine_exe_name = "llama-server";
inline constexpr const char* k_paused_file = "paused";
inline constexpr const char* k_ai_dir = "ai";

struct Readiness {
  bool ready = false;
  bool vision = false;
};

// A file here is what the path leads to with links followed, when that is a regular file; a path
// that cannot be queried (a broken link) is not a file.
bool is_file(const std::filesystem::path& path);

// The engine folder name that the text of "engine.ok" gives: the text trimmed of Unicode white
// space, when it is valid UTF-8, starts with "e-" and holds only ASCII letters, digits and hyphens.
std::optional<std::string> engine_dir_from_text(std::string_view text);
// The test of the trimmed name alone.
bool is_engine_dir_name(std::string_view name);

// The engine executable to start from the folder: the one in the engine folder that "engine.ok"
// names when that is a file, else the one at the folder's top (which need not exist).
std::filesystem::path engine_exe(const std::filesystem::path& folder);
// The engine and "model.gguf" are both files; the model is not looked at without an engine.
bool is_ai_folder(const std::filesystem::path& folder);

// The application's local data folder (the known folder joined with its identifier), then "ai".
std::optional<std::filesystem::path> own_ai_folder(const App& app);
// The own folder when ready, else the first ready folder of the four editions in table order
// beside it, else the own folder (not ready). None only when there is no own folder.
std::optional<std::filesystem::path> find_ai_folder(const App& app);
std::filesystem::path find_ai_folder_from(const std::filesystem::path& own);

Readiness ai_readiness(const App& app);
std::string readiness_json(Readiness r);

}  // namespace quarn
