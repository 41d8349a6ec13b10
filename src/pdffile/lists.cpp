#include "pdffile/lists.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "config/context.hpp"
#include "pdffile/commands.hpp"
#include "pdffile/targets.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/utf8.hpp"

namespace quarn {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> list_path(App& app, const char* file) {
  if (!app.platform || !app.context) return std::nullopt;
  std::optional<fs::path> data = app.platform->known_folder(KnownFolder::roaming_data);
  if (!data || data->empty()) return std::nullopt;
  return *data / app.context->config.identifier / file;
}

// A JSON array of path strings; anything else (or a string that cannot be a path) reads as empty.
std::vector<fs::path> load_list(const std::optional<fs::path>& file) {
  if (!file) return {};
  std::ifstream in(*file, std::ios::binary);
  if (!in) return {};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  const Json json = Json::parse(text, nullptr, false);
  if (!json.is_array()) return {};
  std::vector<fs::path> out;
  out.reserve(json.size());
  for (const Json& item : json) {
    if (!item.is_string()) return {};
    const std::string& path = item.get_ref<const std::string&>();
    if (path.find('\0') != std::string::npos) return {};
    out.emplace_back(path);
  }
  return out;
}

// Written whole and in place, compactly. A path without a valid text form cannot be written, and
// the file then stays as it was.
void save_list(const fs::path& file, const std::vector<fs::path>& paths) {
  Json json = Json::array();
  for (const fs::path& p : paths) {
    if (utf8_lossy(p.native()) != p.native()) return;
    json.push_back(p.native());
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << json.dump();
}

// Moves the given paths to the front in their order, each once, and keeps the first `limit`.
void put_first(std::vector<fs::path>& list, const std::vector<fs::path>& paths, std::size_t limit) {
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    std::erase_if(list, [&](const fs::path& p) { return same_path(p, *it); });
    list.insert(list.begin(), *it);
  }
  if (list.size() > limit) list.resize(limit);
}

}  // namespace

std::optional<fs::path> recent_list_path(App& app) { return list_path(app, "recent-pdf.json"); }
std::optional<fs::path> made_list_path(App& app) { return list_path(app, "made-pdf.json"); }
std::vector<fs::path> load_recent_list(App& app) { return load_list(recent_list_path(app)); }
std::vector<fs::path> load_made_list(App& app) { return load_list(made_list_path(app)); }

void add_recent(App& app, const std::vector<fs::path>& paths) {
  const std::optional<fs::path> file = recent_list_path(app);
  if (!file) return;
  std::vector<fs::path> list = load_list(file);
  put_first(list, paths, k_recent_limit);
  save_list(*file, list);
}

void add_made(App& app, const fs::path& path) {
  if (!made_this_run(path)) return;
  const std::optional<fs::path> file = made_list_path(app);
  if (!file) return;
  std::vector<fs::path> list = load_list(file);
  put_first(list, {path}, k_made_limit);
  save_list(*file, list);
}

bool is_made_pdf(App& app, const fs::path& path) {
  if (made_this_run(path)) return true;
  const std::vector<fs::path> list = load_made_list(app);
  return std::any_of(list.begin(), list.end(), [&](const fs::path& p) { return same_path(p, path); });
}

std::string recent_key(const fs::path& path) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : utf8_lossy(path.native())) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

std::optional<RecentEntry> recent_entry(const fs::path& path) {
  if (!is_pdf_file(path)) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const std::optional<std::string> name = file_name(path);
  if (!name) return std::nullopt;
  return RecentEntry{recent_key(path), utf8_lossy(*name), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000};
}

void add_command_line_to_recent(App& app) {
  Opened& opened = state<Opened>(app.records);
  std::vector<fs::path> paths;
  {
    std::lock_guard lk(opened.lock);
    paths = opened.paths;
  }
  add_recent(app, paths);
}

void quarn_pdf_recent(Request& req) {
  Json out = Json::array();
  for (const fs::path& path : load_recent_list(*req.app)) {
    if (std::optional<RecentEntry> e = recent_entry(path))
      out.push_back(Json{{"key", e->key}, {"name", e->name}, {"size", e->size}, {"at", e->at}});
  }
  answer_json(req, out);
}

void quarn_pdf_reopen(Request& req, Opened& opened, const std::string& rec) {
  for (const fs::path& path : load_recent_list(*req.app)) {
    if (recent_key(path) != rec || !is_pdf_file(path)) continue;
    const std::uint64_t n = add_opened(opened, {path}).front();
    add_recent(*req.app, {path});
    return answer_json(req, n);
  }
  answer_json(req, nullptr);
}

}  // namespace quarn
