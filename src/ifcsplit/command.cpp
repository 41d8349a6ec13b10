#include "ifcsplit/command.hpp"

#include <memory>

#include "workdir/paths.hpp"
#include "shell/app.hpp"
#include "shell/runtime.hpp"
#include "shell/text.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

struct SplitResult {
  std::optional<std::vector<Piece>> pieces;
  std::string error;
};

}  // namespace

std::optional<std::vector<Piece>> run_ifc_split(const fs::path& out_dir, const fs::path& model, std::string& error) {
  std::error_code ec;
  fs::directory_iterator it(out_dir, ec);
  if (ec) {
    error = io_error_text(ec);
    return std::nullopt;
  }
  // Old output goes; sub-folders and links, and whatever lies behind them, stay.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    fs::file_status st = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    fs::remove(it->path(), entry_ec);
  }
  return split_ifc(model, out_dir, error);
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
  std::optional<fs::path> model = resolve_path(app, path, false, error);
  if (!model) return answer_error(req, error);
  std::error_code ec;
  if (!fs::is_regular_file(*model, ec)) return answer_error(req, "not found");

  std::string dir = path + ".floors";
  std::optional<fs::path> placeholder = resolve_path(app, dir + "/x.ifc", true, error);
  if (!placeholder) return answer_error(req, error);
  fs::path out_dir = placeholder->parent_path();
  if (out_dir.empty()) return answer_error(req, "bad path");

  auto shared_req = std::make_shared<Request>(std::move(req));
  blocking_then<std::shared_ptr<SplitResult>>(
      *app.runtime,
      [out_dir, model = *model]() {
        auto r = std::make_shared<SplitResult>();
        r->pieces = run_ifc_split(out_dir, model, r->error);
        return r;
      },
      [shared_req, dir](std::shared_ptr<SplitResult> r) {
        if (!r->pieces) return answer_error(*shared_req, r->error);
        answer_json(*shared_req, split_answer(dir, *r->pieces));
      });
}

}  // namespace quarn
