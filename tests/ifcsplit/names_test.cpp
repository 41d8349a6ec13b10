/*
 * Checks how a storey's Name attribute becomes the name of a group and then the file name written
 * for it. The table tests build a record as text, take its third argument with
 * group_name_from_text, which also decodes the STEP escapes, and hand the result to
 * storey_file_name. The last test takes the same path from a file on disk, where read_group_name
 * gets a record's offset and length and looks at a limited number of bytes.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "ifcsplit/fileio.hpp"
#include "ifcsplit/names.hpp"
#include "ifc_fixture.hpp"
#include "support/test_app.hpp"

namespace quarn::test {
namespace {

struct NameCase {
  const char* attribute;  // the Name attribute as written in the file
  const char* name;       // decoded
  const char* file;       // file name for group 0
};

TEST(IfcNames, FromNameAttributeToFileName) {
  const std::string sixty(60, 'a');
  const std::vector<NameCase> cases = {
      {"'Level 1'", "Level 1", "01-Level-1.ifc"},
      {"'O''Brien'", "O'Brien", "01-O-Brien.ifc"},
      {"'\\X2\\00C400D6\\X0\\bene'", "ÄÖbene", "01-ÄÖbene.ifc"},
      {"'\\X2\\00c4\\X0\\'", "Ä", "01-Ä.ifc"},
      {"'\\X2\\00C\\X0\\'", "", "01-part.ifc"},
      {"'\\X2\\00C4'", "Ä", "01-Ä.ifc"},
      {"'\\X2\\D800\\X0\\'", "\uFFFD", "01-part.ifc"},
      {"'\\X2\\D83DDE00\\X0\\x'", "\U0001F600x", "01-x.ifc"},
      {"'\\X2\\+0C4\\X0\\'", "Ä", "01-Ä.ifc"},
      {"'\\X2\\00G4004A\\X0\\'", "J", "01-J.ifc"},
      {"'\\X2\\5C4B\\X0\\\\X2\\6839\\X0\\ - Story'", "屋根 - Story", "01-屋根---Story.ifc"},
      {"'1\\X\\8AK - Story'", "1\\X\\8AK - Story", "01-1-X-8AK---Story.ifc"},
      {"'---'", "---", "01-part.ifc"},
      {"'%%%'", "%%%", "01-part.ifc"},
      {"' Ebene 0 '", " Ebene 0 ", "01-Ebene-0.ifc"},
      {"'Étage 3'", "Étage 3", "01-Étage-3.ifc"},
      {"'snake_case ²'", "snake_case ²", "01-snake_case-².ifc"},
      {"$", "", "01-part.ifc"},
      {"*", "", "01-part.ifc"},
      {"  'padded'  ", "padded", "01-padded.ifc"},
      {"'a,b)c'", "a,b)c", "01-a-b-c.ifc"},
      {"'unclosed", "", "01-part.ifc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    // The attribute under test sits third, after a string that itself holds a $ and after a
    // reference, so the walk has to count commas and cannot take the first quoted text.
    std::string text = std::string("#4=IFCBUILDINGSTOREY('2A$x',#5,") + c.attribute + ",$,$,#6,$,$,.ELEMENT.,0.);";
    std::string name = group_name_from_text(text);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(storey_file_name(0, name), c.file);
  }
  EXPECT_EQ(clean_file_name(sixty), std::string(40, 'a'));
  // The space turns into a dash as character 40 and b falls past the limit, so a name that was cut
  // may end in a dash.
  EXPECT_EQ(clean_file_name(std::string(39, 'a') + " b"), std::string(39, 'a') + "-");
}

TEST(IfcNames, ArgumentWalk) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"#1=IFCSITE('g',$,'S');", "S"},
      {"#1=IFCSITE(('g',#2),(1,2),'S',$);", "S"},  // commas inside parentheses do not count
      {"#1=IFCSITE('g,h',$,'S');", "S"},          // nor inside strings
      {"#1=IFCSITE('g',$);", ""},                 // no third argument
      {"#1=IFCSITE;", ""},                        // no argument list
      {"#1=IFCSITE('g',$,'it''s');", "it's"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(group_name_from_text(text), name) << text;
}

TEST(IfcNames, GroupNumbers) {
  // Groups count from 0 while file names count from 1 and are padded to two digits, so group 8
  // gives 09 and group 99 gives 100.
  EXPECT_EQ(storey_file_name(8, "A"), "09-A.ifc");
  EXPECT_EQ(storey_file_name(9, "A"), "10-A.ifc");
  EXPECT_EQ(storey_file_name(99, "A"), "100-A.ifc");
  EXPECT_EQ(storey_file_name(100, ""), "101-part.ifc");
}

TEST(IfcNames, DecodeStepText) {
  EXPECT_EQ(decode_step_text("a''''b"), "a''b");
  // The first two apostrophes are a doubled quote and give one; the third has no partner and is
  // kept as it is.
  EXPECT_EQ(decode_step_text("'''"), "''");
  EXPECT_EQ(decode_step_text("\\S\\D\\X\\C4\\X4\\0001F600\\X0\\"), "\\S\\D\\X\\C4\\X4\\0001F600\\X0\\");
  EXPECT_EQ(decode_step_text("\\X2\\0041\\X0\\\\X2\\0042"), "AB");
  EXPECT_EQ(quoted_text("'abc'", 5), "abc");
}

TEST(IfcNames, ReadsFromTheModelFile) {
  TempDir dir;
  std::string head = "#4=IFCBUILDINGSTOREY('g',$,'";
  std::string file = head + std::string(5000, 'n') + "');#5=IFCSITE('g',$,'\\X2\\00E9\\X0\\t\xC3\xA9');";
  write_file(dir.path / "m.ifc", file);
  FileHandle f(std::fopen((dir.path / "m.ifc").c_str(), "rb"));
  ASSERT_TRUE(f);
  const auto len5 = static_cast<std::uint32_t>(file.size() - file.find("#5"));
  IfcEntity site{file.find("#5"), len5, 0, 0, 0};
  EXPECT_EQ(read_group_name(f.get(), site), "été");
  // A closing apostrophe beyond the first 4096 bytes leaves no name.
  IfcEntity storey{0, static_cast<std::uint32_t>(file.find("#5")), 0, 0, 0};
  EXPECT_EQ(read_group_name(f.get(), storey), "");
  // A span beyond the end of the file reads nothing.
  IfcEntity beyond{file.size() + 10, 20, 0, 0, 0};
  EXPECT_EQ(read_group_name(f.get(), beyond), "");
  EXPECT_EQ(read_group_name(nullptr, site), "");
  // A multi-byte character cut at the limit becomes U+FFFD inside an unterminated string: no name.
  std::string cut = "#1=X('g',$,'" + std::string(4096 - 13, 'a') + "\xC3\xA9');";
  // The head takes 12 bytes and the filler 4083, so byte 4096 is C3 and its partner A9 falls just
  // past the limit.
  write_file(dir.path / "c.ifc", cut);
  FileHandle g(std::fopen((dir.path / "c.ifc").c_str(), "rb"));
  EXPECT_EQ(read_group_name(g.get(), IfcEntity{0, static_cast<std::uint32_t>(cut.size()), 0, 0, 0}), "");
}

}  // namespace
}  // namespace quarn::test
