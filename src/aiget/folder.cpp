#include "aiget/folder.hpp"

#include <unicode/uchar.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "aiget/engine.hpp"
#include "shell/utf8.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// The file's text trimmed of Unicode white space, or none when it cannot be read as UTF-8 text.
std::optional<std::string> read_trimmed(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::u32string cps = decode_utf8_lossy(bytes);
  if (encode_utf8(cps) != bytes) return std::nullopt;  // not valid UTF-8
  auto space = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; };
  std::size_t b = 0, e = cps.size();
  while (b < e && space(cps[b])) ++b;
  while (e > b && space(cps[e - 1])) --e;
  return encode_utf8(std::u32string_view(cps).substr(b, e - b));
}

}  // namespace

bool is_pack_file_done(const fs::path& folder, const GetFile& file) {
  std::error_code ec;
  if (file.target == k_engine_target) {
    auto named = read_trimmed(folder / "engine.ok");
    return named && *named == engine_dir_name(file.sha256);
  }
  return fs::is_regular_file(folder / file.target, ec);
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
