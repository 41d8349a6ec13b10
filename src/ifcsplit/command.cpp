#include "ifcsplit/command.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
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

// The output folder and the model, held open from the checks until the split has finished.
struct SplitFiles {
  UniqueFd out_dir;
  UniqueFd model;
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

}  // namespace

std::optional<std::vector<Piece>> run_ifc_split(const UniqueFd& out_dir, const UniqueFd& model, std::string& error) {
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

void quarn_ifc_split(Request&& req, std::string path) {
  if (!ascii_iends_with(path, ".ifc")) return answer_error(req, "not an IFC file");
  App& app = *req.app;
  std::string error;
  auto files = std::make_shared<SplitFiles>();
  const std::optional<Target> model = resolve_target(app, path, false, error);
  if (!model) return answer_error(req, error);
  // Non-blocking so that a FIFO cannot hold the worker; only plain files are split.
  if (model->folder) {
    files->model.reset(
        ::openat(model->folder.fd, model->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  }
  struct stat st {};
  if (!files->model || ::fstat(files->model.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return answer_error(req, "not found");
  }

  std::string dir = path + ".floors";
  std::optional<Target> placeholder = resolve_target(app, dir + "/x.ifc", true, error);
  if (!placeholder) return answer_error(req, error);
  if (!placeholder->folder) return answer_error(req, io_error_text(ENOTDIR));
  files->out_dir = std::move(placeholder->folder);

  auto shared_req = std::make_shared<Request>(std::move(req));
  blocking_then<std::shared_ptr<SplitResult>>(
      *app.runtime,
      [files]() {
        auto r = std::make_shared<SplitResult>();
        r->pieces = run_ifc_split(files->out_dir, files->model, r->error);
        return r;
      },
      [shared_req, dir](std::shared_ptr<SplitResult> r) {
        if (!r->pieces) return answer_error(*shared_req, r->error);
        answer_json(*shared_req, split_answer(dir, *r->pieces));
      });
}

}  // namespace quarn
