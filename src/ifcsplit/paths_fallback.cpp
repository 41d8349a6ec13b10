// Temporary stand-in for the working-folder path functions, compiled only while the Documents
// area's own header is missing. Remove once it lands.
#include "ifcsplit/paths_use.hpp"

#ifdef QUARN_IFC_PATHS_STANDIN
#include <algorithm>
#include <array>

#include "shell/platform.hpp"
#include "shell/request.hpp"

namespace quarn {

std::optional<std::filesystem::path> root_folder(App& app, std::string& error) {
  auto docs = app.platform->known_folder(KnownFolder::documents);
  if (!docs) docs = app.platform->known_folder(KnownFolder::profile);
  if (!docs) {
    error = "no Documents folder";
    return std::nullopt;
  }
  std::filesystem::path root = *docs / "Quarn";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  // `canonical` needs a path that exists, so the folder is created first; a failure of either call
  // ends up in `ec`.
  if (!ec) root = std::filesystem::canonical(root, ec);
  if (ec) {
    error = io_error_text(ec);
    return std::nullopt;
  }
  return root;
}

bool check_rel_path(std::string_view rel) {
  if (rel.empty() || rel.size() > 400) return false;
  std::size_t parts = 0;
  std::size_t i = 0;
  // The `<=` allows one more pass after a trailing separator, so "a/" yields an empty component
  // and is refused, as are "/a" and "a//b".
  while (i <= rel.size()) {
    std::size_t j = rel.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    // Refusing a leading dot also rules out "." and ".." as components.
    if (c.empty() || c.size() > 160 || c.front() == '.' || c.back() == '.' || c.back() == ' ') return false;
    // Read as unsigned, because UTF-8 bytes from 0x80 up could otherwise be negative and fail the
    // control character test.
    for (unsigned char ch : c) {
      if (ch < 0x20 || ch == 0x7f || std::string_view("<>:\"|?*").find(static_cast<char>(ch)) != std::string_view::npos)
        return false;
    }
    ++parts;
    i = j + 1;
  }
  return parts <= 6;
}

std::optional<std::filesystem::path> resolve_path(App& app, std::string_view rel, bool create, std::string& error) {
  // Checked first, so that a refused path does not create the root folder, which `root_folder`
  // does even when `create` is false.
  if (!check_rel_path(rel)) {
    error = "bad path";
    return std::nullopt;
  }
  auto root = root_folder(app, error);
  if (!root) return std::nullopt;
  std::string joined(rel);
  std::replace(joined.begin(), joined.end(), '\\', '/');
  std::filesystem::path p = *root / joined;
  // Creates only the folders above the path, not its last component.
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) {
      error = io_error_text(ec);
      return std::nullopt;
    }
  }
  return p;
}

}  // namespace quarn
#endif
