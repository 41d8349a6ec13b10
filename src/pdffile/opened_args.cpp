/*
 * Filters a command line down to canonical PDF paths, silently skipping whatever does not qualify.
 */
#include "pdffile/opened_args.hpp"

#include "pdffile/opened.hpp"

namespace quarn {

namespace fs = std::filesystem;

std::vector<fs::path> pdf_paths_from_args(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<fs::path> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty()) continue;
    // An absolute argument replaces `cwd` here, as the path operator defines it.
    const fs::path joined = cwd / fs::path(args[i]);
    if (!is_pdf_file(joined)) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) continue;
    out.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace quarn
