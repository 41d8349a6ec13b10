#include "pdffile/lists.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "config/context.hpp"
#include "pdffile/commands.hpp"
#include "pdffile/targets.hpp"
#include "shell/app.hpp"
#include "shell/fd.hpp"
#include "shell/platform.hpp"
#include "shell/small_file.hpp"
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
// So does a list larger than any the program writes, and a link put in the list's place: the main
// thread reads these files, and what a link points at is not ours.
std::vector<fs::path> load_list(const std::optional<fs::path>& file) {
  if (!file) return {};
  const std::optional<std::string> text = read_small_file(*file, k_list_file_limit, false);
  if (!text) return {};
  const Json json = Json::parse(*text, nullptr, false);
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

// Written whole, compactly, to a new file beside the list that then takes the list's name: a link
// in the list's place is replaced, never written through, and a reader never sees half a list. A
// path without a valid text form cannot be written, and the file then stays as it was.
void save_list(const fs::path& file, const std::vector<fs::path>& paths) {
  Json json = Json::array();
  for (const fs::path& p : paths) {
    if (utf8_lossy(p.native()) != p.native()) return;
    json.push_back(p.native());
  }
  const std::string text = json.dump();
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::string temp = file.native() + ".XXXXXX";
  UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
  if (!out) return;
  const bool written = !write_all_at(out.fd, text.data(), text.size(), 0);
  const bool closed = ::close(out.release()) == 0;
  if (!written || !closed || ::rename(temp.c_str(), file.c_str()) != 0) ::unlink(temp.c_str());
}

// The made list as last read, kept while the file is unchanged: every piece of a write asks
// whether its PDF is a made one. A new file (each write renames one into place) or a change of
// size or time reads it again. A file changed in the last seconds is not kept: a second change
// within the same tick of the file system's clock would not show in its time.
struct MadeListCache {
  std::mutex lock;
  bool valid = false;
  fs::path file;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::vector<fs::path> list;
};

MadeListCache& made_list_cache() {
  static MadeListCache cache;
  return cache;
}

bool made_list_holds(const fs::path& file, const fs::path& path) {
  MadeListCache& cache = made_list_cache();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  std::lock_guard lk(cache.lock);
  if (!cache.valid || cache.file != file || cache.dev != st.st_dev || cache.ino != st.st_ino ||
      cache.size != st.st_size || cache.mtime.tv_sec != st.st_mtim.tv_sec ||
      cache.mtime.tv_nsec != st.st_mtim.tv_nsec) {
    cache.list = load_list(file);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    cache.valid = now.tv_sec - st.st_mtim.tv_sec >= 2;
    cache.file = file;
    cache.dev = st.st_dev;
    cache.ino = st.st_ino;
    cache.size = st.st_size;
    cache.mtime = st.st_mtim;
  }
  return std::any_of(cache.list.begin(), cache.list.end(), [&](const fs::path& p) { return same_path(p, path); });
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

void forget_kept_made_list() {
  MadeListCache& cache = made_list_cache();
  std::lock_guard lk(cache.lock);
  cache.valid = false;
  cache.list.clear();
}

bool is_made_pdf(App& app, const fs::path& path) {
  if (made_this_run(path)) return true;
  const std::optional<fs::path> file = made_list_path(app);
  return file && made_list_holds(*file, path);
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
