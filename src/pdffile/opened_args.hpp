// The PDFs named on a command line.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace quarn {

// The canonical paths of the arguments after the first (the program's own path) that name existing
// regular files with the extension "pdf" in any letter case, in argument order, duplicates kept.
// Relative arguments are taken inside `cwd`; arguments that cannot be canonicalised are dropped.
std::vector<std::filesystem::path> pdf_paths_from_args(const std::vector<std::string>& args,
                                                       const std::filesystem::path& cwd);

}  // namespace quarn
