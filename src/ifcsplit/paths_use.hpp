// The working-folder path functions the command needs. The Documents area provides them; until its
// header is in the tree, the same interface is declared here and a stand-in is linked.
#pragma once
#if __has_include("files/paths.hpp")
#include "files/paths.hpp"
#else
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace quarn {
std::optional<std::filesystem::path> root_folder(App& app, std::string& error);
bool check_rel_path(std::string_view rel);
std::optional<std::filesystem::path> resolve_path(App& app, std::string_view rel, bool create, std::string& error);
}  // namespace quarn
#define QUARN_IFC_PATHS_STANDIN 1
#endif
