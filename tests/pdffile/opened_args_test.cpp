/*
 * Checks which command-line arguments count as PDFs to open: existing regular files with a pdf
 * extension in either case, returned as resolved paths in argument order, repeats included.
 * Relative arguments are joined to the folder passed in, not to the process's working folder. Each
 * test builds its own temporary folders.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "pdffile/opened_args.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

TEST(PdfPathsFromArgs, KeepsExistingPdfFilesInArgumentOrder) {
  test::TempDir dir;
  // Results come back with links resolved, so the expected paths must start from a resolved folder
  // too; a temporary folder reached through a link would otherwise fail the comparison.
  fs::path base = fs::canonical(dir.path);
  // ".pdf" is left out because a leading dot starts a name, not an extension.
  for (const char* name : {"a.pdf", "Plan.PDF", "notes.txt", ".pdf", "b.pdfx"}) std::ofstream(base / name) << "%PDF";
  fs::create_directory(base / "folder.pdf");
  fs::create_directory(base / "sub");
  std::ofstream(base / "sub" / "c.pdf") << "%PDF";
  fs::create_symlink(base / "a.pdf", base / "link.pdf");
  fs::create_symlink(base / "gone.pdf", base / "dangling.pdf");

  struct Case {
    std::vector<std::string> args;  // the program path first
    std::vector<fs::path> want;
  };
  const Case cases[] = {
      {{"quarn-velmo"}, {}},
      {{}, {}},
      {{"a.pdf"}, {}},  // the first argument is the program's own path
      {{"quarn-velmo", "a.pdf", "notes.txt", "a.pdf"}, {base / "a.pdf", base / "a.pdf"}},
      {{"quarn-velmo", "Plan.PDF", ".pdf", "b.pdfx", "folder.pdf", "missing.pdf", ""}, {base / "Plan.PDF"}},
      {{"quarn-velmo", "sub/../sub/c.pdf", (base / "a.pdf").string()}, {base / "sub" / "c.pdf", base / "a.pdf"}},
      {{"quarn-velmo", "link.pdf", "dangling.pdf"}, {base / "a.pdf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pdf_paths_from_args(c.args, base), c.want) << ::testing::PrintToString(c.args);
}

TEST(PdfPathsFromArgs, RelativeArgumentsFollowTheGivenFolder) {
  test::TempDir one, two;
  std::ofstream(two.path / "plan.pdf") << "%PDF";
  EXPECT_TRUE(pdf_paths_from_args({"p", "plan.pdf"}, one.path).empty());
  EXPECT_EQ(pdf_paths_from_args({"p", "plan.pdf"}, two.path),
            std::vector<fs::path>{fs::canonical(two.path / "plan.pdf")});
}

}  // namespace
}  // namespace quarn
