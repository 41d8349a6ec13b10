#include "aiget/folder.hpp"

#include "ai/folder.hpp"
#include "aiget/engine.hpp"
#include "shell/small_file.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {
// "engine.ok" holds one short name; a larger file is not ours and is not read on the main thread.
constexpr std::size_t k_engine_ok_limit = 64 * 1024;
}  // namespace

bool is_pack_file_done(const fs::path& folder, const GetFile& file) {
  if (file.target == k_engine_target) {
    auto text = read_small_file(folder / k_engine_ok_file, k_engine_ok_limit);
    auto named = text ? engine_dir_from_text(*text) : std::nullopt;
    // The server itself must be there too: a folder that lost it is extracted again.
    return named && *named == engine_dir_name(file.sha256) && is_file(folder / *named / k_engine_exe_name);
  }
  return is_file(folder / file.target);
}

std::uint64_t folder_size(const fs::path& folder) {
  std::uint64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    if (it->symlink_status(e2).type() != fs::file_type::regular || e2) continue;
    auto size = it->file_size(e2);
    if (!e2) sum += size;
  }
  return sum;
}

}  // namespace quarn
