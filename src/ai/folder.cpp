/*
 * Works out from the disk which AI folder to use and whether an engine can start from it. The
 * search tests the own folder and then the editions beside it with is_ai_folder, which resolves
 * the executable through engine_exe, so readiness and the start of a chat's server rest on the
 * same rules. Nothing is cached: two calls can differ when files change between them.
 */
#include "ai/folder.hpp"

#include <unicode/uchar.h>

#include "config/context.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/small_file.hpp"
#include "shell/utf8.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {
// "engine.ok" holds one short name; a larger file is not ours and is not read on the main thread.
constexpr std::size_t k_engine_ok_limit = 64 * 1024;

bool is_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
}  // namespace

bool is_file(const fs::path& path) {
  // With the error code passed, a failed query yields false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_engine_dir_name(std::string_view name) {
  // The size test keeps the two index reads in range; a bare "e-" passes.
  if (name.size() < 2 || name[0] != 'e' || name[1] != '-') return false;
  // Dots and slashes are refused, so the name stays one path component and the join in engine_exe
  // cannot leave the folder.
  for (char c : name)
    if (!is_name_char(static_cast<unsigned char>(c))) return false;
  return true;
}

std::optional<std::string> engine_dir_from_text(std::string_view text) {
  // Invalid UTF-8 names nothing: a lossy decode that changes the bytes shows it.
  if (utf8_lossy(text) != text) return std::nullopt;
  // Trimming goes by code point because white space such as U+00A0 takes several bytes. For
  // example, " e-b12\n" becomes "e-b12".
  std::u32string cps = decode_utf8_lossy(text);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && u_isUWhiteSpace(static_cast<UChar32>(cps[begin]))) ++begin;
  while (end > begin && u_isUWhiteSpace(static_cast<UChar32>(cps[end - 1]))) --end;
  std::string name = encode_utf8(std::u32string_view(cps).substr(begin, end - begin));
  if (!is_engine_dir_name(name)) return std::nullopt;
  return name;
}

fs::path engine_exe(const fs::path& folder) {
  if (auto text = read_small_file(folder / k_engine_ok_file, k_engine_ok_limit))
    if (auto name = engine_dir_from_text(*text)) {
      fs::path exe = folder / *name / k_engine_exe_name;
      if (is_file(exe)) return exe;
    }
  return folder / k_engine_exe_name;
}

bool is_ai_folder(const fs::path& folder) {
  return is_file(engine_exe(folder)) && is_file(folder / k_model_file);
}

std::optional<fs::path> own_ai_folder(const App& app) {
  if (!app.platform || !app.context) return std::nullopt;
  auto local = app.platform->known_folder(KnownFolder::local_data);
  if (!local) return std::nullopt;
  // find_ai_folder_from climbs two levels from this path to reach the other editions, so its depth
  // must match.
  return *local / app.context->config.identifier / k_ai_dir;
}

fs::path find_ai_folder_from(const fs::path& own) {
  if (is_ai_folder(own)) return own;
  // Every edition's folder is looked at in table order, the own one again in its place.
  fs::path base = own.parent_path().parent_path();
  for (std::string_view id : k_edition_identifiers) {
    fs::path candidate = base / id / k_ai_dir;
    if (is_ai_folder(candidate)) return candidate;
  }
  return own;
}

std::optional<fs::path> find_ai_folder(const App& app) {
  auto own = own_ai_folder(app);
  if (!own) return std::nullopt;
  return find_ai_folder_from(*own);
}

Readiness ai_readiness(const App& app) {
  Readiness r;
  auto folder = find_ai_folder(app);
  if (!folder) return r;
  // Tested again because the search also returns a folder that is not ready.
  r.ready = is_ai_folder(*folder);
  r.vision = r.ready && is_file(*folder / k_mmproj_file);
  return r;
}

std::string readiness_json(Readiness r) {
  std::string s = "{\"ready\":";
  s += r.ready ? "true" : "false";
  s += ",\"vision\":";
  s += r.vision ? "true" : "false";
  s += "}";
  return s;
}

}  // namespace quarn
