#include "pdffile/opened_args.hpp"

#include "shell/text.hpp"

namespace quarn {

namespace fs = std::filesystem;

static bool has_pdf_extension(const fs::path& p) {
  // A name whose only dot is its first character has no extension.
  return ascii_iequals(p.filename().extension().native(), ".pdf");
}

std::vector<fs::path> pdf_paths_from_args(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<fs::path> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty()) continue;
    fs::path joined = cwd / fs::path(args[i]);
    std::error_code ec;
    if (!has_pdf_extension(joined) || !fs::is_regular_file(joined, ec)) continue;
    fs::path canonical = fs::canonical(joined, ec);
    if (ec) continue;
    out.push_back(std::move(canonical));
  }
  return out;
}

}  // namespace quarn
