// Reading a small file whole without blocking on something that is not a plain file.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quarn {

// The bytes of a regular file (links followed) of at most `limit` bytes; none when the path is
// missing, not a regular file (a folder, a pipe, a device), unreadable or larger than the limit.
// Without `follow_links`, a link at the path's last component also reads as none.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit,
                                           bool follow_links = true);

}  // namespace quarn
