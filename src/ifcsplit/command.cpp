#include "ifcsplit/command.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "shell/text.hpp"
#include "workdir/paths.hpp"

namespace quarn {
namespace {

struct SplitResult {
  std::optional<std::vector<Piece>> pieces;
  std::string error;
};

// Old output goes; sub-folders and links, and whatever lies behind them, stay.
bool clear_output(int out_dir, std::string& error) {
  UniqueFd listing_fd(::openat(out_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = listing_fd ? ::fdopendir(listing_fd.fd) : nullptr;
  if (listing == nullptr) {
    error = io_error_text(errno);
    return false;
  }
  listing_fd.release();  // the listing owns it now
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(out_dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) ::unlinkat(out_dir, name.c_str(), 0);
  return true;
}

// Waits for the folder's lock; false with errno set when it cannot be had.
bool lock_folder(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<Piece>> run_ifc_split(const UniqueFd& out_dir, const UniqueFd& model, std::string& error) {
  // One split at a time per output folder, in this program or another instance of it: each clears
  // the folder and renames its files into place, which must never meet another's files. The lock
  // goes with the descriptor when the split has finished.
  const UniqueFd locked(::openat(out_dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!locked || !lock_folder(locked.fd)) {
    error = io_error_text(errno);
    return std::nullopt;
  }
  if (!clear_output(out_dir.fd, error)) return std::nullopt;
  // The splitter opens by path; the descriptors' names keep every open inside the folder and on
  // the model that passed the checks, even when a folder on the way is swapped for a link since.
  return split_ifc(fd_path(model.fd), fd_path(out_dir.fd), error);
}

Json split_answer(const std::string& dir, const std::vector<Piece>& pieces) {
  Json list = Json::array();
  for (const Piece& p : pieces) {
    Json j = Json::object();
    j["file"] = p.file;
    j["name"] = p.name;
    j["elements"] = p.elements;
    j["bytes"] = p.bytes;
    list.push_back(std::move(j));
  }
  Json out = Json::object();
  out["dir"] = dir;
  out["pieces"] = std::move(list);
  return out;
}

namespace {

// The checks that open the model and the output folder, then the split itself: all of it on the
// split's turn, so that a split waiting for its turn holds no open file.
SplitResult checked_split(App& app, const std::string& path, const std::string& dir) {
  SplitResult r;
  const std::optional<Target> model = resolve_target(app, path, false, r.error);
  if (!model) return r;
  // Non-blocking so that a FIFO cannot hold the thread; only plain files are split.
  UniqueFd model_fd;
  if (model->folder) {
    model_fd.reset(::openat(model->folder.fd, model->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  }
  struct stat st {};
  if (!model_fd || ::fstat(model_fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.error = "not found";
    return r;
  }
  std::optional<Target> placeholder = resolve_target(app, dir + "/x.ifc", true, r.error);
  if (!placeholder) return r;
  if (!placeholder->folder) {
    r.error = io_error_text(ENOTDIR);
    return r;
  }
  r.pieces = run_ifc_split(placeholder->folder, model_fd, r.error);
  return r;
}

// A split takes about two thirds of its model's size in memory and a descriptor for each storey
// file it writes at once, so only this many run at once, and only so many more wait.
Lane& split_lane() {
  static Lane lane(k_split_width, k_split_waiting);
  return lane;
}

}  // namespace

void quarn_ifc_split(Request&& req, std::string path) {
  if (!ascii_iends_with(path, ".ifc")) return answer_error(req, "not an IFC file");
  App& app = *req.app;
  std::string dir = path + ".floors";
  auto shared_req = std::make_shared<Request>(std::move(req));
  const bool taken = blocking_then<SplitResult>(
      *app.runtime, split_lane(), [&app, path = std::move(path), dir] { return checked_split(app, path, dir); },
      [shared_req, dir](SplitResult r) {
        if (!r.pieces) return answer_error(*shared_req, r.error);
        answer_json(*shared_req, split_answer(dir, *r.pieces));
      });
  if (!taken) answer_error(*shared_req, k_too_many_requests);
}

}  // namespace quarn
