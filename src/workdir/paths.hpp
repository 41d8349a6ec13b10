// The working folder and the rules that keep every page-supplied path inside it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/fd.hpp"
#include "shell/utf8.hpp"

namespace quarn {

struct App;

// The folder "Quarn" in the documents folder (else in the home folder), created when missing and
// returned in canonical form. Worked out afresh on every call.
std::optional<std::filesystem::path> root_folder(App& app, std::string& error);

// Whether a relative path text from the page passes the path rules.
bool check_rel_path(std::string_view rel);

// The validated components of a relative path text ("/" and "\" both separate), or none when the
// text breaks a rule. Never holds "." or ".." and never starts at a root.
std::optional<std::vector<std::string>> split_rel_path(std::string_view rel);

// The working folder joined with a validated relative path. With `create`, the missing parent
// folders are made first (never through a link that leads out of the working folder).
// Errors: "no Documents folder", "bad path", "not found" or an I/O error text.
std::optional<std::filesystem::path> resolve_path(App& app, std::string_view rel, bool create,
                                                  std::string& error);

// A resolved path together with its folder held open. Work done through `folder` and `name` stays
// in the folder that passed the checks, even when a folder on the way is swapped for a link later.
struct Target {
  std::filesystem::path path;  // as resolve_path answers it
  UniqueFd folder;             // the parent folder (a path-only descriptor); none when it is a file
  std::string name;            // the final component
};

// resolve_path, also holding the parent folder open.
std::optional<Target> resolve_target(App& app, std::string_view rel, bool create, std::string& error);

// Opens `folder` (canonical, inside the canonical `root`) by walking down from the root without
// following any link: a folder on the way that has become a link since it was checked fails the walk
// instead of leading elsewhere. `readable` gives a descriptor that can list the folder; otherwise a
// path-only one. On failure answers an invalid descriptor and sets `err` to the system error.
UniqueFd open_inside(const std::filesystem::path& root, const std::filesystem::path& folder, bool readable,
                     int& err);

// Whether `path` equals `root` or lies below it, compared by whole components.
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// The path carried by header "x-quarn-path": the value of the first pair of the form-encoded text
// "p=" + value ("+" is a space, "%" and two hex digits one byte, "&" ends it), as lossy UTF-8.
std::string decode_form_path(std::string_view value);

}  // namespace quarn
