#include "workdir/paths.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <system_error>

#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/request.hpp"
#include "shell/text.hpp"

namespace quarn {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t k_max_text = 400;
constexpr std::size_t k_max_component = 160;
constexpr std::size_t k_max_components = 6;
constexpr std::array<std::string_view, 11> k_device_names = {
    "CON", "PRN", "AUX", "NUL", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3"};

bool refused_char(std::int32_t cp) {
  if (cp < 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

bool is_device_name(std::string_view component) {
  const std::string_view stem = component.substr(0, component.find('.'));
  if (stem.size() < 3 || stem.size() > 4) return false;
  for (std::string_view name : k_device_names) {
    if (ascii_iequals(stem, name)) return true;
  }
  return false;
}

bool component_ok(std::string_view c) {
  if (c.empty() || c.size() > k_max_component) return false;
  for (std::size_t i = 0; i < c.size();) {
    if (refused_char(next_code_point(c, i))) return false;
  }
  if (is_device_name(c)) return false;
  return c.front() != '.' && c.back() != '.' && c.back() != ' ';
}

}  // namespace

std::string decode_form_path(std::string_view value) {
  // As the value of the first pair of the form text "p=" + value: it ends at the first "&".
  value = value.substr(0, value.find('&'));
  return utf8_lossy(percent_decode(value, true));
}

std::optional<std::vector<std::string>> split_rel_path(std::string_view rel) {
  if (rel.empty() || rel.size() > k_max_text) return std::nullopt;
  std::string text(rel);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // A root, a network path, or a drive prefix: only plain relative names are accepted.
  if (text.front() == '/') return std::nullopt;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.size() >= 2 && letter(text[0]) && text[1] == ':') return std::nullopt;

  std::vector<std::string> parts;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view c = std::string_view(text).substr(pos, end - pos);
    pos = end + 1;
    if (c.empty()) continue;
    if (c == ".") {
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    if (c == ".." || !component_ok(c)) return std::nullopt;
    parts.emplace_back(c);
    if (parts.size() > k_max_components) return std::nullopt;
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

bool check_rel_path(std::string_view rel) { return split_rel_path(rel).has_value(); }

bool is_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator on the root adds nothing
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<fs::path> root_folder(App& app, std::string& error) {
  const auto usable = [](const std::optional<fs::path>& p) { return p && p->is_absolute(); };
  std::optional<fs::path> base = app.platform->known_folder(KnownFolder::documents);
  if (!usable(base)) base = app.platform->known_folder(KnownFolder::profile);
  if (!usable(base)) {
    error = "no Documents folder";
    return std::nullopt;
  }
  const fs::path folder = *base / "Quarn";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    error = io_error_text(ec);
    return std::nullopt;
  }
  fs::path canon = fs::canonical(folder, ec);
  if (ec) {
    error = io_error_text(ec);
    return std::nullopt;
  }
  return canon;
}

UniqueFd open_inside(const fs::path& root, const fs::path& folder, bool readable, int& err) {
  UniqueFd cur(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end() && f != folder.end(); ++r) {
    if (!r->empty()) ++f;
  }
  for (; cur && f != folder.end(); ++f) {
    if (f->empty()) continue;
    cur.reset(::openat(cur.fd, f->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (cur && readable) cur.reset(::openat(cur.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) err = errno;
  return cur;
}

namespace {

// Makes the missing folders of root/parts[0..count) one at a time, with the answers that making them
// all at once would give, but never makes a folder outside the root: where that would happen (the
// way leads out through a link), the path would be refused as outside anyway, so it answers
// "bad path" before anything is made. A link that leads out and back in again is still followed.
// Each folder is made inside the open folder above it, so a swap on the way cannot redirect it.
bool make_parents(const fs::path& root, const std::vector<std::string>& parts, std::size_t count,
                  std::string& error) {
  int err = 0;
  UniqueFd cur = open_inside(root, root, false, err);
  if (!cur) {
    error = io_error_text(err);
    return false;
  }
  fs::path cur_path = root;  // canonical
  bool inside = true;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    if (inside && ::mkdirat(cur.fd, name, 0777) != 0 && errno != EEXIST) {
      error = io_error_text(errno);
      return false;
    }
    UniqueFd next(::openat(cur.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) {  // a plain folder lies where its parent lies
      cur = std::move(next);
      cur_path /= parts[i];
      continue;
    }
    // A link, something that is not a folder, or nothing (outside, where nothing is made).
    std::error_code ec;
    fs::path canon = fs::canonical(cur_path / parts[i], ec);
    if (ec) {
      struct stat st {};
      if (!inside && ::fstatat(cur.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = "bad path";
      } else {
        error = io_error_text(EEXIST);  // a dangling link stands where a folder should be made
      }
      return false;
    }
    if (!fs::is_directory(canon, ec)) {
      error = io_error_text(i + 1 == count ? EEXIST : ENOTDIR);
      return false;
    }
    inside = is_inside(canon, root);
    cur = inside ? open_inside(root, canon, false, err)
                 : UniqueFd(::open(canon.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) {
      error = io_error_text(inside ? err : errno);
      return false;
    }
    cur_path = std::move(canon);
  }
  return true;
}

}  // namespace

std::optional<Target> resolve_target(App& app, std::string_view rel, bool create, std::string& error) {
  std::optional<fs::path> root = root_folder(app, error);
  if (!root) return std::nullopt;
  std::optional<std::vector<std::string>> parts = split_rel_path(rel);
  if (!parts) {
    error = "bad path";
    return std::nullopt;
  }
  Target target;
  target.path = *root;
  for (const std::string& part : *parts) target.path /= part;
  target.name = parts->back();

  if (create && !make_parents(*root, *parts, parts->size() - 1, error)) return std::nullopt;

  std::error_code ec;
  const fs::path canon_parent = fs::canonical(target.path.parent_path(), ec);
  if (ec) {
    error = "not found";
    return std::nullopt;
  }
  if (!is_inside(canon_parent, *root)) {
    error = "bad path";
    return std::nullopt;
  }
  int err = 0;
  target.folder = open_inside(*root, canon_parent, false, err);
  if (!target.folder) {
    // A file where the folder should be holds nothing: the target is simply not there. Anything
    // else means the folder changed since the checks.
    if (err == ENOTDIR) return target;
    error = "not found";
    return std::nullopt;
  }
  struct stat st {};
  if (::fstatat(target.folder.fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    error = "bad path";
    return std::nullopt;
  }
  return target;
}

std::optional<fs::path> resolve_path(App& app, std::string_view rel, bool create, std::string& error) {
  std::optional<Target> target = resolve_target(app, rel, create, error);
  if (!target) return std::nullopt;
  return std::move(target->path);
}

}  // namespace quarn
