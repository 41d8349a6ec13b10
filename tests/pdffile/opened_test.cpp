/*
 * Checks the list of opened PDFs and the commands that serve them by number. A PDF's number is its
 * position in the list, so entries are appended and stay even after the file is deleted. The
 * commands look at the file afresh on each call, which is why size and presence may change between
 * two answers while the number holds. Leaving out `n`, or giving null, means the first entry.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "pdf_fixture.hpp"

namespace quarn {
namespace {

using namespace pdf_test;

// Equality is decided on the text alone, without touching the disk: repeated slashes, a trailing
// slash and an inner "." do not count, while "..", letter case and the root do.
TEST(SamePath, ComparesComponentsExactly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/x/a.pdf", "/x/a.pdf", true},
      {"/x/a.pdf", "/x//a.pdf", true},
      {"/x/a.pdf", "/x/a.pdf/", true},
      {"/x/a.pdf", "/x/./a.pdf", true},
      {"/x/a.pdf", "/x/A.pdf", false},   // case matters
      {"/x/a.pdf", "x/a.pdf", false},    // the root is a component
      {"/x/a.pdf", "/x/y/../a.pdf", false},  // no resolving
      {"/x/a.pdf", "/x\\a.pdf", false},  // a backslash is part of a name here
      {"./a.pdf", "a.pdf", false},       // a leading "." stays
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(AddOpened, KeepsTheFirstNumberOfEqualPaths) {
  PdfApp t;
  // The same PDF named twice on the command line keeps two numbers.
  t.open({"/x/a.pdf", "/x/a.pdf"});
  // Numbers 0 and 1 are taken by the two a.pdf entries. "/x//a.pdf" matches the first and gives 0,
  // b.pdf is appended as 2 and its form with a slash gives 2 again, and A.pdf differs by case and
  // becomes 3.
  EXPECT_EQ(add_opened(t.opened(), {"/x//a.pdf", "/x/b.pdf", "/x/b.pdf/", "/x/A.pdf"}),
            (std::vector<std::uint64_t>{0, 2, 2, 3}));
  EXPECT_EQ(t.opened_now(), (std::vector<fs::path>{"/x/a.pdf", "/x/a.pdf", "/x/b.pdf", "/x/A.pdf"}));
  EXPECT_EQ(opened_path(t.opened(), std::nullopt), fs::path("/x/a.pdf"));
  EXPECT_EQ(opened_path(t.opened(), 3), fs::path("/x/A.pdf"));
  EXPECT_EQ(opened_path(t.opened(), 4), std::nullopt);
}

TEST(PdfRead, SlicesOfTheFile) {
  PdfApp t;
  t.open({t.pdf("a.pdf", "%PDF-0123456789")});  // 15 bytes
  struct Case {
    const char* args;
    std::string want;
  };
  // A range past the end is cut to what the file holds and is no error. In the row with the two
  // largest 64-bit numbers, start plus length would wrap around, so the end cannot be found by a
  // plain addition.
  const Case cases[] = {
      {R"({"at":0,"len":5})", "%PDF-"},
      {R"({"n":0,"at":5,"len":100})", "0123456789"},  // the rest
      {R"({"at":14,"len":1})", "9"},
      {R"({"at":15,"len":1})", ""},                    // at the end
      {R"({"at":16,"len":1})", ""},                    // past it
      {R"({"at":18446744073709551615,"len":18446744073709551615})", ""},
      {R"({"at":3,"len":0})", ""},
      {R"({"n":1,"at":0,"len":1})", "error: no file"},
      {R"({"at":0})", "error: invalid args `len` for command `quarn_pdf_read`: command quarn_pdf_read missing required key len"},
  };
  for (const auto& c : cases) {
    const Outcome o = call_json(t, "quarn_pdf_read", c.args);
    EXPECT_EQ(seen(o), c.want) << c.args;
    // File content travels as a raw answer even when it is empty; only the two error rows have the
    // error kind.
    EXPECT_EQ(o.answer.kind, c.want.rfind("error", 0) == 0 ? Answer::Kind::error : Answer::Kind::raw) << c.args;
  }
}

TEST(PdfRead, AtMost32MiBInOneAnswer) {
  PdfApp t;
  const fs::path big = t.pdf("big.pdf");
  // Sets the length to 33554532 bytes without writing them. Reading from 0 is cut at 33554432, and
  // from 33554400 there are 33554532 - 33554400 = 132 bytes left.
  fs::resize_file(big, 33554432 + 100);
  t.open({big});
  EXPECT_EQ(answer_bytes(call_json(t, "quarn_pdf_read", R"({"at":0,"len":40000000})").answer).size(), 33554432u);
  EXPECT_EQ(answer_bytes(call_json(t, "quarn_pdf_read", R"({"at":33554400,"len":40000000})").answer).size(), 132u);
}

TEST(PdfRead, FilesThatCannotBeRead) {
  PdfApp t;
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_read", R"({"at":0,"len":1})")), "error: no file");  // nothing opened
  const fs::path gone = t.pdf("gone.pdf");
  fs::remove(gone);
  fs::create_directory(t.docs / "folder.pdf");
  // Opening a pipe for reading normally waits for a writer. None comes here, so a read that did
  // not guard against this would hang the test.
  ASSERT_EQ(::mkfifo((t.docs / "pipe.pdf").c_str(), 0600), 0);
  t.open({gone, t.docs / "folder.pdf", t.docs / "pipe.pdf"});
  // These numbers exist but their files cannot be read, hence "not found"; "no file" is kept for a
  // number that has no entry.
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(seen(call_json(t, "quarn_pdf_read", R"({"at":0,"len":1,"n":)" + std::to_string(n) + "}")),
              "error: not found")
        << n;
}

TEST(PdfCountAndOpened, AnswerTheListAndTheFilesNow) {
  PdfApp t;
  EXPECT_EQ(seen(call(t, "quarn_pdf_count")), "0");
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_opened", "{}")), "null");
  const fs::path a = t.pdf("Plan \xE2\x80\x93 A.pdf", "%PDF-1");
  // A name that is not valid UTF-8 is still opened and measured; in the JSON answer the bad byte
  // becomes U+FFFD.
  const fs::path bad = t.docs / "bad\xFF.pdf";
  write_file(bad, "%PDF-12");
  t.open({a, bad});
  EXPECT_EQ(seen(call(t, "quarn_pdf_count")), "2");
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_opened", R"({"n":null})")), R"({"name":"Plan – A.pdf","size":6})");
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_opened", R"({"n":1})")), "{\"name\":\"bad\xEF\xBF\xBD.pdf\",\"size\":7}");
  // The file grows after it was opened, and the next answer has to give 14 bytes instead of the
  // earlier 6.
  write_file(a, "%PDF-1.7 grown");
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_opened", "{}")), R"({"name":"Plan – A.pdf","size":14})");
  fs::remove(a);
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_opened", "{}")), "null");
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_opened", R"({"n":2})")), "null");
  EXPECT_EQ(seen(call(t, "quarn_pdf_count")), "2");  // a number stays taken
}

TEST(PdfReveal, ShowsTheFileOrItsFolder) {
  PdfApp t;
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_reveal", "{}")), "error: no file");
  const fs::path a = t.pdf("a.pdf");
  const fs::path gone = t.docs / "sub" / "gone.pdf";
  fs::create_directories(gone.parent_path());
  // One entry for each outcome: a file that exists is shown, one whose folder alone is left has
  // that folder opened, and one without either gives an error.
  t.open({a, gone, t.dir.path / "nothing" / "gone.pdf"});
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_reveal", "{}")), "null");
  EXPECT_EQ(t.platform.shown, std::vector<fs::path>{a});
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_reveal", R"({"n":1})")), "null");
  EXPECT_EQ(t.platform.opened, std::vector<std::string>{(t.docs / "sub").string()});
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_reveal", R"({"n":2})")), "error: no folder");
  // Two in total means that the failed third call handed nothing to the platform.
  EXPECT_EQ(t.platform.shown.size() + t.platform.opened.size(), 2u);
}

}  // namespace
}  // namespace quarn
