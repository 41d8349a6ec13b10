// What the pack state reads from the AI folder.
#pragma once
#include <cstdint>
#include <filesystem>

#include "aiget/manifest.hpp"

namespace quarn {

// The entry is in place: for the engine archive "engine.ok" names its engine folder and that folder
// holds the server; for a model file the target is a file.
bool is_pack_file_done(const std::filesystem::path& folder, const GetFile& file);

// Sum of the sizes of the plain files directly in the folder (links and subfolders not counted);
// 0 when the folder cannot be listed.
std::uint64_t folder_size(const std::filesystem::path& folder);

}  // namespace quarn
