/*
 * Sends PDF bytes piece by piece to the quarn_pdf_write command and checks its answers, the files
 * on disk and the made and recent lists. The headers give the PDF's number, the offset of the
 * piece and whether it is the last. Pieces gather in a ".part" file beside the target, and the
 * target changes only when the last piece is accepted. Each test starts with PDF 0 merely opened
 * and PDF 1 reserved as its copy.
 */
#include <gtest/gtest.h>

#include "pdf_fixture.hpp"
#include "pdffile/lists.hpp"
#include "pdffile/targets.hpp"
#include "shell/fd.hpp"

namespace quarn {
namespace {

using namespace pdf_test;

struct PdfWrite : ::testing::Test {
  PdfApp t;
  // Must stay declared after t, because the initializer writes into t's documents folder.
  fs::path source = t.pdf("w/Plan.pdf", "%PDF-source");
  fs::path target;  // reserved by a copy, number 1

  void SetUp() override {
    t.open({source});
    // The copy reserves a name without making a file, so the target is absent when a test begins.
    // The headers in the tests rely on it being number 1.
    ASSERT_EQ(seen(call_json(t, "quarn_pdf_copy", "{}")), R"({"n":1,"name":"Plan - Quarn.pdf"})");
    target = t.docs / "w" / "Plan - Quarn.pdf";
  }
  std::string write(std::string_view body, Headers headers) {
    return seen(call_raw(t, "quarn_pdf_write", bytes_of(body), std::move(headers)));
  }
  // The suffix goes after the whole name, giving "Plan - Quarn.pdf.part"; replacing the extension
  // would lose ".pdf" and look at another file.
  fs::path part() const { return fs::path(target.native() + ".part"); }
};

TEST_F(PdfWrite, OnePieceFinishesTheFileAndTheLists) {
  // The answer is the length written so far: 12 for these 12 bytes.
  EXPECT_EQ(write("%PDF-1.7 one", {{"x-quarn-n", "1"}, {"x-quarn-at", "0"}, {"x-quarn-last", "1"}}), "12");
  EXPECT_EQ(read_file(target), "%PDF-1.7 one");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(load_made_list(t.app), std::vector<fs::path>{target});
  EXPECT_EQ(load_recent_list(t.app).front(), target);
  // Written again in the same run: still made, still writable.
  EXPECT_EQ(write("%PDF-2", {{"x-quarn-n", "1"}, {"x-quarn-at", "0"}, {"x-quarn-last", "1"}}), "6");
  EXPECT_EQ(read_file(target), "%PDF-2");
}

TEST_F(PdfWrite, TwoPiecesTouchTheTargetOnlyAtTheLast) {
  write_file(target, "the user's old file");
  // Header names match in any case. If "X-Quarn-N" were missed, the number would fall back to 0
  // and the answer would be "not a copy".
  EXPECT_EQ(write("%PDF-abc", {{"X-Quarn-N", "1"}, {"x-quarn-at", "0"}}), "8");
  EXPECT_EQ(read_file(part()), "%PDF-abc");
  EXPECT_EQ(read_file(target), "the user's old file");
  EXPECT_FALSE(fs::exists(t.recent_file()));
  // The same piece again, or one at another offset, is refused and changes nothing.
  EXPECT_EQ(write("%PDF-abc", {{"x-quarn-n", "1"}, {"x-quarn-at", "0"}}), "8");  // a new start empties it
  // The piece file holds 8 bytes, so a piece at 9 would leave a gap. The refusal keeps those 8
  // bytes, which lets the next call carry on.
  EXPECT_EQ(write("defg", {{"x-quarn-n", "1"}, {"x-quarn-at", "9"}, {"x-quarn-last", "1"}}),
            "error: offset does not match");
  // A leading plus is accepted: "+8" reads as 8, and 8 + 4 bytes answers 12.
  EXPECT_EQ(write("defg", {{"x-quarn-n", "1"}, {"x-quarn-at", "+8"}, {"x-quarn-last", "1"}}), "12");
  // The last piece took the piece file away, and only offset 0 starts a new one, so there is
  // nothing to continue.
  EXPECT_EQ(write("defg", {{"x-quarn-n", "1"}, {"x-quarn-at", "8"}, {"x-quarn-last", "1"}}),
            "error: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(target), "%PDF-abcdefg");
}

TEST_F(PdfWrite, OnlyExactlyOneMarksTheLastPiece) {
  // Each round starts at offset 0 and empties the piece file, so the answer stays 5 instead of
  // growing to 10.
  for (const char* last : {"true", "01", "1 ", "0", "", "\x31\x01"}) {
    EXPECT_EQ(write("%PDF-", {{"x-quarn-n", "1"}, {"x-quarn-at", "0"}, {"x-quarn-last", last}}), "5") << last;
    EXPECT_TRUE(fs::exists(part())) << last;
    EXPECT_FALSE(fs::exists(target)) << last;
  }
  // An empty last piece at the piece file's length finishes it.
  EXPECT_EQ(write("", {{"x-quarn-n", "1"}, {"x-quarn-at", "5"}, {"x-quarn-last", "1"}}), "5");
  EXPECT_EQ(read_file(target), "%PDF-");
}

TEST_F(PdfWrite, ChecksInOrder) {
  const std::string big(33554433, '%');
  struct Case {
    std::string body;
    Headers headers;
    std::string want;
  };
  // The first row breaks both the size and the offset rule, and the size answer wins. "%PDF" fails
  // because the signature needs its fifth byte, the dash. The last row depends on the refusals
  // before it leaving no piece file to open at 12.
  const Case cases[] = {
      {big, {{"x-quarn-at", "x"}}, "error: piece too big"},
      {"%PDF-", {{"x-quarn-n", "1"}}, "error: no offset"},
      {"%PDF-", {{"x-quarn-n", "1"}, {"x-quarn-at", ""}}, "error: no offset"},
      {"%PDF-", {{"x-quarn-n", "1"}, {"x-quarn-at", "-12"}}, "error: no offset"},
      {"%PDF-", {{"x-quarn-n", "1"}, {"x-quarn-at", "1\xC3\xA9"}}, "error: no offset"},
      {"%PDF-", {{"x-quarn-n", "7"}, {"x-quarn-at", "0"}}, "error: no file"},
      // "x-quarn-n" absent or not a number: PDF 0, which was only opened.
      {"%PDF-", {{"x-quarn-at", "0"}}, "error: not a copy"},
      {"%PDF-", {{"x-quarn-n", "abc"}, {"x-quarn-at", "0"}}, "error: not a copy"},
      {"%PDF-", {{"x-quarn-n", "-1"}, {"x-quarn-at", "0"}}, "error: not a copy"},
      {"", {{"x-quarn-n", "1"}, {"x-quarn-at", "0"}}, "error: not a PDF"},
      {"%PDF", {{"x-quarn-n", "1"}, {"x-quarn-at", "0"}}, "error: not a PDF"},
      {"%pdf-1.7", {{"x-quarn-n", "1"}, {"x-quarn-at", "0"}, {"x-quarn-last", "1"}}, "error: not a PDF"},
      {"%PDF-", {{"x-quarn-n", "1"}, {"x-quarn-at", "12"}}, "error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.body, c.headers), c.want) << c.want;
  EXPECT_EQ(seen(call_json(t, "quarn_pdf_write", "{}", {{"x-quarn-n", "1"}, {"x-quarn-at", "0"}})),
            "error: raw body expected");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(target));
  // Three rows fall back to PDF 0, so the source must still hold its own bytes.
  EXPECT_EQ(read_file(source), "%PDF-source");
}

// A large piece by the fast road stays in its memory file: its first bytes are read from there.
TEST_F(PdfWrite, AFirstPieceInItsMemoryFileIsCheckedLikeAnyOther) {
  const std::size_t size = (std::size_t{1} << 20) + 1;
  struct Case {
    const char* what;
    std::string head;
    std::string want;
  };
  // The refused case comes first: the accepted one leaves a target behind, which would break the
  // check that none exists.
  const Case cases[] = {
      {"not a PDF", "PK\x03\x04", "error: not a PDF"},
      {"a PDF", "%PDF-1.7", std::to_string(size)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.head + std::string(size - c.head.size(), 'x');
    int err = 0;
    Body body = body_from_file(memory_file_of(bytes.data(), bytes.size(), err), bytes.size());
    // Without a file in the body, the bytes would not be read from a memory file and the test
    // would miss its purpose.
    ASSERT_TRUE(body.file) << err;
    const Headers first = {{"x-quarn-n", "1"}, {"x-quarn-at", "0"}, {"x-quarn-last", "1"}};
    EXPECT_EQ(seen(call(t, "quarn_pdf_write", std::move(body), first)), c.want);
    if (c.want.starts_with("error")) {
      EXPECT_FALSE(fs::exists(part()));
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(read_file(target), bytes);
    }
  }
}

TEST_F(PdfWrite, APdfMadeInAnEarlierRunIsWritableAgain) {
  const fs::path earlier = t.pdf("w/Earlier - Quarn.pdf", "%PDF-old");
  const fs::path other = t.pdf("w/Other.pdf", "%PDF-other");
  // Stands in for the list an earlier run left. The extra path in front lets the later check
  // notice if the entry moves.
  write_file(t.made_file(), path_array({"/p/x.pdf", earlier}));
  add_opened(t.opened(), {earlier, other});  // as a reopen from the recent list gives them
  EXPECT_EQ(write("%PDF-new", {{"x-quarn-n", "2"}, {"x-quarn-at", "0"}, {"x-quarn-last", "1"}}), "8");
  EXPECT_EQ(read_file(earlier), "%PDF-new");
  EXPECT_EQ(load_recent_list(t.app).front(), earlier);
  // Not reserved in this run: it stays where it was in the made list.
  EXPECT_EQ(load_made_list(t.app), (std::vector<fs::path>{"/p/x.pdf", earlier}));
  // Number 3 was opened together with number 2 but is not in the made list, so being open is not
  // enough to be writable.
  EXPECT_EQ(write("%PDF-new", {{"x-quarn-n", "3"}, {"x-quarn-at", "0"}, {"x-quarn-last", "1"}}),
            "error: not a copy");
  EXPECT_EQ(read_file(other), "%PDF-other");
}

}  // namespace
}  // namespace quarn
