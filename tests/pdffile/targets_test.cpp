#include <gtest/gtest.h>

#include "pdf_fixture.hpp"
#include "pdffile/lists.hpp"
#include "pdffile/targets.hpp"

namespace quarn {
namespace {

using namespace pdf_test;

TEST(SuggestedName, CleanedOfWhatCannotStandInAName) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Q1/Q2: Report?.pdf", "Q1Q2 Report.pdf"},
      {"a\\b*c\"d<e>f|g", "abcdefg.pdf"},
      {"  .pdf.pdf", std::nullopt},
      {" x .pdf", "x.pdf"},
      {"Report.PDF", "Report.PDF.pdf"},
      {"Report.pdf.PDF", "Report.pdf.PDF.pdf"},
      {"tab\there\x7f\xC2\x85\xC2\x9F", "tabhere.pdf"},  // controls, C1 ones included
      {"\xE3\x80\x80Plan\xC2\xA0", "Plan.pdf"},           // Unicode white space at the ends
      {"Pl\xC3\xA4n 2", "Pl\xC3\xA4n 2.pdf"},
      {"", std::nullopt},
      {"???", std::nullopt},
      {".pdf .pdf", ".pdf.pdf"},  // no trimming between the cuts
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(clean_suggested_name(name), want) << name;
}

TEST(FreeName, SkipsFilesOnDiskAndNamesReservedBefore) {
  PdfApp t;
  const fs::path folder = t.docs / "free";
  fs::create_directories(folder);
  EXPECT_EQ(free_pdf_name(folder, "Plan"), folder / "Plan - Quarn.pdf");
  write_file(folder / "Plan - Quarn.pdf", "x");
  fs::create_directory(folder / "Plan - Quarn 2.pdf");
  fs::create_symlink(folder / "nowhere", folder / "Plan - Quarn 3.pdf");  // a broken link counts as free
  EXPECT_EQ(free_pdf_name(folder, "Plan"), folder / "Plan - Quarn 3.pdf");
  add_made_this_run(folder / "Plan - Quarn 3.pdf");
  EXPECT_EQ(free_pdf_name(folder, "Plan"), folder / "Plan - Quarn 4.pdf");
  for (int i = 4; i <= 999; ++i) write_file(folder / ("Plan - Quarn " + std::to_string(i) + ".pdf"), "");
  EXPECT_EQ(free_pdf_name(folder, "Plan"), std::nullopt);
}

TEST(PdfCopy, ReservesFreeNamesBesideTheSource) {
  PdfApp t;
  const fs::path plan = t.pdf("copy/Plan.v2.pdf");
  t.open({plan});
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_copy", "{}")), R"({"n":1,"name":"Plan.v2 - Quarn.pdf"})");
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_copy", R"({"n":0})")), R"({"n":2,"name":"Plan.v2 - Quarn 2.pdf"})");
  EXPECT_EQ(t.opened_now(), (std::vector<fs::path>{plan, t.docs / "copy/Plan.v2 - Quarn.pdf",
                                                   t.docs / "copy/Plan.v2 - Quarn 2.pdf"}));
  EXPECT_TRUE(made_this_run(t.docs / "copy/Plan.v2 - Quarn.pdf"));
  EXPECT_FALSE(fs::exists(t.docs / "copy/Plan.v2 - Quarn.pdf"));  // only a name, no file
  // A made PDF is writable already: its own number, nothing new.
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_copy", R"({"n":2})")), R"({"n":2,"name":"Plan.v2 - Quarn 2.pdf"})");
  EXPECT_EQ(t.opened_now().size(), 3u);
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_copy", R"({"n":3})")), "error: no file");
  EXPECT_TRUE(load_made_list(t.app).empty());  // the lists change only when a copy is written
}

TEST(PdfCopy, SourcesWithoutFolderOrName) {
  PdfApp t;
  t.open({"/", "/x/.."});
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_copy", R"({"n":0})")), "error: no folder");
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_copy", R"({"n":1})")), "error: no name");
}

struct SaveAs : ::testing::Test {
  PdfApp t;
  fs::path folder = t.docs / "save";
  fs::path plan = t.pdf("save/Plan.pdf");

  std::string save_as(const std::string& args, std::optional<fs::path> answer) {
    t.platform.save_answers.push_back(std::move(answer));
    const Outcome o = call_json(t, "quarn_pdf_save_as", args);
    EXPECT_FALSE(o.answered_on_main) << args;  // the task answers from a worker
    return seen(o);
  }
};

TEST_F(SaveAs, AsksInTheSourceFolderWithACleanSuggestion) {
  t.open({plan});
  write_file(folder / "Plan - Quarn.pdf", "x");
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "Plan - Quarn 2.pdf"},
      {R"({"name":null})", "Plan - Quarn 2.pdf"},
      {R"({"name":"  .pdf.pdf"})", "Plan - Quarn 2.pdf"},
      {R"({"name":"Q1/Q2: Report?.pdf"})", "Q1Q2 Report.pdf"},
  };
  for (const auto& [args, suggested] : cases) {
    EXPECT_EQ(save_as(args, std::nullopt), "null") << args;  // cancelled
    ASSERT_FALSE(t.platform.save_asked.empty());
    const SaveDialog& asked = t.platform.save_asked.back();
    EXPECT_EQ(asked.folder, folder) << args;
    EXPECT_EQ(asked.file_name, suggested) << args;
    EXPECT_EQ(asked.filter_name, "PDF");
    EXPECT_EQ(asked.filter_extension, "pdf");
  }
  // Cancelling records nothing.
  EXPECT_EQ(t.opened_now(), std::vector<fs::path>{plan});
  EXPECT_FALSE(made_this_run(folder / "Plan - Quarn 2.pdf"));
}

TEST_F(SaveAs, ReservesTheChoiceWithThePdfExtension) {
  t.open({plan});
  const std::pair<const char*, const char*> cases[] = {
      {"Report", "Report.pdf"},
      {"Memo.docx", "Memo.pdf"},
      {"Scan.PDF", "Scan.PDF"},
      {"Notes.", "Notes.pdf"},
      {".hidden", ".hidden.pdf"},
  };
  std::uint64_t n = 1;
  for (const auto& [chosen, reserved] : cases) {
    EXPECT_EQ(save_as("{}", folder / chosen), Json({{"n", n++}, {"name", reserved}}).dump()) << chosen;
    EXPECT_TRUE(made_this_run(folder / reserved)) << chosen;
    EXPECT_EQ(t.opened_now().back(), folder / reserved);
  }
  // An existing file that was not opened is the user's choice to replace.
  write_file(folder / "Existing.pdf", "old");
  EXPECT_EQ(save_as("{}", folder / "Existing.pdf"), Json({{"n", n++}, {"name", "Existing.pdf"}}).dump());
}

TEST_F(SaveAs, NeverReservesAPdfThatWasOnlyOpened) {
  const fs::path other = t.pdf("save/Other.pdf");
  t.open({plan, other});
  // The source itself and another opened PDF: a free name beside the choice instead.
  EXPECT_EQ(save_as("{}", plan), R"({"n":2,"name":"Plan - Quarn.pdf"})");
  EXPECT_EQ(save_as(R"({"n":0})", folder / "Other"), R"({"n":3,"name":"Other - Quarn.pdf"})");
  // The same choice again: it was made in this run, so it is kept and keeps its number.
  EXPECT_EQ(save_as(R"({"n":0})", folder / "Other - Quarn.pdf"), R"({"n":3,"name":"Other - Quarn.pdf"})");
  // A PDF made in an earlier run is kept too, under its own number.
  const fs::path earlier = t.pdf("save/Earlier.pdf");
  write_file(t.made_file(), path_array({earlier}));
  add_opened(t.opened(), {earlier});
  EXPECT_EQ(save_as(R"({"n":1})", earlier), R"({"n":4,"name":"Earlier.pdf"})");
  EXPECT_EQ(t.opened_now().size(), 5u);
}

// The dialog answers a path as the user reached it: through a linked folder, a linked file or a
// second name of the same file. Only the file counts.
TEST_F(SaveAs, NeverReservesAnOpenedPdfReachedAnotherWay) {
  const fs::path other = t.pdf("save/Other.pdf");
  const fs::path gone = folder / "Gone.pdf";  // opened, then deleted: its place still counts
  const fs::path made_before = t.pdf("save/Made.pdf");
  write_file(t.made_file(), path_array({made_before}));
  const fs::path link = t.docs / "link";
  fs::create_directory_symlink(folder, link);
  fs::create_symlink(plan, t.docs / "plan-link.pdf");
  fs::create_hard_link(other, t.docs / "other-twin.pdf");
  write_file(folder / "Unopened.pdf", "old");
  t.open({plan, other, gone, made_before});
  struct Case {
    const char* what;
    fs::path chosen;
    const char* reserved;  // the file name, in the chosen folder
  };
  const Case cases[] = {
      {"the source through a linked folder", link / "Plan.pdf", "Plan - Quarn.pdf"},
      {"an opened PDF through a linked folder", link / "Other.pdf", "Other - Quarn.pdf"},
      {"an opened PDF without its extension", link / "Other", "Other - Quarn 2.pdf"},
      {"a link to the source", t.docs / "plan-link.pdf", "plan-link - Quarn.pdf"},
      {"a second name of an opened PDF", t.docs / "other-twin.pdf", "other-twin - Quarn.pdf"},
      {"a deleted opened PDF through a linked folder", link / "Gone.pdf", "Gone - Quarn.pdf"},
      {"a PDF made in an earlier run", link / "Made.pdf", "Made.pdf"},
      {"a file nobody opened", link / "Unopened.pdf", "Unopened.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = save_as(R"({"n":0})", c.chosen);
    ASSERT_EQ(Json::parse(answer, nullptr, false).value("name", ""), c.reserved) << answer;
    EXPECT_EQ(t.opened_now().back(), c.chosen.parent_path() / c.reserved);
  }
  EXPECT_EQ(read_file(plan), "%PDF-1.7\n%%EOF\n");
  EXPECT_EQ(read_file(other), "%PDF-1.7\n%%EOF\n");
}

TEST(SameFile, ComparesTheFileNotTheSpelling) {
  PdfApp t;
  const fs::path real = t.docs / "real";
  const fs::path plan = t.pdf("real/Plan.pdf");
  fs::create_directory_symlink(real, t.docs / "link");
  fs::create_hard_link(plan, t.docs / "twin.pdf");
  const struct {
    fs::path a, b;
    bool same;
  } cases[] = {
      {plan, t.docs / "link/Plan.pdf", true},
      {plan, t.docs / "link/../real//Plan.pdf", true},
      {plan, t.docs / "twin.pdf", true},
      {plan, real / "plan.pdf", false},                             // case matters
      {real / "New.pdf", t.docs / "link/New.pdf", true},             // neither exists: same place
      {real / "New.pdf", t.docs / "link/Newer.pdf", false},
      {real / "New.pdf", plan, false},                               // one exists, one not
      {t.docs / "missing/New.pdf", t.docs / "missing//New.pdf", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST_F(SaveAs, Errors) {
  EXPECT_EQ(save_as("{}", std::nullopt), "error: no file");
  t.platform.save_answers.clear();
  t.open({plan});
  EXPECT_EQ(save_as(R"({"n":"0"})", std::nullopt),
            "error: invalid args `n` for command `quarn_pdf_save_as`: invalid type: string \"0\", expected u64");
  EXPECT_TRUE(t.platform.save_asked.empty());  // no dialog for a request that fails first
}

}  // namespace
}  // namespace quarn
