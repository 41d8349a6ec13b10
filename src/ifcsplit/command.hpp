// The split command. Asynchronous: called on a runtime worker after "path" was decoded there.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "ifcsplit/writer.hpp"
#include "shell/fd.hpp"
#include "shell/request.hpp"

namespace quarn {

void quarn_ifc_split(Request&& req, std::string path);

// Clears the plain files of the open folder `out_dir` and splits the open model file `model` into it.
// Blocking.
std::optional<std::vector<Piece>> run_ifc_split(const UniqueFd& out_dir, const UniqueFd& model, std::string& error);

Json split_answer(const std::string& dir, const std::vector<Piece>& pieces);

}  // namespace quarn
