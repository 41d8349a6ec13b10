// The split command. Asynchronous: called on a runtime worker after "path" was decoded there.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "ifcsplit/writer.hpp"
#include "shell/fd.hpp"
#include "shell/request.hpp"

namespace quarn {

// Splits that run at once, and splits that may wait for their turn beyond them; a split asked for
// beyond both is answered "too many requests" at once. Two at once finish a burst in about 0.6 of
// the time one at a time takes, for twice the memory (bench/README.md).
inline constexpr std::size_t k_split_width = 2;
inline constexpr std::size_t k_split_waiting = 8;

void quarn_ifc_split(Request&& req, std::string path);

// Clears the plain files of the open folder `out_dir` and splits the open model file `model` into it,
// holding the folder's lock throughout: a second split of the same folder waits. Blocking.
std::optional<std::vector<Piece>> run_ifc_split(const UniqueFd& out_dir, const UniqueFd& model, std::string& error);

Json split_answer(const std::string& dir, const std::vector<Piece>& pieces);

}  // namespace quarn
