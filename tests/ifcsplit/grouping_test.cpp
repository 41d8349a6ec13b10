/*
 * Checks how a model is divided into groups, one output file per group, and how relationship
 * records are cut to fit each file. `group` wraps bare data lines into a complete exchange file,
 * reads it, groups it and returns text, model and grouping together. The tests then ask for a
 * batch of masks, with one mask per entity and one bit per group, and turn them back into instance
 * numbers or rewritten record text for comparison. Entities are known by index inside the model
 * and by instance number in the expected values, so the small helpers translate between the two.
 */
#include <gtest/gtest.h>

#include <set>

#include "ifcsplit/grouping.hpp"
#include "ifcsplit/writer.hpp"
#include "ifc_fixture.hpp"

namespace quarn::test {
namespace {

using Numbers = std::vector<std::uint64_t>;

// Keeps the file text beside the model because an entity holds only a start and a length:
// `entity_text` needs this same text to show the record.
struct Split {
  std::string file;
  IfcModel model;
  IfcGrouping grouping;
};

Split group(std::string_view data) {
  Split s{ifc_file(data), {}, {}};
  std::string error;
  // Reads from the stored copy, so the entity positions refer to the text that is returned with
  // the model.
  auto m = read_ifc_bytes(s.file, error);
  // A fatal assertion would not compile here, since it returns void. After a failed read the model
  // stays empty, the failure is recorded, and the caller goes on with that empty model.
  EXPECT_TRUE(m) << error;
  if (m) s.model = std::move(*m);
  s.grouping = group_storeys(s.model);
  return s;
}

// Goes from entity index to instance number by parsing the digits after the leading "#": the
// record "#20=IFCWALL(...)" gives 20.
std::uint64_t number_of(const Split& s, std::uint32_t entity) {
  return instance_number(entity_text(s.file, s.model.entities[entity]));
}

// Instance numbers whose mask holds `bit`, sorted.
Numbers members(const Split& s, const std::vector<std::uint32_t>& masks, std::uint32_t bit) {
  Numbers out;
  for (std::uint32_t e = 0; e < masks.size(); ++e) {
    // `bit` is a mask value, not a position: the third group is asked for with 4.
    if (masks[e] & bit) out.push_back(number_of(s, e));
  }
  // Sorting lets the expected lists be written in ascending order even where the data is not, as
  // with #100, which stands first in some cases.
  std::sort(out.begin(), out.end());
  return out;
}

// `number` must exist in the model. `entity_of` gives -1 for an unknown one, which the cast would
// turn into an index far out of range.
std::string text_of(const Split& s, std::uint32_t number) {
  return std::string(entity_text(s.file, s.model.entities[static_cast<std::size_t>(entity_of(s.model, number))]));
}

// `roots`, `files` and `counts` share one index, the group number. All three are empty when the
// data yields no groups.
struct GroupCase {
  const char* what;
  const char* data;
  Numbers roots;
  std::vector<Numbers> files;  // members of each group's file
  std::vector<std::uint32_t> counts;
};

TEST(IfcGrouping, GroupsMembersAndCounts) {
  // In the first case #31 is reached only through #21, so only the second file lists it, while #30
  // is used on both sides and is in both. The styled item #72 points at #99, which does not exist,
  // and is in neither file. In the case with two containers, the relationship for #5 comes first
  // in the text, yet #20 is expected with #4. The cases with cycles also show that the walks end.
  const std::vector<GroupCase> cases = {
      {"two storeys under a building",
       "#100=IFCOWNERHISTORY($,$,$,$,$,$,$,0);\n"
       "#1=IFCPROJECT('p',#100,'P',$,$,$,$,$,$);\n"
       "#2=IFCSITE('s',#100,'Site',$,$,$,$,$,$,$,$,$,$,$);\n"
       "#3=IFCBUILDING('b',#100,'B',$,$,$,$,$,$,$,$,$);\n"
       "#4=IFCBUILDINGSTOREY('s1',#100,'Level 1',$,$,#30,$,$,.ELEMENT.,0.);\n"
       "#5=IFCBUILDINGSTOREY('s2',#100,'Level 2',$,$,#30,$,$,.ELEMENT.,3.);\n"
       "#10=IFCRELAGGREGATES('a1',#100,$,$,#1,(#2));\n"
       "#11=IFCRELAGGREGATES('a2',#100,$,$,#2,(#3));\n"
       "#12=IFCRELAGGREGATES('a3',#100,$,$,#3,(#4,#5));\n"
       "#20=IFCWALL('w1',#100,'W1',$,$,#30,$,$);\n"
       "#21=IFCWALL('w2',#100,'W2',$,$,#31,$,$);\n"
       "#30=IFCLOCALPLACEMENT($,#40);\n"
       "#31=IFCLOCALPLACEMENT(#30,#40);\n"
       "#40=IFCAXIS2PLACEMENT3D(#41,$,$);\n"
       "#41=IFCCARTESIANPOINT((0.,0.,0.));\n"
       "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',#100,$,$,(#20),#4);\n"
       "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',#100,$,$,(#21),#5);\n"
       "#60=IFCWALLTYPE('t',#100,'T',$,$,$,$,$,$,.STANDARD.);\n"
       "#61=IFCRELDEFINESBYTYPE('dt',#100,$,$,(#20,#21),#60);\n"
       "#70=IFCSTYLEDITEM(#41,(#71),$);\n"
       "#71=IFCSURFACESTYLE('red',.BOTH.,());\n"
       "#72=IFCSTYLEDITEM(#99,(#73),$);\n"
       "#73=IFCSURFACESTYLE('blue',.BOTH.,());\n"
       "#80=IFCPRESENTATIONLAYERASSIGNMENT('L',$,(#41),$);\n"
       "#81=IFCRELCONNECTSELEMENTS('x',#100,$,$,$,#20,#21);\n",
       {4, 5},
       {{1, 2, 3, 4, 10, 11, 12, 20, 30, 40, 41, 50, 60, 61, 70, 71, 100},
        {1, 2, 3, 5, 10, 11, 12, 21, 30, 31, 40, 41, 51, 60, 61, 70, 71, 100}},
       {1, 1}},
      {"a building without storeys that contains elements",
       "#1=IFCPROJECT('p',$,'P');#3=IFCBUILDING('b',$,'B');#10=IFCRELAGGREGATES('a',$,$,$,#1,(#3));\n"
       "#20=IFCWALL('w',$,'W',$,$,#30);#30=IFCLOCALPLACEMENT($,$);\n"
       "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#20),#3);\n"
       "#80=IFCPRESENTATIONLAYERASSIGNMENT('L',$,(#30),$);\n",
       {3},
       {{1, 3, 10, 20, 30, 50}},
       {1}},
      {"an element contained in two storeys",
       "#3=IFCBUILDING('b',$,'B');#4=IFCBUILDINGSTOREY('s1',$,'L1');#5=IFCBUILDINGSTOREY('s2',$,'L2');\n"
       "#12=IFCRELAGGREGATES('a',$,$,$,#3,(#4,#5));#20=IFCWALL('w',$,'W');#21=IFCWALL('w2',$,'W2');\n"
       "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',$,$,$,(#20,#21),#5);\n"
       "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20),#4);\n",
       {4, 5},
       {{3, 4, 12, 20, 50}, {3, 5, 12, 21, 51}},
       {1, 1}},
      {"a space under a storey that contains furniture",
       "#3=IFCBUILDING('b',$,'B');#4=IFCBUILDINGSTOREY('s1',$,'L1');#6=IFCSPACE('sp',$,'Room');\n"
       "#12=IFCRELAGGREGATES('a',$,$,$,#3,(#4));#13=IFCRELAGGREGATES('a2',$,$,$,#4,(#6));\n"
       "#22=IFCFURNISHINGELEMENT('f',$,'Chair');\n"
       "#52=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#22),#6);\n",
       {4, 6},
       {{3, 4, 6, 12, 13, 22, 52}, {3, 4, 12, 13}},
       {1, 0}},
      {"a door in an opening of a wall",
       "#100=IFCOWNERHISTORY();#4=IFCBUILDINGSTOREY('s1',#100,'L1');#5=IFCBUILDINGSTOREY('s2',#100,'L2');\n"
       "#20=IFCWALL('w',#100,'W');#90=IFCOPENINGELEMENT('o',#100,'O');\n"
       "#91=IFCRELVOIDSELEMENT('v',#100,$,$,#20,#90);#92=IFCDOOR('d',#100,'D');\n"
       "#93=IFCRELFILLSELEMENT('f',#100,$,$,#90,#92);\n"
       "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',#100,$,$,(#20,#92),#5);\n",
       {4, 5},
       {{4, 100}, {5, 20, 51, 90, 91, 92, 93, 100}},
       {0, 2}},
      {"cycles in containment, aggregation and nesting",
       "#3=IFCBUILDING('b',$,'B');#4=IFCBUILDINGSTOREY('s1',$,'L1');\n"
       "#12=IFCRELAGGREGATES('a',$,$,$,#4,(#4,#3));#13=IFCRELAGGREGATES('a2',$,$,$,#3,(#4));\n"
       "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#4,#20),#4);\n"
       "#20=IFCWALL('w',$,'W');#21=IFCSLAB('x',$,'S');\n"
       "#14=IFCRELNESTS('n',$,$,$,#20,(#21));#15=IFCRELNESTS('n2',$,$,$,#21,(#20));\n",
       {4},
       {{4, 12, 14, 15, 20, 21, 50}},
       {2}},
      {"a cycle above the storey",
       "#2=IFCSITE('s',$,'S');#3=IFCBUILDING('b',$,'B');#4=IFCBUILDINGSTOREY('s1',$,'L1');\n"
       "#10=IFCRELAGGREGATES('a',$,$,$,#2,(#3));#11=IFCRELAGGREGATES('a2',$,$,$,#3,(#2,#4));\n",
       {4},
       {{2, 3, 4, 10, 11}},
       {0}},
      {"neither storeys nor containment", "#3=IFCBUILDING('b',$,'B');#20=IFCWALL('w',$,'W');\n", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Split s = group(c.data);
    Numbers roots;
    // Not sorted, because the order matters: a group's position here decides its bit in the masks.
    for (std::uint32_t r : s.grouping.groups) roots.push_back(number_of(s, r));
    EXPECT_EQ(roots, c.roots);
    // Counts are not file sizes. In the door case #20, #90 and #92 are all in the second file, but
    // its count is 2.
    EXPECT_EQ(element_counts(s.model, s.grouping), c.counts);
    // Fatal, because the masks of batch 0 are asked for next. Each case has fewer than 32 groups,
    // so one batch holds them all.
    ASSERT_EQ(batch_count(s.grouping), c.files.empty() ? 0u : 1u);
    if (c.files.empty()) continue;
    auto masks = batch_masks(s.model, s.grouping, 0);
    for (std::size_t g = 0; g < c.files.size(); ++g) {
      // In batch 0, group g owns bit g, so the second group is tested with mask 2.
      EXPECT_EQ(members(s, masks, std::uint32_t{1} << g), c.files[g]) << "group " << g;
    }
  }
}

// What `rewrite_relation` gives, with "(left out)" for a relationship left out of the file.
std::string rewritten(const Split& s, std::string_view text, const std::vector<std::uint32_t>& masks,
                      std::uint32_t bit) {
  return rewrite_relation(text, s.model, s.grouping, masks, bit).value_or("(left out)");
}

// `bit` selects the file as a mask value, and `text` is the whole record expected there, or the
// marker that `rewritten` gives for none.
struct RewriteCase {
  std::uint32_t relation;
  std::uint32_t bit;
  const char* text;
};

TEST(IfcGrouping, RelationshipsAreCutPerFile) {
  // The three storeys #4, #5 and #6 get bits 1, 2 and 4. The name '#20 stays' holds a reference
  // look-alike inside a string, which must survive in files without #20. The number 2147483668 is
  // 2^31 + 20, so losing the top bit would turn it into #20.
  Split s = group(
      "#1=IFCBUILDING('b',$,'B');#4=IFCBUILDINGSTOREY('s1',$,'L1');#5=IFCBUILDINGSTOREY('s2',$,'L2');\n"
      "#6=IFCBUILDINGSTOREY('s3',$,'L3');#12=IFCRELAGGREGATES('a',$,$,$,#1,(#4,#5,#6));\n"
      "#20=IFCWALL('w',$,'W');#21=IFCWALL('w2',$,'W2');#22=IFCWALL('w3',$,'W3');\n"
      "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c1',$,$,$,(#20),#4);\n"
      "#51=IFCRELCONTAINEDINSPATIALSTRUCTURE('c2',$,$,$,(#21),#5);\n"
      "#52=IFCRELCONTAINEDINSPATIALSTRUCTURE('c3',$,$,$,(#22),#6);\n"
      "#60=IFCWALLTYPE('t',$,'T');#61=IFCRELDEFINESBYTYPE('#20 stays',$,$,$,(#20,#21,#22),#60);\n"
      "#62=IFCRELASSOCIATESMATERIAL('m',$,$,$,(#20, #21),#63,#2147483668,#,#999);#63=IFCMATERIAL('M');\n");
  auto masks = batch_masks(s.model, s.grouping, 0);
  const std::vector<RewriteCase> cases = {
      {12, 1, "#12=IFCRELAGGREGATES('a',$,$,$,#1,(#4));"},
      {12, 2, "#12=IFCRELAGGREGATES('a',$,$,$,#1,(#5));"},
      {12, 4, "#12=IFCRELAGGREGATES('a',$,$,$,#1,(#6));"},
      {61, 1, "#61=IFCRELDEFINESBYTYPE('#20 stays',$,$,$,(#20),#60);"},
      {61, 2, "#61=IFCRELDEFINESBYTYPE('#20 stays',$,$,$,(#21),#60);"},
      {61, 4, "#61=IFCRELDEFINESBYTYPE('#20 stays',$,$,$,(#22),#60);"},
      // A space after the comma stays; numbers beyond the reference range, "#" alone and
      // unknown instances are not cut.
      {62, 2, "#62=IFCRELASSOCIATESMATERIAL('m',$,$,$,( #21),#63,#2147483668,#,#999);"},
      // A list left with nothing but white space is empty: the relationship relates nothing here.
      {62, 4, "(left out)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewritten(s, text_of(s, c.relation), masks, c.bit), c.text) << c.relation << " bit " << c.bit;
  }
  // The relationship of a file whose members it does not touch is not in that file.
  EXPECT_EQ(members(s, masks, 4), (Numbers{1, 6, 12, 22, 52, 60, 61}));
}

TEST(IfcGrouping, CommaRules) {
  // Three storeys listed in one relationship; each list shape cut for each file.
  Split s = group(
      "#1=IFCBUILDING('b',$,'B');#5=IFCBUILDINGSTOREY('5',$,'5');#6=IFCBUILDINGSTOREY('6',$,'6');\n"
      "#7=IFCBUILDINGSTOREY('7',$,'7');#8=IFCBUILDINGSTOREY('8',$,'8');\n"
      "#9=IFCRELAGGREGATES('x',$,$,$,#1,(#5,#6,#7));\n");
  // #8 is in no relationship but still forms the fourth group, which is why bit 8 is valid below.
  auto masks = batch_masks(s.model, s.grouping, 0);
  EXPECT_EQ(rewritten(s, "#9=X((#5,#6,#7));", masks, 1), "#9=X((#5));");
  EXPECT_EQ(rewritten(s, "#9=X((#5,#6,#7));", masks, 2), "#9=X((#6));");
  EXPECT_EQ(rewritten(s, "#9=X((#5,#6,#7));", masks, 4), "#9=X((#7));");
  // None of #5, #6 and #7 belongs to the file of #8, so the only list ends up empty.
  EXPECT_EQ(rewritten(s, "#9=X((#5,#6,#7));", masks, 8), "(left out)");

  // With hand-set masks: a file that holds #5 and #7 but not #6 and #8.
  std::vector<std::uint32_t> m(s.model.entities.size(), 0);
  // All other masks stay 0, even that of #9, the record being rewritten.
  for (std::uint32_t number : {5, 7}) m[static_cast<std::size_t>(entity_of(s.model, number))] = 1;
  // Being left out takes a cut inside a list: "(#6,(),())" loses only a plain attribute and stays,
  // though its lists are empty, while "((#6),(),'(#5)')" loses its one list entry and goes. In
  // "(#5,#6,(#7,#8))" both rules meet: #6 becomes "$", and #8 disappears with its comma.
  const std::vector<std::pair<const char*, const char*>> cases = {
      // One entry cut from the middle, the end or the start of a list, with its comma.
      {"#9=X((#5,#6,#7));", "#9=X((#5,#7));"},
      {"#9=X((#5,#7,#6));", "#9=X((#5,#7));"},
      {"#9=X((#6,#5,#7));", "#9=X((#5,#7));"},
      {"#9=X((#6, #5));", "#9=X(( #5));"},
      // Outside lists a foreign reference becomes the unset value and its commas stay, so the
      // record keeps its number of attributes.
      {"#9=X(#6,#5,#8);", "#9=X($,#5,$);"},
      {"#9=X('a',#6,.T.);", "#9=X('a',$,.T.);"},
      {"#9=X(#5,#6,(#7,#8));", "#9=X(#5,$,(#7));"},
      {"#9=X(#6,(),());", "#9=X($,(),());"},
      // A cut that empties every list leaves the relationship out; parentheses in a string or
      // of a typed value are no list.
      {"#9=X(#5,(#6,#8));", "(left out)"},
      {"#9=X(#5,( #6 , #8 ));", "(left out)"},
      {"#9=X((#6),(),'(#5)');", "(left out)"},
      {"#9=X(IFCLABEL('(x)'),(#6));", "(left out)"},
      // A list that keeps an entry of any kind keeps the relationship.
      {"#9=X((1,2),(#6));", "#9=X((1,2),());"},
      {"#9=X((#6),('a'));", "#9=X((),('a'));"},
      {"#9=X(#5,(#7),());", "#9=X(#5,(#7),());"},
      // The instance's own number is never a reference.
      {"#8=X((#5,#6));", "#8=X((#5));"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(rewritten(s, text, m, 1), want) << text;
}

TEST(IfcGrouping, GroupLimit) {
  std::string data;
  // Goes past the limit, so that some storeys get no group.
  const std::size_t storeys = k_max_groups + 3;
  for (std::size_t i = 1; i <= storeys; ++i) data += "#" + std::to_string(i) + "=IFCBUILDINGSTOREY();\n";
  Split s = group(data);
  // Fatal, because the last batch index below is the batch count minus one and needs at least one
  // group.
  ASSERT_EQ(s.grouping.groups.size(), k_max_groups);
  // Storey #i is entity i - 1, so this is the last storey to get a group and the next line looks
  // at the first one without.
  EXPECT_EQ(s.grouping.storey_of[k_max_groups - 1], k_max_groups - 1);
  EXPECT_EQ(s.grouping.storey_of[k_max_groups], k_no_group);
  // Rounds up to whole batches of 32: 62 groups would give 93 / 32 = 2.
  EXPECT_EQ(batch_count(s.grouping), (k_max_groups + 31) / 32);
  auto last = batch_masks(s.model, s.grouping, batch_count(s.grouping) - 1);
  // The last batch covers the final 30 groups: bits 0 to 29.
  EXPECT_EQ(last[k_max_groups - 1], std::uint32_t{1} << ((k_max_groups - 1) % 32));
  // A storey beyond the limit has no bit, not even one wrapped round into this batch.
  EXPECT_EQ(last[k_max_groups], 0u);
}

TEST(IfcGrouping, SpatialTypes) {
  for (const char* t : {"IFCPROJECT", "IFCSPACE", "IFCSPATIALZONE", "IFCEXTERNALSPATIALELEMENT", "IFCROADPART"})
    EXPECT_TRUE(is_spatial_type(t)) << t;
  // The match is on the whole name and on case: "IFCSPACETYPE" merely begins with a spatial type,
  // and "IfcSite" is not in capitals.
  for (const char* t : {"IFCWALL", "IFCSPACETYPE", "IfcSite", ""}) EXPECT_FALSE(is_spatial_type(t)) << t;
  // The two predicates differ: a space is a spatial type, yet does not stop the walk.
  EXPECT_FALSE(is_walk_stop_type("IFCSPACE"));
  EXPECT_TRUE(is_walk_stop_type("IFCFACILITYPART"));
}

}  // namespace
}  // namespace quarn::test
