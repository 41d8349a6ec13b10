/*
 * Splits models into storey files on disk and compares the result with expected text, down to the
 * byte. split_ifc reads the model, groups its instances by storey and writes the groups in batches
 * of 32: a file grows under a ".part" name, gets its trailer and is then moved to its final name.
 * The tests cover which records a file receives, how a relationship loses its references to
 * records of other files, and what a failure leaves on disk. The real-model test also reads the
 * written files back and checks them against the grouping with the small text scanners defined
 * before it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <bit>
#include <map>
#include <set>
#include <sstream>

#include "ifcsplit/grouping.hpp"
#include "ifcsplit/writer.hpp"
#include "shell/fd.hpp"
#include "ifc_fixture.hpp"
#include "support/test_app.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

// A directory iterator gives entries in no particular order, so the names are sorted to compare
// with a fixed list.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The storey #6 has no name and so ends up as "part". The comment before #12 and the line break
// inside #20 are there to show that text between records is dropped while text within a record is
// kept.
const char* const k_three_storeys =
    "#1=IFCBUILDING('b',$,'B');\r\n"
    "#4=IFCBUILDINGSTOREY('s1',$,'Level 1');\r\n"
    "#5=IFCBUILDINGSTOREY('s2',$,'Level 2');\r\n"
    "#6=IFCBUILDINGSTOREY('s3',$,$);\r\n"
    "/* note */ #12=IFCRELAGGREGATES('a',$,$,$,#1,(#4,#5,#6));\r\n"
    "#20=IFCWALL('w',$,'W',\r\n  $);\r\n"
    "#21=IFCSLAB('s',$,'S',$);\r\n"
    "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20,#21),#4);\r\n";

TEST(IfcWriter, ThreeStoreysWithCrLf) {
  TempDir dir;
  write_file(dir.path / "m.ifc", ifc_file(k_three_storeys, "\r\n"));
  std::string error;
  // Neither "out" nor "deeper" exists yet; the split has to create the whole path.
  auto pieces = split_ifc(dir.path / "m.ifc", dir.path / "out" / "deeper", error);
  ASSERT_TRUE(pieces) << error;
  fs::path out = dir.path / "out" / "deeper";
  EXPECT_EQ(listing(out), (std::vector<std::string>{"01-Level-1.ifc", "02-Level-2.ifc", "03-part.ifc"}));
  ASSERT_EQ(pieces->size(), 3u);
  const std::string first = read_file(out / "01-Level-1.ifc");
  // The header keeps its CR LF, but a record is followed by a plain LF whatever the model used,
  // and so are the trailer lines. The CR LF inside #20 stays because it is part of the record. In
  // #12 the list (#4,#5,#6) shrinks to (#4).
  EXPECT_EQ(first, ifc_header("\r\n") +
                       "#1=IFCBUILDING('b',$,'B');\n"
                       "#4=IFCBUILDINGSTOREY('s1',$,'Level 1');\n"
                       "#12=IFCRELAGGREGATES('a',$,$,$,#1,(#4));\n"
                       "#20=IFCWALL('w',$,'W',\r\n  $);\n"
                       "#21=IFCSLAB('s',$,'S',$);\n"
                       "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20,#21),#4);\n"
                       "ENDSEC;\nEND-ISO-10303-21;\n");
  // The count covers the wall and the slab of Level 1. The building and the storeys are in the
  // files too but do not count, so the other two files have 0.
  const std::vector<std::tuple<std::string, std::string, std::uint32_t>> want = {
      {"01-Level-1.ifc", "Level 1", 2}, {"02-Level-2.ifc", "Level 2", 0}, {"03-part.ifc", "", 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Piece& p = (*pieces)[i];
    EXPECT_EQ(p.file, std::get<0>(want[i]));
    EXPECT_EQ(p.name, std::get<1>(want[i]));
    EXPECT_EQ(p.elements, std::get<2>(want[i]));
    EXPECT_EQ(p.bytes, fs::file_size(out / p.file));
  }
  // A storey without elements still gets a complete file with the building, its own record and the
  // aggregation cut down to it.
  EXPECT_EQ(read_file(out / "03-part.ifc"), ifc_header("\r\n") +
                                                "#1=IFCBUILDING('b',$,'B');\n"
                                                "#6=IFCBUILDINGSTOREY('s3',$,$);\n"
                                                "#12=IFCRELAGGREGATES('a',$,$,$,#1,(#6));\n"
                                                "ENDSEC;\nEND-ISO-10303-21;\n");
}

// The files must be given in sorted order, since their names are compared with the sorted listing
// of the folder.
struct FilesCase {
  const char* what;
  const char* data;
  std::vector<std::pair<std::string, std::string>> files;  // name and the instances it holds
};

// Storey files that read right: every record keeps its attributes, no relationship is left
// relating nothing, and materials keep their styling.
TEST(IfcWriter, StoreyFilesKeepRecordsWhole) {
  // Common start that the cases extend. Either file must show #10 cut to its own storey, so L1
  // reads (#4) and L2 reads (#5).
  const char* const two_storeys =
      "#1=IFCBUILDING('b',$,'B',$);\n"
      "#4=IFCBUILDINGSTOREY('s1',$,'L1',$);\n"
      "#5=IFCBUILDINGSTOREY('s2',$,'L2',$);\n"
      "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#4,#5));\n";
  // In the first case wall #22 belongs to L2, but #60 and #63 name it as a direct attribute. There
  // is no list entry to cut, so L1 leaves both out, and #31, which they alone use, goes with them.
  // #61 and #62 stay and get $ where they named #60, which keeps their number of attributes. In
  // the second case both containments claim #20 and it lands in L1, so #50 would list nothing in
  // L2 and is left out there, as #11 is in L1.
  const std::vector<FilesCase> cases = {
      {"space boundaries whose wall belongs to the other storey, named by others as parent and counterpart",
       "#20=IFCSPACE('sp',$,'Room',$);\n"
       "#11=IFCRELAGGREGATES('a2',$,$,$,#4,(#20));\n"
       "#21=IFCWALL('w1',$,'W1',$);\n"
       "#22=IFCWALL('w2',$,'W2',$);\n"
       "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#21),#4);\n"
       "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',$,$,$,(#22),#5);\n"
       "#30=IFCCONNECTIONSURFACEGEOMETRY($,$);\n"
       "#31=IFCCONNECTIONSURFACEGEOMETRY($,$);\n"
       "#60=IFCRELSPACEBOUNDARY2NDLEVEL('p',$,$,$,#20,#22,#31,.PHYSICAL.,.INTERNAL.,$,$);\n"
       "#61=IFCRELSPACEBOUNDARY2NDLEVEL('c',$,$,$,#20,#21,#30,.PHYSICAL.,.INTERNAL.,#60,$);\n"
       "#62=IFCRELSPACEBOUNDARY2NDLEVEL('o',$,$,$,#20,#21,#30,.PHYSICAL.,.INTERNAL.,$,#60);\n"
       "#63=IFCRELSPACEBOUNDARY('v',$,$,$,#20,#22,#31,.PHYSICAL.,.INTERNAL.);\n",
       {{"01-L1.ifc",
         "#1=IFCBUILDING('b',$,'B',$);\n"
         "#4=IFCBUILDINGSTOREY('s1',$,'L1',$);\n"
         "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#4));\n"
         "#20=IFCSPACE('sp',$,'Room',$);\n"
         "#11=IFCRELAGGREGATES('a2',$,$,$,#4,(#20));\n"
         "#21=IFCWALL('w1',$,'W1',$);\n"
         "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#21),#4);\n"
         "#30=IFCCONNECTIONSURFACEGEOMETRY($,$);\n"
         "#61=IFCRELSPACEBOUNDARY2NDLEVEL('c',$,$,$,#20,#21,#30,.PHYSICAL.,.INTERNAL.,$,$);\n"
         "#62=IFCRELSPACEBOUNDARY2NDLEVEL('o',$,$,$,#20,#21,#30,.PHYSICAL.,.INTERNAL.,$,$);\n"},
        {"02-L2.ifc",
         "#1=IFCBUILDING('b',$,'B',$);\n"
         "#5=IFCBUILDINGSTOREY('s2',$,'L2',$);\n"
         "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#5));\n"
         "#22=IFCWALL('w2',$,'W2',$);\n"
         "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',$,$,$,(#22),#5);\n"}}},
      {"an aggregation and a containment whose members all belong to the other storey",
       "#11=IFCRELAGGREGATES('a2',$,$,$,#1,(#5));\n"
       "#20=IFCWALL('w',$,'W',$);\n"
       "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',$,$,$,(#20),#5);\n"
       "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20),#4);\n",
       {{"01-L1.ifc",
         "#1=IFCBUILDING('b',$,'B',$);\n"
         "#4=IFCBUILDINGSTOREY('s1',$,'L1',$);\n"
         "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#4));\n"
         "#20=IFCWALL('w',$,'W',$);\n"
         "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20),#4);\n"},
        {"02-L2.ifc",
         "#1=IFCBUILDING('b',$,'B',$);\n"
         "#5=IFCBUILDINGSTOREY('s2',$,'L2',$);\n"
         "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#5));\n"
         "#11=IFCRELAGGREGATES('a2',$,$,$,#1,(#5));\n"}}},
      {"a type object with a material, and a material with a styled representation",
       "#20=IFCWALL('w1',$,'W1',$);\n"
       "#21=IFCWALL('w2',$,'W2',$);\n"
       "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20),#4);\n"
       "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',$,$,$,(#21),#5);\n"
       "#60=IFCWALLTYPE('t',$,'T',$);\n"
       "#61=IFCRELDEFINESBYTYPE('d',$,$,$,(#20),#60);\n"
       "#62=IFCWALLTYPE('t2',$,'T2',$);\n"
       "#70=IFCMATERIAL('Brick');\n"
       "#71=IFCRELASSOCIATESMATERIAL('m',$,$,$,(#60),#70);\n"
       "#72=IFCRELASSOCIATESMATERIAL('m2',$,$,$,(#62),#70);\n"
       "#80=IFCCOLOURRGB($,0.8,0.2,0.1);\n"
       "#81=IFCSURFACESTYLE('brick',.BOTH.,(#80));\n"
       "#82=IFCSTYLEDITEM($,(#81),$);\n"
       "#83=IFCSTYLEDREPRESENTATION($,'Style','Material',(#82));\n"
       "#84=IFCMATERIALDEFINITIONREPRESENTATION($,$,(#83),#70);\n"
       "#90=IFCMATERIAL('Unused');\n"
       "#91=IFCMATERIALDEFINITIONREPRESENTATION($,$,(#92),#90);\n"
       "#92=IFCSTYLEDREPRESENTATION($,'Style','Material',());\n",
       {{"01-L1.ifc",
         "#1=IFCBUILDING('b',$,'B',$);\n"
         "#4=IFCBUILDINGSTOREY('s1',$,'L1',$);\n"
         "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#4));\n"
         "#20=IFCWALL('w1',$,'W1',$);\n"
         "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20),#4);\n"
         "#60=IFCWALLTYPE('t',$,'T',$);\n"
         "#61=IFCRELDEFINESBYTYPE('d',$,$,$,(#20),#60);\n"
         "#70=IFCMATERIAL('Brick');\n"
         "#71=IFCRELASSOCIATESMATERIAL('m',$,$,$,(#60),#70);\n"
         "#80=IFCCOLOURRGB($,0.8,0.2,0.1);\n"
         "#81=IFCSURFACESTYLE('brick',.BOTH.,(#80));\n"
         "#82=IFCSTYLEDITEM($,(#81),$);\n"
         "#83=IFCSTYLEDREPRESENTATION($,'Style','Material',(#82));\n"
         "#84=IFCMATERIALDEFINITIONREPRESENTATION($,$,(#83),#70);\n"},
        {"02-L2.ifc",
         "#1=IFCBUILDING('b',$,'B',$);\n"
         "#5=IFCBUILDINGSTOREY('s2',$,'L2',$);\n"
         "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#5));\n"
         "#21=IFCWALL('w2',$,'W2',$);\n"
         "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',$,$,$,(#21),#5);\n"}}},
  };
  // In the last case type #60 comes into L1 with wall #20, #71 brings material #70, and #84
  // follows because its material is present, together with the chain from #83 down to #80. The
  // wall of L2 has no type or material, so that file gets none of them. Type #62 and material #90
  // serve no element and reach neither file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_file(dir.path / "m.ifc", ifc_file(std::string(two_storeys) + c.data));
    std::string error;
    auto pieces = split_ifc(dir.path / "m.ifc", dir.path / "out", error);
    ASSERT_TRUE(pieces) << error;
    std::vector<std::string> names;
    for (const auto& [name, data] : c.files) names.push_back(name);
    // Comparing the whole listing also catches a surplus file or a ".part" file left behind.
    EXPECT_EQ(listing(dir.path / "out"), names);
    for (const auto& [name, data] : c.files) EXPECT_EQ(read_file(dir.path / "out" / name), ifc_file(data)) << name;
  }
}

// Exporters wrap long lists before or after a comma. A cut takes exactly one separating comma with
// each reference and leaves every line break and space where it stood, so each file reads back
// with the record in its shape. "~" stands for the line break of each round.
TEST(IfcWriter, WrappedListsLoseOneCommaPerCut) {
  // The walls are split unevenly between the storeys, two on L1 and three on L2, so one source
  // line gives a different cut in each file. Type #60 belongs to neither storey and goes wherever
  // #70 still names it.
  const char* const model =
      "#1=IFCBUILDING('b',$,'B',$);\n"
      "#4=IFCBUILDINGSTOREY('s1',$,'L1',$);\n"
      "#5=IFCBUILDINGSTOREY('s2',$,'L2',$);\n"
      "#10=IFCRELAGGREGATES('a',$,$,$,#1,(#4,#5));\n"
      "#20=IFCWALL('w20',$,$,$);\n#22=IFCWALL('w22',$,$,$);\n"
      "#21=IFCWALL('w21',$,$,$);\n#23=IFCWALL('w23',$,$,$);\n#25=IFCWALL('w25',$,$,$);\n"
      "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20,#22),#4);\n"
      "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',$,$,$,(#21,#23,#25),#5);\n"
      "#60=IFCWALLTYPE('t',$,'T',$);\n";
  struct Case {
    const char* what;
    const char* source;  // #20 and #22 are on L1, #21, #23 and #25 on L2
    const char* l1;
    const char* l2;
  };
  // The expected texts settle which comma goes: the one after the cut reference, or the one before
  // it when it is the last left in the list. In (#20,~#21,~#22) L1 drops "#21," and keeps
  // (#20,~~#22). L2 first drops "#20," and then the comma before #22 together with #22, which
  // leaves (~#21~). Taking the comma before #21 in L1 would give (#20~,~#22) instead.
  const std::vector<Case> cases = {
      {"first cut, wrapped before the comma", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#21~,#20~,#22),#60);",
       "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(~#20~,#22),#60);", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#21~~),#60);"},
      {"first cut, wrapped after the comma", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#21,~#20,~#22),#60);",
       "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(~#20,~#22),#60);", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#21~~),#60);"},
      {"middle cut, wrapped before the comma", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#20~,#21~,#22),#60);",
       "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#20~,~#22),#60);", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(~#21~),#60);"},
      {"middle cut, wrapped after the comma", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#20,~#21,~#22),#60);",
       "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#20,~~#22),#60);", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(~#21~),#60);"},
      {"last cut, wrapped before the comma", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#20~,#22~,#21),#60);",
       "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#20~,#22~),#60);", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(~~#21),#60);"},
      {"last cut, wrapped after the comma", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#20,~#22,~#21),#60);",
       "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(#20,~#22~),#60);", "#70=IFCRELDEFINESBYTYPE('d',$,$,$,(~~#21),#60);"},
      // The writer knows no schema: a relationship with a second list that keeps an entry stays.
      {"all cut, wrapped before the comma", "#70=IFCRELTWOLISTS('x',$,(#21~,#23~,#25),(#20,#21));",
       "#70=IFCRELTWOLISTS('x',$,(~~),(#20));", "#70=IFCRELTWOLISTS('x',$,(#21~,#23~,#25),(#21));"},
      {"all cut, wrapped after the comma", "#70=IFCRELTWOLISTS('x',$,(#21,~#23,~#25),(#20,#21));",
       "#70=IFCRELTWOLISTS('x',$,(~~),(#20));", "#70=IFCRELTWOLISTS('x',$,(#21,~#23,~#25),(#21));"},
  };
  auto with = [](std::string text, std::string_view eol) {
    // The search resumes behind the inserted text, so a replacement is not scanned again.
    for (std::size_t at = text.find('~'); at != std::string::npos; at = text.find('~', at + eol.size()))
      text.replace(at, 1, eol);
    return text;
  };
  // Counts CR and LF bytes one by one, so a CR LF counts as two and a lost half of a pair would
  // show.
  auto breaks = [](std::string_view text) { return std::count_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }); };
  const std::vector<std::pair<std::string_view, const char*>> breaks_of_rounds = {
      {"\r\n", "CR LF"}, {"\n", "LF"}, {"\r", "CR"}, {"  ", "two spaces"}, {"\r\n  ", "CR LF and an indent"}};
  // The two-space round has no line break at all: white space within a line must survive a cut
  // just as a break does.
  for (const auto& [eol, eol_name] : breaks_of_rounds) {
    for (const Case& c : cases) {
      const std::string source = with(c.source, eol);
      SCOPED_TRACE(std::string(c.what) + ", " + eol_name);
      TempDir dir;
      write_file(dir.path / "m.ifc", ifc_file(std::string(model) + source + "\n"));
      std::string error;
      ASSERT_TRUE(split_ifc(dir.path / "m.ifc", dir.path / "out", error)) << error;
      for (const auto& [file, want] : {std::pair{"01-L1.ifc", c.l1}, std::pair{"02-L2.ifc", c.l2}}) {
        const std::string out = read_file(dir.path / "out" / file);
        auto back = read_ifc_bytes(out, error);
        ASSERT_TRUE(back) << file << ": " << error;
        // The record may span several lines, so it is looked up by number through the reader
        // instead of by searching for a line. A result of -1 means the file has no #70.
        const long long e = entity_of(*back, 70);
        ASSERT_GE(e, 0) << file;
        const std::string_view got = entity_text(out, back->entities[static_cast<std::size_t>(e)]);
        EXPECT_EQ(got, with(want, eol)) << file;
        // This holds even for a list cut down to nothing: the breaks between the removed
        // references stay, as in (~~).
        EXPECT_EQ(breaks(got), breaks(source)) << file;
      }
    }
  }
}

// A building with `n` storeys named F1, F2, ..., each holding one column.
std::string storeys_model(int n) {
  // Storeys are numbered from 100, containments from 1000 and columns from 2000, so up to 900
  // storeys the numbers do not collide. With i = 32 this gives storey #132 named F33, containment
  // #1032 and column #2032.
  std::string data = "#1=IFCBUILDING('b',$,'B');\n#2=IFCRELAGGREGATES('a',$,$,$,#1,(";
  for (int i = 0; i < n; ++i) data += (i ? ",#" : "#") + std::to_string(100 + i);
  data += "));\n";
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(100 + i);
    data += "#" + s + "=IFCBUILDINGSTOREY('g',$,'F" + std::to_string(i + 1) + "');\n";
    // The containment stands before its column, and #2 before the storeys, so the split has to
    // cope with references to records that come later in the file.
    data += "#" + std::to_string(1000 + i) + "=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#" +
            std::to_string(2000 + i) + "),#" + s + ");\n";
    data += "#" + std::to_string(2000 + i) + "=IFCCOLUMN('c',$,'C');\n";
  }
  return ifc_file(data);
}

// A batch holds 32 groups, one per bit of a 32-bit mask. Storey 33 is the first of the second
// batch and takes the same bit as storey 1 did in the first, so a mask carried over would mix the
// two.
TEST(IfcWriter, ThirtyThreeStoreysTakeTwoBatches) {
  TempDir dir;
  write_file(dir.path / "m.ifc", storeys_model(33));
  std::string error;
  auto pieces = split_ifc(dir.path / "m.ifc", dir.path / "out", error);
  ASSERT_TRUE(pieces) << error;
  ASSERT_EQ(pieces->size(), 33u);
  EXPECT_EQ(pieces->back().file, "33-F33.ifc");
  EXPECT_EQ(pieces->back().elements, 1u);
  std::string last = read_file(dir.path / "out" / "33-F33.ifc");
  EXPECT_NE(last.find("\n#2=IFCRELAGGREGATES('a',$,$,$,#1,(#132));\n"), std::string::npos);
  EXPECT_NE(last.find("\n#2032=IFCCOLUMN"), std::string::npos);
  // #2031 is the column of storey 32, the last one of the first batch, and must not show up here.
  EXPECT_EQ(last.find("#2031="), std::string::npos);
  EXPECT_EQ(listing(dir.path / "out").size(), 33u);
}

// Batches are written two at a time, yet a failure leaves what one batch after another leaves:
// the earlier batches final, the failed batch's files as far as they got, nothing of later ones.
TEST(IfcWriter, AFailedBatchLeavesNothingOfLaterOnes) {
  TempDir dir;
  write_file(dir.path / "m.ifc", storeys_model(65));  // three batches
  const fs::path out = dir.path / "out";
  std::string error;
  // A run without obstacles shows that the model itself splits into 65 files, so the failures
  // below come from the blocking folder.
  ASSERT_TRUE(split_ifc(dir.path / "m.ifc", out, error)) << error;
  ASSERT_EQ(listing(out).size(), 65u);
  auto name = [](int group) {  // the file of group 1, 2, ...
    return (group < 10 ? "0" : "") + std::to_string(group) + "-F" + std::to_string(group) + ".ifc";
  };
  struct Case {
    std::string blocked;  // a folder stands here
    int finals;           // groups 1 to this are final
    int parts;            // then groups up to this are ".part" files
  };
  // Groups 1 to 32, 33 to 64 and 65 form the batches. A folder at a ".part" name stops the batch
  // while its files are created: with 2 blocked, 1 and 2 are all that stands there. A folder at a
  // final name stops it while files are moved: with 40 blocked, 33 to 39 are final and 40 to 64
  // stay ".part", group 65 having left nothing.
  for (const Case& c : {Case{name(2) + ".part", 0, 2}, Case{name(32), 31, 32}, Case{name(40) + ".part", 32, 40},
                        Case{name(40), 39, 64}}) {
    SCOPED_TRACE(c.blocked);
    fs::remove_all(out);
    // The inner "x" keeps the blocking folder from being empty, so a plain remove cannot clear it
    // out of the way.
    fs::create_directories(out / c.blocked / "x");
    EXPECT_FALSE(split_ifc(dir.path / "m.ifc", out, error));
    std::vector<std::string> want;
    // A blocking folder with a ".part" name is already covered here, because c.parts equals its
    // group.
    for (int g = 1; g <= c.parts; ++g) want.push_back(g <= c.finals ? name(g) : name(g) + ".part");
    // A folder at a final name stands beside the ".part" file that could not be moved onto it, so
    // it adds one more entry.
    if (c.blocked.ends_with(".ifc")) want.push_back(c.blocked);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listing(out), want);
  }
}

TEST(IfcWriter, NothingToSplit) {
  TempDir dir;
  write_file(dir.path / "m.ifc", ifc_file("#1=IFCWALL('w',$,'W');\n"));
  write_file(dir.path / "bad.ifc", "HEADER;\nDATA;\n");
  std::string error;
  auto pieces = split_ifc(dir.path / "m.ifc", dir.path / "out", error);
  ASSERT_TRUE(pieces) << error;
  EXPECT_TRUE(pieces->empty());
  // Listing a missing folder throws, so this also shows that the folder is created even when there
  // is nothing to write into it.
  EXPECT_TRUE(listing(dir.path / "out").empty());
  EXPECT_FALSE(split_ifc(dir.path / "bad.ifc", dir.path / "out2", error));
  EXPECT_EQ(error, k_not_ifc);
  // A refused model ends the split before the output folder is made.
  EXPECT_FALSE(fs::exists(dir.path / "out2"));
}

// Files already finished stay; the one that failed and those after it remain ".part" files.
// The same storeys with the elements in the third.
const char* const k_third_storey_fullest =
    "#1=IFCBUILDING('b',$,'B');\n"
    "#4=IFCBUILDINGSTOREY('s1',$,'Level 1');\n"
    "#5=IFCBUILDINGSTOREY('s2',$,'Level 2');\n"
    "#6=IFCBUILDINGSTOREY('s3',$,$);\n"
    "#12=IFCRELAGGREGATES('a',$,$,$,#1,(#4,#5,#6));\n"
    "#20=IFCWALL('w',$,'W',$);\n"
    "#21=IFCSLAB('s',$,'S',$);\n"
    "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20,#21),#6);\n";

// Files this process writes may grow to `bytes` at most while it lives: a write past that fails
// as on a full disk.
struct FileSizeLimit {
  // Both the limit and the signal handler belong to the whole process, so the old values are kept
  // here and put back by the destructor; otherwise later tests would run under the limit.
  rlimit saved{};
  void (*saved_signal)(int) = nullptr;
  explicit FileSizeLimit(std::uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. Once it is ignored, a write past the limit returns the
    // error EFBIG, which the code under test can report.
    saved_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved;
    // Only the soft limit is lowered. The hard limit keeps its value, so an ordinary user may
    // raise the soft one again at the end.
    r.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit is lifted first, so no write can raise the signal once its old handler is back.
    std::signal(SIGXFSZ, saved_signal);
  }
};

TEST(IfcWriter, FailuresLeaveWhatWasFinished) {
  TempDir dir;
  write_file(dir.path / "m.ifc", ifc_file(k_three_storeys));
  fs::path out = dir.path / "out";
  fs::create_directories(out / "02-Level-2.ifc" / "blocker");  // the move onto it fails
  std::string error;
  EXPECT_FALSE(split_ifc(dir.path / "m.ifc", out, error));
  EXPECT_FALSE(error.empty());
  EXPECT_NE(error.find("(os error "), std::string::npos);
  // Files are finished in group order: the first got its final name, the move of the second
  // failed, and the third was not reached. The folder and the ".part" file of Level 2 stand side
  // by side.
  EXPECT_EQ(listing(out), (std::vector<std::string>{"01-Level-1.ifc", "02-Level-2.ifc", "02-Level-2.ifc.part",
                                                    "03-part.ifc.part"}));
  // The later file holds its instances but was never finished.
  const std::string later = read_file(out / "03-part.ifc.part");
  EXPECT_TRUE(later.starts_with(ifc_header()));
  // The text ends with the last record and has no ENDSEC line: the trailer is added when a file is
  // finished, not when its instances are copied.
  EXPECT_TRUE(later.ends_with("(#6));\n"));

  // The disk fills while the third file is finished: a limit on the size of files that only the
  // third one, the largest here, goes over (the signal it raises is ignored meanwhile).
  fs::remove_all(out);
  write_file(dir.path / "third.ifc", ifc_file(k_third_storey_fullest));
  auto sizes = split_ifc(dir.path / "third.ifc", out, error);
  ASSERT_TRUE(sizes) << error;
  ASSERT_EQ(sizes->size(), 3u);
  // The limit used below only makes sense if the third file is strictly the largest, so that the
  // first two fit under it.
  ASSERT_LT(std::max((*sizes)[0].bytes, (*sizes)[1].bytes), (*sizes)[2].bytes);
  fs::remove_all(out);
  fs::create_directories(out);
  {
    // One byte less than the third file needs, so its last byte cannot be written. The inner block
    // ends the limit before the results are checked.
    FileSizeLimit limit((*sizes)[2].bytes - 1);
    EXPECT_FALSE(split_ifc(dir.path / "third.ifc", out, error));
  }
  EXPECT_EQ(error, io_error_text(EFBIG));
  EXPECT_EQ(listing(out), (std::vector<std::string>{"01-Level-1.ifc", "02-Level-2.ifc", "03-part.ifc.part"}));

  // A ".part" name that cannot be created stops the batch before the model is read again.
  fs::remove_all(out);
  fs::create_directories(out / "02-Level-2.ifc.part");
  EXPECT_FALSE(split_ifc(dir.path / "m.ifc", out, error));
  EXPECT_EQ(error, io_error_text(EISDIR));
  // The second name is the blocking folder itself. The third file was not even begun, as the
  // ".part" files are created in group order.
  EXPECT_EQ(listing(out), (std::vector<std::string>{"01-Level-1.ifc.part", "02-Level-2.ifc.part"}));
  // A file gets its header as soon as it is created, and the instances come later in the copy
  // pass, which did not start here.
  EXPECT_EQ(read_file(out / "01-Level-1.ifc.part"), ifc_header());

  // A model that is gone before the copy pass.
  EXPECT_FALSE(split_ifc(dir.path / "none.ifc", out, error));
  EXPECT_EQ(error, io_error_text(ENOENT));
}

// Whatever stands at a ".part" name (a stale file, a link to a file of the user's elsewhere, a
// dangling link, a second name of another file) is replaced, and nothing outside the folder changes.
TEST(IfcWriter, PartNamesNeverFollowLinks) {
  TempDir dir;
  write_file(dir.path / "m.ifc", ifc_file(k_three_storeys));
  const fs::path out = dir.path / "out";
  std::string error;
  ASSERT_TRUE(split_ifc(dir.path / "m.ifc", out, error)) << error;
  // A run into an empty folder gives the reference text that must come out whatever was planted
  // before.
  const std::string want = read_file(out / "02-Level-2.ifc");
  const fs::path victim = dir.path / "victim.txt";
  const fs::path nowhere = dir.path / "made-outside.txt";
  enum class Plant { stale, link, dangling, hard };
  // The folder, the outside target and the victim's text are set up anew for each plant, so one
  // round cannot influence the next. The trace number is the position in Plant: 0 is stale and 3
  // is hard.
  for (Plant plant : {Plant::stale, Plant::link, Plant::dangling, Plant::hard}) {
    SCOPED_TRACE(static_cast<int>(plant));
    fs::remove_all(out);
    fs::create_directories(out);
    fs::remove(nowhere);
    write_file(victim, "the user's own text");
    const fs::path part = out / "02-Level-2.ifc.part";
    switch (plant) {
      // The stale text is longer than the new file, so writing over it without cutting it off
      // would leave a tail that the comparison finds.
      case Plant::stale: write_file(part, "an earlier run's rest, longer than the storey file will be" + want); break;
      case Plant::link: fs::create_symlink(victim, part); break;
      case Plant::dangling: fs::create_symlink(nowhere, part); break;
      // A hard link cannot be told from an ordinary file by its type. Truncating or writing in
      // place would change the victim as well, so the old name has to be removed and a new file
      // made.
      case Plant::hard: fs::create_hard_link(victim, part); break;
    }
    auto pieces = split_ifc(dir.path / "m.ifc", out, error);
    ASSERT_TRUE(pieces) << error;
    EXPECT_EQ(read_file(out / "02-Level-2.ifc"), want);
    // Reading through a link would give the right text too, so the type of the entry is checked
    // separately.
    EXPECT_FALSE(fs::is_symlink(out / "02-Level-2.ifc"));
    EXPECT_EQ((*pieces)[1].bytes, want.size());
    EXPECT_EQ(listing(out), (std::vector<std::string>{"01-Level-1.ifc", "02-Level-2.ifc", "03-part.ifc"}));
    EXPECT_EQ(read_file(victim), "the user's own text");
    // symlink_status does not follow links, so this finds whatever might stand at that path, even
    // a link that leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  }
}

TEST(IfcWriter, ModelShorterThanItsIndex) {
  TempDir dir;
  const fs::path model_path = dir.path / "m.ifc";
  const std::string file = ifc_file(k_three_storeys);
  write_file(model_path, file);
  std::string error;
  auto model = read_ifc_model(model_path, error);
  ASSERT_TRUE(model) << error;
  // Index and grouping are taken from the full file. The file is then replaced by a shorter one,
  // so the recorded span of #50 reaches past the end when write_batch copies it.
  const IfcGrouping grouping = group_storeys(*model);
  write_file(model_path, file.substr(0, file.find("#50=") + 10));  // cut inside the last entity
  BatchBuffers buffers = make_batch_buffers(model_path, *model);
  std::vector<Piece> pieces;
  const UniqueFd out_dir(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(write_batch(model_path, out_dir.fd, *model, grouping, {"a", "b", "c"}, {0, 0, 0}, 0, buffers, pieces,
                           error));
  EXPECT_EQ(error, k_fill_whole_buffer);
  // A failed batch reports no pieces, even though the records before #50 could be read.
  EXPECT_TRUE(pieces.empty());
}

// Text with every reference, unset value and comma removed: what a cut may not change.
std::string without_refs(std::string_view text) {
  // The scan starts at the = so that the record's own number plays no part. $ is dropped because a
  // cut may put it in place of a direct reference, and commas because a cut list loses them:
  // "#10=X(#1,(#4,#5))" and "#10=X(#1,(#4))" both give "=X(())". Strings are not treated apart,
  // which does no harm since both texts compared lose the same bytes.
  std::string out;
  for (std::size_t i = text.find('='); i < text.size(); ++i) {
    if (text[i] == ',' || text[i] == '$') continue;
    if (text[i] == '#' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The attributes of a record: the texts between the commas of its own parenthesis level.
std::vector<std::string_view> attributes(std::string_view text) {
  // For "#1=X(#2,(#3,#4),$);" this gives "#2", "(#3,#4)" and "$". A list stays one attribute
  // because its comma is at depth 2. A record with "()" yields one empty attribute.
  std::vector<std::string_view> out;
  int depth = 0;
  bool in_string = false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A doubled apostrophe flips the flag twice and so leaves the string open, as it should.
    if (c == '\'') in_string = !in_string;
    if (in_string) continue;
    if (c == '(' && ++depth == 1) begin = i + 1;
    // The depth is lowered as a side effect for each closing parenthesis outside strings, but only
    // the one that leaves depth 1 ends an attribute.
    if ((c == ',' && depth == 1) || (c == ')' && depth-- == 1)) {
      out.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return out;
}

// Whether a record has list attributes and every one of them is empty.
bool lists_all_empty(std::string_view text) {
  bool any = false;
  for (std::string_view a : attributes(text)) {
    // For a blank attribute the search returns npos, and the minimum turns that into removing the
    // whole text.
    a.remove_prefix(std::min(a.size(), a.find_first_not_of(" \t\r\n")));
    if (!a.starts_with('(')) continue;
    any = true;
    // Parentheses and commas count as nothing, so a list such as ((),()) is empty too, while a
    // single $ or reference makes it count as filled.
    if (a.find_first_not_of(" \t\r\n,()") != std::string_view::npos) return false;
  }
  // A record without lists gives false, so it is not taken for one that was emptied.
  return any;
}

// Whether a list of the record has an empty member: a comma right after its "(", before its ")"
// or after another comma, white space between them not counting.
bool has_empty_member(std::string_view text) {
  bool in_string = false;
  // The closing quote of a string is stored here as well, so the comma after 'a' follows a quote
  // and is not taken for an empty member.
  char last = 0;  // the last byte outside strings that is not white space
  for (std::size_t i = text.find('('); i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') in_string = !in_string;
    if (in_string || c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // "(,#1)", "(#1,,#2)" and "(#1,)" are found. "()" is not, because an empty list has no member
    // at all.
    if ((c == ',' && (last == '(' || last == ',')) || (c == ')' && last == ',')) return true;
    last = c;
  }
  return false;
}

std::vector<std::uint64_t> ref_numbers(std::string_view text) {
  std::vector<std::uint64_t> out;
  bool in_string = false;
  // Starting at 1 skips the # of the record's own number, so "#12=X(#5,'#6')" gives just 5.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '\'') in_string = !in_string;
    if (text[i] != '#' || in_string) continue;
    std::uint64_t n = 0;
    std::size_t j = i + 1;
    for (; j < text.size() && text[j] >= '0' && text[j] <= '9'; ++j) n = n * 10 + (text[j] - '0');
    // A # without a digit behind it is no reference and adds nothing.
    if (j > i + 1) out.push_back(n);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0xA3 becomes "a3".
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// The storey files recorded for each real model: model name -> lines "file<TAB>sha-256".
std::map<std::string, std::vector<std::string>> recorded_files() {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(read_file(fs::path(QUARN_SOURCE_DIR) / "tests" / "ifcsplit" / "real_model_files.tsv"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    // Only the first tab splits the line. The file name and hash stay joined by the second one,
    // which is the form the real-model test builds for comparison.
    out[line.substr(0, tab)].push_back(line.substr(tab + 1));
  }
  return out;
}

// Each real model splits into exactly the recorded files, byte for byte; every file is a
// well-formed exchange file that holds exactly its group's instances in model order, with
// relationships cut only of foreign references, every record with its number of attributes, no
// relationship emptied by the cut nor referenced when left out, and the styled representations
// of its materials.
TEST(IfcWriter, RealModels) {
  const auto recorded = recorded_files();
  std::vector<std::string> models;
  for (const fs::path& path : real_models()) models.push_back(path.filename().string());
  std::vector<std::string> recorded_models;
  for (const auto& [model, files] : recorded) {
    recorded_models.push_back(model);
    real_model(model);  // fails naming the file and folder when a recorded model is missing
  }
  // The keys of the map come out sorted, so real_models must list the models in that order too. A
  // model without recorded files and a record without its model both fail here.
  EXPECT_EQ(recorded_models, models) << "every model has its files recorded";
  for (const fs::path& path : real_models()) {
    SCOPED_TRACE(path.filename().string());
    TempDir dir;
    std::string error;
    auto pieces = split_ifc(path, dir.path, error);
    ASSERT_TRUE(pieces) << error;
    std::vector<std::string> files;
    for (const std::string& file : listing(dir.path)) files.push_back(file + "\t" + sha256_hex(read_file(dir.path / file)));
    const auto mine = recorded.find(path.filename().string());
    if (mine == recorded.end() || mine->second != files) {
      std::string rows;
      // The rows have the layout of the recorded table, with model, file and hash separated by
      // tabs.
      for (const std::string& f : files) rows += path.filename().string() + "\t" + f + "\n";
      ADD_FAILURE() << "the storey files differ from the recorded ones; these were written:\n" << rows;
    }
    auto model = read_ifc_model(path, error);
    ASSERT_TRUE(model) << error;
    const IfcGrouping grouping = group_storeys(*model);
    ASSERT_EQ(pieces->size(), grouping.groups.size());
    ASSERT_FALSE(pieces->empty());
    const std::string source = read_file(path);
    std::vector<std::uint32_t> masks;
    for (std::size_t g = 0; g < pieces->size(); ++g) {
      const Piece& piece = (*pieces)[g];
      SCOPED_TRACE(piece.file);
      // The masks of one batch serve 32 groups and are computed again when g enters the next
      // batch. Group 33, counted from 0, is in batch 1 and has bit 1.
      if (g % k_batch_groups == 0) masks = batch_masks(*model, grouping, g / k_batch_groups);
      const std::uint32_t bit = std::uint32_t{1} << (g % k_batch_groups);
      const std::string out = read_file(dir.path / piece.file);
      ASSERT_EQ(out.size(), piece.bytes);
      ASSERT_TRUE(out.starts_with(model->header));
      ASSERT_TRUE(out.ends_with(k_trailer));
      auto back = read_ifc_bytes(out, error);
      ASSERT_TRUE(back) << error;
      std::vector<std::uint32_t> want;
      std::set<std::uint64_t> left_out;
      for (std::uint32_t e = 0; e < masks.size(); ++e) {
        if (!(masks[e] & bit)) continue;
        const std::string_view text = entity_text(source, model->entities[e]);
        // rewrite_relation gives no result when the relationship must be left out of this group's
        // file. Its number goes into left_out, and what remains in want is the exact list of
        // records expected, in model order.
        if (entity_has(*model, grouping, e, k_type_relation) &&
            !rewrite_relation(text, *model, grouping, masks, bit)) {
          left_out.insert(instance_number(text));
        } else {
          want.push_back(e);
        }
      }
      ASSERT_EQ(back->entities.size(), want.size());
      for (std::uint32_t i = 0; i < back->entities.size(); ++i) {
        for (std::uint32_t w : entity_refs(*back, i)) {
          // k_ref_number strips the nested mark from the word, leaving the plain number to look
          // up.
          ASSERT_FALSE(left_out.contains(w & k_ref_number))
              << entity_text(out, back->entities[i]) << " names a relationship left out";
        }
      }
      for (std::uint32_t m : grouping.material_representations) {
        const std::string_view text = entity_text(source, model->entities[m]);
        for (std::uint32_t w : entity_refs(*model, m)) {
          // The direct reference of such a record is its material, while the representations stand
          // in a nested list: in (#83),#70 it is #70 that counts. If that material is in the file,
          // the record has to be there as well.
          if (w & k_nested_ref || !resolve_ref(*back, w)) continue;
          EXPECT_TRUE(resolve_number(*back, instance_number(text))) << "#" << (w & k_ref_number) << " without " << text;
        }
      }
      // The storey of a group is in its own file unless the grouping assigned that storey to
      // another group.
      EXPECT_TRUE(std::find(want.begin(), want.end(), grouping.groups[g]) != want.end() ||
                  grouping.storey_of[grouping.groups[g]] != g);
      for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string_view orig = entity_text(source, model->entities[want[i]]);
        const std::string_view got = entity_text(out, back->entities[i]);
        // The byte right behind a record is the LF the writer adds, whichever line ends the model
        // has.
        ASSERT_EQ(out[back->entities[i].start + got.size()], '\n');
        // A direct reference is replaced by $ and list entries vanish inside their attribute, so a
        // cut must leave the number of attributes as it was.
        ASSERT_EQ(attributes(got).size(), attributes(orig).size()) << got;
        if (!entity_has(*model, grouping, want[i], k_type_relation)) {
          ASSERT_EQ(got, orig);
          continue;
        }
        ASSERT_EQ(without_refs(got), without_refs(orig)) << got;
        // Lists that were empty already may stay so; a cut never empties all of them.
        ASSERT_TRUE(!lists_all_empty(got) || lists_all_empty(orig)) << got;
        ASSERT_TRUE(!has_empty_member(got) || has_empty_member(orig)) << got;
        const auto kept = ref_numbers(got);
        // Walks both number lists in step, which shows that kept is orig with some entries
        // removed. With 1, 4, 5, 6 in the model and 1, 4 in the file, 1 and 4 match, and 5 and 6
        // must both be foreign to this group.
        std::size_t k = 0;
        for (std::uint64_t n : ref_numbers(orig)) {
          if (k < kept.size() && kept[k] == n) {
            ++k;
            // A reference that already leads nowhere in the model may stay, since there is no
            // record that the file could contain.
            auto t = resolve_number(*model, n);
            // Nothing the relationship still names is missing from the file.
            ASSERT_TRUE(!t || resolve_number(*back, n)) << got << " names #" << n;
          } else {
            ASSERT_TRUE(is_foreign_ref(*model, grouping, masks, bit, n)) << got << " lost #" << n;
          }
        }
        // Had a number been added or moved, the walk would stop short of the end of kept.
        ASSERT_EQ(k, kept.size()) << got;
      }
    }
  }
}

TEST(IfcWriter, RealModelNames) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ac16_unicode.ifc", {"01-1階.ifc", "02-2階.ifc", "03-屋根.ifc"}},
      {"vectorworks_unicode.ifc", {"01-1階---Story.ifc", "02-2階---Story.ifc", "03-屋根---Story.ifc"}},
      {"vectorworks_sjis.ifc",
       {"01-1-X-8AK---Story.ifc", "02-2-X-8AK---Story.ifc", "03-X-89-S---X-8D-S-----Story.ifc"}},
      {"duplex.ifc", {"01-Level-1.ifc", "02-Level-2.ifc", "03-T-FDN.ifc", "04-Roof.ifc"}},
  };
  for (const auto& [name, files] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string error;
    auto pieces = split_ifc(real_model(name), dir.path, error);
    ASSERT_TRUE(pieces) << error;
    // Only the first files of a model are listed here, so it may have more pieces than names.
    ASSERT_GE(pieces->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ((*pieces)[i].file, files[i]);
  }
}

// Lines that end with a lone carriage return still end the header, and the header is kept as is.
TEST(IfcWriter, CarriageReturnModels) {
  for (const char* name : {"vectorworks_sjis.ifc", "vectorworks_unicode.ifc"}) {
    SCOPED_TRACE(name);
    std::string error;
    auto model = read_ifc_model(real_model(name), error);
    ASSERT_TRUE(model) << error;
    // The lone CR that ends the DATA; line is still part of the header, so the first record does
    // not begin with it.
    EXPECT_TRUE(model->header.ends_with("\rDATA;\r"));
    EXPECT_EQ(model->header.find('\n'), std::string::npos);
    EXPECT_EQ(model->entities.size(), 2634u);
  }
}

}  // namespace
}  // namespace quarn::test
