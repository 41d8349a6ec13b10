/*
 * Checks the two stored path lists, recent PDFs and PDFs made by the program, and the commands
 * that read the recent one. Both are JSON arrays of paths kept in the lists folder; a file that is
 * not a proper list reads as empty and is replaced at the next write. The tests write such files
 * by hand, call the load and add functions, and compare both the loaded paths and the exact bytes.
 * The made list has one more condition: add_made takes a path only after add_made_this_run has
 * recorded it, or if an earlier run already listed it. Recent entries reach the page under a hash
 * key, which quarn_pdf_recent gives out and quarn_pdf_reopen takes back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "pdf_fixture.hpp"
#include "pdffile/lists.hpp"
#include "pdffile/targets.hpp"

namespace quarn {
namespace {

using namespace pdf_test;

std::vector<fs::path> paths(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Lets one loop check both lists; a path other than the recent file's is taken to mean the made
// list.
std::vector<fs::path> load_list_of(PdfApp& t, const fs::path& file) {
  return file == t.recent_file() ? load_recent_list(t.app) : load_made_list(t.app);
}

TEST(RecentList, NewPathsGoFirstInTheirOrderOnce) {
  PdfApp t;
  EXPECT_TRUE(load_recent_list(t.app).empty());
  add_recent(t.app, paths({"/p/B.pdf", "/p/C.pdf", "/p/D.pdf"}));
  // "/p//B.pdf" has the same components as the stored "/p/B.pdf", so the old entry goes away and
  // the new spelling is the one kept.
  add_recent(t.app, paths({"/p/A.pdf", "/p//B.pdf"}));
  EXPECT_EQ(load_recent_list(t.app), paths({"/p/A.pdf", "/p//B.pdf", "/p/C.pdf", "/p/D.pdf"}));
  // Written compactly, whole.
  EXPECT_EQ(read_file(t.recent_file()), R"(["/p/A.pdf","/p//B.pdf","/p/C.pdf","/p/D.pdf"])");
  // D is given twice and is already last in the list; it ends up once, at the front, and the
  // others keep their order.
  add_recent(t.app, paths({"/p/D.pdf", "/p/D.pdf"}));
  EXPECT_EQ(load_recent_list(t.app), paths({"/p/D.pdf", "/p/A.pdf", "/p//B.pdf", "/p/C.pdf"}));
}

TEST(RecentList, KeepsThirtyMostRecent) {
  PdfApp t;
  // The 31 calls add 0 to 30. The last one pushes the list past thirty, and 0, the oldest, falls
  // off the end.
  for (int i = 0; i < 31; ++i) add_recent(t.app, {fs::path("/p/" + std::to_string(i) + ".pdf")});
  const auto list = load_recent_list(t.app);
  ASSERT_EQ(list.size(), 30u);
  EXPECT_EQ(list.front(), fs::path("/p/30.pdf"));
  EXPECT_EQ(list.back(), fs::path("/p/1.pdf"));
}

TEST(RecentList, FilesThatAreNotListsReadAsEmpty) {
  // One bad element spoils the whole list: a number beside a good path, a NUL character or a byte
  // that is not UTF-8 gives an empty list, not a shortened one. The others are an object, a bare
  // number, an unclosed array and an empty file.
  const char* contents[] = {"{\"a\":1}", "12", "[\"/p/a.pdf\",3]", "[\"/p/a.pdf\"", "", "[\"/p/a\\u0000.pdf\"]",
                            "[\"/p/\xFF.pdf\"]"};
  for (const char* content : contents) {
    PdfApp t;
    write_file(t.recent_file(), content);
    EXPECT_TRUE(load_recent_list(t.app).empty()) << content;
    add_recent(t.app, {});  // rewritten even with nothing to add
    EXPECT_EQ(read_file(t.recent_file()), "[]") << content;
  }
  PdfApp t;
  write_file(t.recent_file(), "[\"/p/a.pdf\", \"/p/b.pdf\"]\n");
  EXPECT_EQ(load_recent_list(t.app), paths({"/p/a.pdf", "/p/b.pdf"}));
}

TEST(RecentList, APathWithoutTextLeavesTheFileAsItWas) {
  PdfApp t;
  add_recent(t.app, paths({"/p/a.pdf"}));
  // The byte FF is not valid UTF-8, so this path cannot be written as JSON text. The add is then
  // dropped as a whole and the earlier entry stays.
  add_recent(t.app, {fs::path("/p/\xFF.pdf")});
  EXPECT_EQ(read_file(t.recent_file()), R"(["/p/a.pdf"])");
}

// Someone plants a link where a list file belongs: the list takes the link's place, and what the
// link pointed at keeps its content. Reading through such a link gives nothing, even when it points
// at a list.
TEST(Lists, ALinkInTheListsPlaceIsReplacedNotWrittenThrough) {
  PdfApp t;
  const fs::path users = t.docs / "list.json";
  const std::string users_list = R"(["/p/theirs.pdf"])";
  write_file(users, users_list);
  const std::pair<fs::path, std::function<void()>> lists[] = {
      {t.recent_file(), [&] { add_recent(t.app, paths({"/p/a.pdf"})); }},
      {t.made_file(),
       [&] {
         // Records the path for this run first; without that add_made would ignore it and the link
         // would stay in place.
         add_made_this_run("/p/a.pdf");
         add_made(t.app, "/p/a.pdf");
       }},
  };
  for (const auto& [file, add] : lists) {
    SCOPED_TRACE(file);
    // Nothing has been written yet on the first pass, so the folder has to be made before a link
    // can be put in it.
    fs::create_directories(file.parent_path());
    fs::create_symlink(users, file);
    EXPECT_TRUE(load_list_of(t, file).empty());
    if (file == t.made_file()) {
      // If the link were followed, a path from the user's own file would count as made by this
      // program.
      EXPECT_FALSE(is_made_pdf(t.app, "/p/theirs.pdf"));
    }
    add();
    EXPECT_EQ(read_file(users), users_list);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(file), R"(["/p/a.pdf"])");
  }
  // No temporary file stays behind.
  std::vector<fs::path> left;
  // Names are sorted because directory_iterator gives them in no set order; anything beside the
  // two list files fails the comparison.
  for (const auto& e : fs::directory_iterator(t.lists_folder())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{"made-pdf.json", "recent-pdf.json"}));
}

TEST(Lists, AFileOverTheSizeBoundReadsAsEmpty) {
  PdfApp t;
  // A valid list, only far too long: one path padded with spaces inside the array.
  std::string big = "[\"/p/a.pdf\"" + std::string(k_list_file_limit, ' ') + "]";
  // The text is the limit plus 12 bytes: 11 for the opening bracket and the quoted path, 1 for the
  // closing bracket.
  write_file(t.recent_file(), big);
  write_file(t.made_file(), big);
  EXPECT_TRUE(load_recent_list(t.app).empty());
  EXPECT_FALSE(is_made_pdf(t.app, "/p/a.pdf"));
  add_recent(t.app, paths({"/p/b.pdf"}));
  EXPECT_EQ(read_file(t.recent_file()), R"(["/p/b.pdf"])");
  // Just below the bound it is a list like any other.
  write_file(t.made_file(), "[\"/p/a.pdf\"" + std::string(k_list_file_limit - 20, ' ') + "]");
  // Here the length is the limit minus 20 plus the same 12 bytes, so 8 below the bound.
  EXPECT_TRUE(is_made_pdf(t.app, "/p/a.pdf"));
}

// The made list is kept in memory between pieces; a change of the file by anyone is still seen.
TEST(MadeList, AChangedFileIsReadAgain) {
  PdfApp t;
  // The first two texts have the same length, so the size alone cannot reveal that change.
  const char* contents[] = {R"(["/p/a.pdf"])", R"(["/p/b.pdf"])", R"(["/p/a.pdf","/p/b.pdf"])", "[]"};
  const bool a_made[] = {true, false, true, false};
  for (std::size_t i = 0; i < std::size(contents); ++i) {
    write_file(t.made_file(), contents[i]);  // in place, as another program might
    EXPECT_EQ(is_made_pdf(t.app, "/p/a.pdf"), a_made[i]) << contents[i];
  }
  // A list kept in memory must not outlive its file: once the file is gone, nothing counts as
  // made.
  fs::remove(t.made_file());
  EXPECT_FALSE(is_made_pdf(t.app, "/p/a.pdf"));
}

// A change within the same tick of the file system's clock leaves size and time as they were: a
// file changed in the last seconds is read again each time rather than kept.
TEST(MadeList, TwoChangesOfTheSameSizeAndTimeAreBothSeen) {
  PdfApp t;
  const char* contents[] = {R"(["/p/a.pdf"])", R"(["/p/b.pdf"])", R"(["/p/a.pdf"])"};
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  // UTIME_OMIT leaves the access time alone. The clock is read once, before the loop, so all three
  // versions get the same modification time as well as the same size.
  const timespec times[2] = {{0, UTIME_OMIT}, now};
  for (const char* content : contents) {
    write_file(t.made_file(), content);  // in place: the same file, the same size
    ASSERT_EQ(::utimensat(AT_FDCWD, t.made_file().c_str(), times, 0), 0);
    // Compares text, not pointers, since the first and third versions hold the same list.
    const bool a = content == std::string_view(R"(["/p/a.pdf"])");
    EXPECT_EQ(is_made_pdf(t.app, "/p/a.pdf"), a) << content;
    EXPECT_EQ(is_made_pdf(t.app, "/p/b.pdf"), !a) << content;
  }
}

TEST(RecentList, NothingWithoutADataFolder) {
  // Takes away just the roaming data folder and passes the other folders on to the base class, so
  // the lists have no place to be stored while the rest of the platform works.
  struct NoData : TestPlatform {
    std::optional<fs::path> known_folder(KnownFolder which) override {
      if (which == KnownFolder::roaming_data) return std::nullopt;
      return TestPlatform::known_folder(which);
    }
  } none;
  PdfApp t;
  none.base = t.platform.base;
  t.app.platform = &none;
  // Without a path, adding does nothing and loading gives an empty list; neither fails.
  EXPECT_EQ(recent_list_path(t.app), std::nullopt);
  add_recent(t.app, paths({"/p/a.pdf"}));
  EXPECT_TRUE(load_recent_list(t.app).empty());
  EXPECT_FALSE(fs::exists(t.lists_folder()));
  // Gives the fixture its own platform back before it is torn down.
  t.app.platform = &t.platform;
}

TEST(RecentKey, FnvOfTheUtf8Text) {
  // These are 64-bit FNV-1a values in lower-case hex. The empty text gives the algorithm's
  // starting value, as no byte has been mixed in.
  const std::pair<fs::path, const char*> cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(recent_key(path), want) << path;
  // An invalid byte counts as U+FFFD.
  EXPECT_EQ(recent_key("/x/\xFF.pdf"), recent_key("/x/\xEF\xBF\xBD.pdf"));
  // same_path treats these two as equal, but the key is made from the text as written, so it
  // depends on the spelling.
  EXPECT_NE(recent_key("/x/a.pdf"), recent_key("/x//a.pdf"));  // two forms, two keys
  EXPECT_EQ(recent_key("/x/a.pdf").size(), 16u);
}

TEST(PdfRecent, ListsThePdfFilesThatExistNow) {
  PdfApp t;
  const fs::path a = t.pdf("a.pdf", "%PDF-aa");
  const fs::path b = t.pdf("B.PDF", "%PDF-b");
  const fs::path old = t.pdf("old.pdf");
  const fs::path text = t.docs / "notes.txt";
  write_file(text, "x");
  fs::create_directory(t.docs / "folder.pdf");
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
  // Ten seconds before 1970. This PDF exists, yet it is missing from the answer below.
  const timespec before[2] = {{0, UTIME_OMIT}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), before, 0), 0);
  // Of the six entries two are reported: gone.pdf does not exist, the notes are no PDF, folder.pdf
  // is a directory and old.pdf has the negative time.
  add_recent(t.app, {b, t.docs / "gone.pdf", text, t.docs / "folder.pdf", old, a});
  const Json got = Json::parse(seen(call(t, "quarn_pdf_recent")));
  ASSERT_EQ(got.size(), 2u) << got;
  // The time is in whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123, the rest
  // being cut off.
  EXPECT_EQ(got[0].dump(), R"({"key":")" + recent_key(b) + R"(","name":"B.PDF","size":6,"at":1700000000123})");
  EXPECT_EQ(got[1]["name"], "a.pdf");
  EXPECT_EQ(got[1]["size"], 7);
  // Skipped paths stay in the file.
  EXPECT_EQ(load_recent_list(t.app).size(), 6u);
  fs::remove(t.recent_file());
  EXPECT_EQ(seen(call(t, "quarn_pdf_recent")), "[]");
}

TEST(PdfReopen, ByKeyToTheFrontOfTheList) {
  PdfApp t;
  const fs::path a = t.pdf("a.pdf"), b = t.pdf("b.pdf"), gone = t.pdf("gone.pdf");
  // b.pdf takes number 0 here, so reopening a.pdf has to give 1.
  t.open({b});
  add_recent(t.app, {a, b, gone});
  fs::remove(gone);
  const auto reopen = [&](const std::string& key) { return seen(call_json(t, "quarn_pdf_reopen", Json{{"rec", key}}.dump())); };
  EXPECT_EQ(reopen(recent_key(a)), "1");
  EXPECT_EQ(t.opened_now(), (std::vector<fs::path>{b, a}));
  // Reopening moves the entry to the front of the recent list, whereas in the opened list a new
  // path goes to the end and existing numbers stay valid.
  EXPECT_EQ(load_recent_list(t.app), (std::vector<fs::path>{a, b, gone}));
  EXPECT_EQ(reopen(recent_key(b)), "0");  // already open: its own number
  EXPECT_EQ(load_recent_list(t.app), (std::vector<fs::path>{b, a, gone}));

  // Kept to show that a refused key does not touch the file, not even to write the same list
  // again.
  const std::string before = read_file(t.recent_file());
  std::string upper = recent_key(a);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Makes sure the key contains a letter. With digits alone the upper-case form would be the same
  // key, and the check that keys are case-sensitive would prove nothing.
  ASSERT_NE(upper, recent_key(a));
  for (const std::string& key : {recent_key(gone), upper, std::string("0"), std::string()})
    EXPECT_EQ(reopen(key), "null") << key;
  EXPECT_EQ(read_file(t.recent_file()), before);
  EXPECT_EQ(t.opened_now().size(), 2u);
}

TEST(MadeList, OnlyPathsReservedInThisRun) {
  PdfApp t;
  const fs::path reserved = t.docs / "reserved - Quarn.pdf";
  // The path has not been recorded for this run yet, so the call is ignored and does not even
  // create the file.
  add_made(t.app, reserved);
  EXPECT_FALSE(fs::exists(t.made_file()));
  add_made_this_run(reserved);
  add_made(t.app, reserved);
  EXPECT_EQ(load_made_list(t.app), std::vector<fs::path>{reserved});
  EXPECT_TRUE(is_made_pdf(t.app, reserved));
  // Listed by an earlier run: made, and written again without moving.
  write_file(t.made_file(), path_array({"/p/earlier.pdf", reserved}));
  EXPECT_TRUE(is_made_pdf(t.app, "/p//earlier.pdf"));
  EXPECT_FALSE(is_made_pdf(t.app, "/p/other.pdf"));
  // earlier.pdf already heads the list, so the order stays [earlier, reserved]; adding the
  // reserved path then brings it to the front.
  add_made(t.app, "/p/earlier.pdf");
  add_made(t.app, reserved);
  EXPECT_EQ(load_made_list(t.app), (std::vector<fs::path>{reserved, "/p/earlier.pdf"}));
}

TEST(MadeList, KeepsFiveHundred) {
  PdfApp t;
  std::vector<fs::path> earlier;
  // Fills the list to its bound with 0 to 499, so the one path added below has to push out 499 and
  // leave 498 last.
  for (int i = 0; i < 500; ++i) earlier.push_back("/p/" + std::to_string(i) + ".pdf");
  write_file(t.made_file(), path_array(earlier));
  const fs::path now = t.docs / "now - Quarn.pdf";
  add_made_this_run(now);
  add_made(t.app, now);
  const auto list = load_made_list(t.app);
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front(), now);
  EXPECT_EQ(list.back(), fs::path("/p/498.pdf"));
}

}  // namespace
}  // namespace quarn
