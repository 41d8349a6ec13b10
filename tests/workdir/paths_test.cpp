/*
 * Checks how a relative path given as text becomes a path inside the working folder. The text
 * rules come first, on strings alone: length, component count, forbidden characters and names, and
 * repair of bad UTF-8. The Linked fixture then builds a real folder tree full of symbolic links
 * and runs resolve_path and open_inside against it, comparing both the answer and what was left on
 * disk. The last tests cover root_folder, which picks, creates and returns the working folder
 * itself. Failures come back as an empty result plus a text in error, so most refusals check that
 * text too.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workdir/paths.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::TestApp;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

struct SplitCase {
  std::string text;
  std::vector<std::string> parts;  // empty: refused
};

TEST(RelPath, AcceptedTextsAndTheirComponents) {
  // 160 bytes is the longest component accepted; the refused list holds the 161-byte neighbour.
  const std::string c160 = repeat('x', 160);
  const SplitCase cases[] = {
      {"a\\b/c", {"a", "b", "c"}},
      {"a//b/c/", {"a", "b", "c"}},
      {"a/./b", {"a", "b"}},
      {"a/.", {"a"}},
      {"a/b/c/d/e/f", {"a", "b", "c", "d", "e", "f"}},
      {c160, {c160}},
      // 160 + 1 + 160 + 1 + 78 = 400 bytes
      {c160 + "/" + c160 + "/" + repeat('z', 78), {c160, c160, repeat('z', 78)}},
      {" lead", {" lead"}},
      {"COM0", {"COM0"}},
      {"COM5", {"COM5"}},
      {"LPT4", {"LPT4"}},
      {"CONIN$", {"CONIN$"}},
      {"CONOUT$", {"CONOUT$"}},
      {"con1", {"con1"}},
      {"com5.log", {"com5.log"}},
      {"con .txt", {"con .txt"}},
      {"Plän ü.pdf", {"Plän ü.pdf"}},
      {"a.b.c", {"a.b.c"}},
      {"x/a..b", {"x", "a..b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(check_rel_path(c.text));
    // Splitting must succeed for the same texts the check accepts, with both slashes as separators
    // and empty or "." components dropped after the first: "a/./b" gives a and b.
    const auto parts = split_rel_path(c.text);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(*parts, c.parts);
  }
}

TEST(RelPath, RefusedTexts) {
  const std::string c160 = repeat('x', 160);
  // Limits are tested one step past the accepted side: 401 bytes in all, 161 in a component, seven
  // components. The "ä" case shows that bytes are counted, not characters, since 159 + 2 = 161.
  // The explicit length 8 keeps the zero byte inside its string.
  const std::string refused[] = {
      "",
      ".",
      "./a",
      ".\\a",
      "..",
      "a/../b",
      "a/..",
      "/a",
      "\\a",
      "C:/a",
      "c:a",
      "//server/share/a",
      "\\\\server\\share\\a",
      "\\\\?\\C:\\a",
      "a:b",
      ".hidden",
      "a/.hidden",
      "end.",
      "a/end ",
      "tab\there",
      std::string("nul\0byte", 8),
      "a\x7f",
      "a\xc2\x85",  // U+0085, a C1 control
      "a<b", "a>b", "a\"b", "a|b", "a?b", "a*b",
      "CON", "con", "Con.txt", "aux.txt", "Lpt3.doc", "nul.tar.gz", "com1.log", "a/PRN/b",
      "\xff.txt",        // not UTF-8
      "\xed\xa0\x80",    // an encoded surrogate
      repeat('a', 401),
      repeat('x', 161),
      repeat('a', 159) + "ä",  // 160 characters, 161 bytes
      c160 + "/" + c160 + "/" + repeat('z', 79),  // 401 bytes
      c160 + "/" + c160 + "/" + c160 + "/" + c160 + "/" + c160 + "/" + c160,  // 965 bytes
      "a/b/c/d/e/f/g",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(check_rel_path(text));
  }
}

TEST(Utf8Lossy, EachInvalidSequenceBecomesOneReplacement) {
  // A cut-off sequence counts as one error, so e2 82 before x gives one replacement. In f0 80 80
  // 80 the second byte can never follow f0, so each of the four bytes is replaced by itself.
  // Literals are split after a hex escape because a following "b" would be read as another hex
  // digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"Plän", "Plän"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xe2\x82" "x", "\xEF\xBF\xBD" "x"},          // truncated sequence: one replacement
      {"\xf0\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc3", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << in;
}

// A working folder with links that lead in and out of it.
struct Linked : ::testing::Test {
  TestApp t;
  // Kept as built, not canonical, so tests canonicalize it before comparing with a returned path.
  fs::path root;
  fs::path outside;
  std::string error;

  void SetUp() override {
    root = t.dir.path / "Documents" / "Quarn";
    outside = t.dir.path / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside / "deep");
    fs::create_directories(t.dir.path / "Documents" / "QuarnX");
    std::ofstream(outside / "secret.txt") << "secret";
    std::ofstream(root / "file.txt") << "x";
    fs::create_directory_symlink(outside, root / "out");
    fs::create_symlink(outside / "secret.txt", root / "outfile");
    fs::create_directory_symlink(root / "sub", root / "in");
    // "QuarnX" begins with the root's own name, so comparing paths as plain text prefixes would
    // wrongly take it for inside.
    fs::create_directory_symlink(t.dir.path / "Documents" / "QuarnX", root / "sibling");
    // A relative link target is read from the link's own folder, so this one leads to the
    // temporary folder that holds both Documents and outside.
    fs::create_directory_symlink("../..", root / "up");
    fs::create_symlink(outside / "missing", root / "dangling");
    // Leads from outside back into the root, for paths that leave and return.
    fs::create_directory_symlink(root / "sub", outside / "back");
  }

  std::vector<fs::path> outside_tree() {
    std::vector<fs::path> all;
    // The iterator lists links but does not descend into them, so folders made in sub through
    // "back" do not show up here.
    for (const auto& e : fs::recursive_directory_iterator(t.dir.path / "outside")) all.push_back(e.path());
    for (const auto& e : fs::directory_iterator(t.dir.path / "Documents")) all.push_back(e.path());
    // Directory order is unspecified; sorting makes two snapshots comparable.
    std::sort(all.begin(), all.end());
    return all;
  }
};

TEST_F(Linked, ResolvesInsideTheRoot) {
  struct Case {
    const char* rel;
    bool create;
    const char* joined;
  };
  const Case cases[] = {
      {"a\\b/c", true, "a/b/c"},
      {"a//b/c/", false, "a/b/c"},
      {"file.txt", false, "file.txt"},
      {"sub/new.txt", false, "sub/new.txt"},
      {"in/new.txt", false, "in/new.txt"},  // a link that stays inside is followed
      {"in/x/y/z.txt", true, "in/x/y/z.txt"},
      {"out/back/x.txt", false, "out/back/x.txt"},  // out and back in again
      {"out/back/made/x.txt", true, "out/back/made/x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto p = resolve_path(t.app, c.rel, c.create, error);
    ASSERT_TRUE(p.has_value()) << error;
    // The answer keeps the link names as requested: "in/new.txt" stays so and does not turn into
    // "sub/new.txt". Only the root is canonical and the separators are tidied.
    EXPECT_EQ(*p, fs::canonical(root) / c.joined);
  }
  // Made through the link "in", so the folders really land in sub.
  EXPECT_TRUE(fs::is_directory(root / "sub" / "x" / "y"));
  EXPECT_TRUE(fs::is_directory(root / "sub" / "made"));
}

TEST_F(Linked, RefusesEverythingThatLeadsOut) {
  struct Case {
    const char* rel;
    bool create;
    const char* error;
  };
  const Case cases[] = {
      {"out/secret.txt", false, "bad path"},
      {"out/deep/x.txt", false, "bad path"},
      {"out/new/x.txt", true, "bad path"},
      {"out/deep/new/x.txt", true, "bad path"},
      {"out", false, "bad path"},
      {"outfile", false, "bad path"},
      {"in", false, "bad path"},  // a link as the final component, even one that stays inside
      {"sibling/x.txt", true, "bad path"},
      {"up/x.txt", false, "bad path"},
      {"up/outside/new/x.txt", true, "bad path"},
      {"dangling", false, "bad path"},
      {"dangling/x.txt", false, "not found"},
      {"dangling/new/x.txt", true, "File exists (os error 17)"},
      {"new/sub/file.txt", false, "not found"},
      {"../outside/secret.txt", true, "bad path"},
  };
  // Taken once before the loop, so a folder left by any case shows in the comparison at the end.
  const auto before = outside_tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // Without this, a message left by the previous case could satisfy the next one.
    error.clear();
    EXPECT_FALSE(resolve_path(t.app, c.rel, c.create, error).has_value());
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(outside_tree(), before);  // not one folder made outside
  EXPECT_FALSE(fs::exists(root / "new"));
}

TEST_F(Linked, CreatesMissingParentsOnlyWhenAsked) {
  EXPECT_FALSE(resolve_path(t.app, "new/sub/file.txt", false, error));
  EXPECT_EQ(error, "not found");
  const auto p = resolve_path(t.app, "new/sub/file.txt", true, error);
  ASSERT_TRUE(p.has_value()) << error;
  EXPECT_TRUE(fs::is_directory(root / "new" / "sub"));
  // Only the parents are created; the file itself is left to the caller.
  EXPECT_FALSE(fs::exists(*p));
}

TEST_F(Linked, CreatingThroughAFileAnswersTheSystemText) {
  // Here the parent to create is "file.txt/x", which fails below a file. In the second call the
  // parent is "file.txt" itself, which exists but is no folder, hence the different text.
  EXPECT_FALSE(resolve_path(t.app, "file.txt/x/y.txt", true, error));
  EXPECT_EQ(error, "Not a directory (os error 20)");
  EXPECT_FALSE(resolve_path(t.app, "file.txt/y.txt", true, error));
  EXPECT_EQ(error, "File exists (os error 17)");
}

// What the checks alone cannot see: a folder on the way swapped for a link after it was checked.
TEST_F(Linked, AHeldWalkRefusesAFolderSwappedForALink) {
  fs::create_directories(root / "a" / "b");
  // Gives the swapped path a real folder to reach, so the refusal comes from the link and not from
  // a missing "b".
  fs::create_directories(outside / "b");
  const fs::path checked = fs::canonical(root / "a" / "b");
  fs::rename(root / "a", root / "a-moved");
  fs::create_directory_symlink(outside, root / "a");
  int err = 0;
  EXPECT_FALSE(open_inside(root, checked, false, err));
  EXPECT_EQ(err, ENOTDIR);  // the link itself is no folder
  // Removes the link, not the folder it points to, so the original can take its name back.
  fs::remove(root / "a");
  fs::rename(root / "a-moved", root / "a");
  EXPECT_TRUE(open_inside(root, checked, true, err));
  // The root itself is a valid target, with no components to walk.
  EXPECT_TRUE(open_inside(root, root, true, err));
}

TEST(RootFolder, DocumentsThenProfileThenNothing) {
  TestApp t;
  std::string error;
  auto root = root_folder(t.app, error);
  ASSERT_TRUE(root.has_value()) << error;
  EXPECT_EQ(*root, fs::canonical(t.dir.path / "Documents" / "Quarn"));

  // The same app is asked again, so the choice must follow the platform's current answer and not
  // the first result.
  t.platform.has_documents = false;
  root = root_folder(t.app, error);
  ASSERT_TRUE(root.has_value()) << error;
  EXPECT_EQ(*root, fs::canonical(t.dir.path / "Quarn"));

  t.platform.has_profile = false;
  EXPECT_FALSE(root_folder(t.app, error));
  EXPECT_EQ(error, "no Documents folder");
}

TEST(RootFolder, HeldCanonicalAndRecreatedWhenRemoved) {
  TestApp t;
  // Works only while Documents is empty, so it must come before root_folder creates anything in
  // it.
  fs::remove(t.dir.path / "Documents");
  fs::create_directories(t.dir.path / "real-docs");
  fs::create_directory_symlink(t.dir.path / "real-docs", t.dir.path / "Documents");
  std::string error;
  auto root = root_folder(t.app, error);
  ASSERT_TRUE(root.has_value()) << error;
  EXPECT_EQ(*root, fs::canonical(t.dir.path) / "real-docs" / "Quarn");
  // The second call must notice the folder is gone and make it again at the same real path.
  fs::remove(*root);
  ASSERT_TRUE(root_folder(t.app, error));
  EXPECT_TRUE(fs::is_directory(*root));
}

TEST(RootFolder, AFileInTheWayAnswersTheSystemText) {
  TestApp t;
  std::ofstream(t.dir.path / "Documents" / "Quarn") << "not a folder";
  std::string error;
  EXPECT_FALSE(root_folder(t.app, error));
  // Only the shape is checked, a system message with its number, not which error it is.
  EXPECT_THAT(error, ::testing::MatchesRegex(".+ \\(os error [0-9]+\\)"));
}

}  // namespace
}  // namespace quarn
