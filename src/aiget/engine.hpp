// The engine folder's name and the extraction of the engine archive into it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// "e-" and the first 12 characters of the archive's expected digest, ASCII letters lower-cased.
std::string engine_dir_name(std::string_view sha256);

// Writes the server and its shared libraries from the archive (zip or gzip-compressed tar, told
// apart by content) flat into `dest` under their base names. Answers an error text, or none on
// success. Files written before a failure stay; the caller then names no engine folder.
std::optional<std::string> extract_engine(const std::filesystem::path& archive, const std::filesystem::path& dest);

inline constexpr const char* k_no_engine = "no engine in the pack";

}  // namespace quarn
