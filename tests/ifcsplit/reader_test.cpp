/*
 * Feeds small exchange files and real models to the reader and checks the index it returns: the
 * kept header, one record with start, length and type per instance, and a shared list of reference
 * words of which each record owns a slice. read_ifc_bytes takes the input from memory, optionally
 * in chunks of a given size, and read_ifc_model takes it from a path; on failure both return
 * nothing and fill the error text. Offsets count from the start of the file, so entity_text can
 * cut a record out of the original bytes.
 */
#include <gtest/gtest.h>

#include "ifcsplit/reader.hpp"
#include "ifc_fixture.hpp"
#include "support/test_app.hpp"

namespace quarn::test {
namespace {

// Plain copy of what the index says about one instance, so that a case can state its expectation
// as {number, type, references}.
struct Inst {
  std::uint32_t number;
  std::string type;
  std::vector<std::uint32_t> refs;  // reference words, k_nested_ref marking nested ones
};

std::vector<Inst> instances(const IfcModel& m, std::string_view file) {
  std::vector<Inst> out;
  // The number is read from the source text and the type through a position in type_names, so the
  // file passed in must be the bytes that m was read from.
  for (std::uint32_t i = 0; i < m.entities.size(); ++i) {
    auto r = entity_refs(m, i);
    out.push_back({static_cast<std::uint32_t>(instance_number(entity_text(file, m.entities[i]))),
                   m.type_names[m.entities[i].type], {r.begin(), r.end()}});
  }
  return out;
}

// Short form for expected words: 6 | N is a reference to #6 inside a nested list, while a plain 5
// is a direct argument.
constexpr std::uint32_t N = k_nested_ref;

struct ScanCase {
  const char* what;
  std::string data;
  std::vector<Inst> want;
};

TEST(IfcReader, DataSectionStateMachine) {
  const std::string name70(70, 'q');
  // The nested mark does not count depth: ((#2)) gives 2 | N just as (#6) gives 6 | N, and #4
  // after the closing parenthesis counts as direct. A reference above 2147483647 is dropped while
  // its record stays, but a malformed number before the = drops the whole instance.
  const std::vector<ScanCase> cases = {
      {"strings, top-level and nested references", "#12 = ifcWall ( 'a;b' , #5 , ( #6 , #7 ) ) ;\n",
       {{12, "IFCWALL", {5, 6 | N, 7 | N}}}},
      {"white space inside the type name", "#1=IFC WALL(#2);", {{1, "IFCWALL", {2}}}},
      {"type names cut to 64 bytes", "#1=" + name70 + "();", {{1, std::string(64, 'Q'), {}}}},
      {"broken numbers drop the instance", "#=X();#1x=X();#3=Y();", {{3, "Y", {}}}},
      {"comment holding an instance", "/* #5=X(); */#6=Y();/* a **/#7=Z();", {{6, "Y", {}}, {7, "Z", {}}}},
      {"a slash alone is no comment", "/#1=X();", {{1, "X", {}}}},
      {"instance text inside a string", "#7=Z('#5=X();',#2);", {{7, "Z", {2}}}},
      {"doubled quote keeps the string open", "#1=X('it''s #4;',#2);", {{1, "X", {2}}}},
      {"numbers out of range", "#1=X(#0,#2147483648,#2147483647,#99999999999);", {{1, "X", {2147483647}}}},
      {"numbers of one to twelve digits",
       "#12345678=X(#1,#12,#123,#1234,#12345,#123456,#1234567,#12345678,#123456789,#1234567890,"
       "#00000012,#000000000003,#2147483647x,#4294967296);\n#0000000013=Y(#9);#000000014=Z();",
       {{12345678, "X", {1, 12, 123, 1234, 12345, 123456, 1234567, 12345678, 123456789, 1234567890, 12, 3,
                         2147483647}},
        {13, "Y", {9}}, {14, "Z", {}}}},
      {"deeper nesting and a reference after the list", "#1=X(((#2)),#3)#4;", {{1, "X", {2 | N, 3, 4}}}},
      {"semicolon inside parentheses does not end it", "#1=X(;#2);", {{1, "X", {2}}}},
      {"comment markers inside an instance are plain", "#1=X(/*#2*/);", {{1, "X", {2}}}},
      {"line ends inside an instance", "#1=X(\r\n#2,\r\n#3);", {{1, "X", {2, 3}}}},
      {"instance open at the end is dropped", "#1=X();#2=Y(", {{1, "X", {}}}},
  };
  // Each case runs short (byte by byte near the end of the input) and followed by padding (the
  // block-wise paths).
  for (const auto& c : cases) {
    // The padding is a comment and adds no instance. In the last case it lands inside the open
    // #2=Y( as plain text, and a semicolon within parentheses ends nothing, so that instance stays
    // open to the end.
    for (const std::string& pad : {std::string(), "\n/*" + std::string(150, ' ') + "*/\n"}) {
      SCOPED_TRACE(c.what);
      std::string file = ifc_file(c.data + pad);
      std::string error;
      auto m = read_ifc_bytes(file, error);
      ASSERT_TRUE(m) << error;
      auto got = instances(*m, file);
      ASSERT_EQ(got.size(), c.want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].number, c.want[i].number);
        EXPECT_EQ(got[i].type, c.want[i].type);
        EXPECT_EQ(got[i].refs, c.want[i].refs);
        EXPECT_EQ(entity_text(file, m->entities[i]).back(), ';');
      }
    }
  }
}

TEST(IfcReader, EntityRecordsAndTable) {
  std::string file = ifc_file("#7=A();\n#7=B();\n#1=C(#7,#9);\n");
  std::string error;
  auto m = read_ifc_bytes(file, error);
  ASSERT_TRUE(m) << error;
  // Both #7 records stay in the list; the duplicate only decides which of them the number leads
  // to.
  ASSERT_EQ(m->entities.size(), 3u);
  EXPECT_EQ(entity_of(*m, 7), 1);  // the later duplicate takes the number
  EXPECT_EQ(entity_of(*m, 9), -1);
  EXPECT_EQ(entity_of(*m, 1), 2);
  const IfcEntity& c = m->entities[2];
  EXPECT_EQ(entity_text(file, c), "#1=C(#7,#9);");
  // #9 is counted although no record defines it: references are stored as read and resolved later.
  EXPECT_EQ(c.refs_count, 2u);
  EXPECT_EQ(m->type_names.size(), 3u);
  EXPECT_EQ(m->type_index.at("B"), 1);
}

struct HeaderCase {
  const char* what;
  std::string file;
  const char* error;  // nullptr: accepted
};

TEST(IfcReader, HeaderRules) {
  const std::string ok_data = "#1=X();\n";
  // An upper-case DATA; may follow other text on its line, as in ENDSEC;DATA;, but another
  // spelling needs the line to itself, white space aside. Thus " data; " ends the header and
  // ENDSEC;Data; does not. The refused cases also settle which error is given: a missing ISO line
  // gives k_not_ifc, yet an empty file gives k_no_data_section.
  const std::vector<HeaderCase> cases = {
      {"empty file", "", k_no_data_section},
      {"byte-order mark", "\xEF\xBB\xBF" + ifc_file(ok_data), k_not_ifc},
      {"leading white space", " \n\t" + ifc_file(ok_data), nullptr},
      {"no ISO line", "HEADER;\nDATA;\n", k_not_ifc},
      {"lower-case data line", "ISO-10303-21;\nHEADER;\nENDSEC;\n data; \n#1=X();", nullptr},
      {"ENDSEC;DATA; on one line", "ISO-10303-21;\nHEADER;ENDSEC;DATA;\n#1=X();", nullptr},
      {"DATA;X does not end the header", "ISO-10303-21;\nDATA;X\n#1=X();\n", k_no_data_section},
      {"mixed case needs the line alone", "ISO-10303-21;\nENDSEC;Data;\n", k_no_data_section},
      {"Unicode white space around DATA;", "ISO-10303-21;\n\xC2\xA0" "DATA;\xE3\x80\x80\n#1=X();", nullptr},
      {"data line at the very end", "ISO-10303-21;\nDATA;", nullptr},
      {"lines ending in CR LF", ifc_file(ok_data, "\r\n"), nullptr},
      {"lines ending in a lone CR", ifc_file(ok_data, "\r"), nullptr},
      {"no data line at all", "ISO-10303-21;\nHEADER;\nENDSEC;\n", k_no_data_section},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto m = read_ifc_bytes(c.file, error);
    if (c.error) {
      EXPECT_FALSE(m);
      EXPECT_EQ(error, c.error);
    } else {
      ASSERT_TRUE(m) << error;
      EXPECT_TRUE(c.file.starts_with(m->header));
    }
  }
}

TEST(IfcReader, HeaderKeepsItsBytesAndLineEnds) {
  for (std::string_view eol : {"\n", "\r\n", "\r"}) {
    std::string file = ifc_file("#1=X();", eol);
    std::string error;
    auto m = read_ifc_bytes(file, error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->header, ifc_header(eol));
    ASSERT_EQ(m->entities.size(), 1u);
    // The first record starts right where the header stops, so the line end after DATA; belongs to
    // the header in all three styles.
    EXPECT_EQ(m->entities[0].start, m->header.size());
  }
}

TEST(IfcReader, HeaderSizeLimit) {
  // Pad a comment line so that the header through "DATA;\n" is exactly the limit.
  const std::string head = "ISO-10303-21;\n/*";
  const std::string tail = "*/\nDATA;\n";
  // The filler makes up the difference, so the line end after DATA; is the last byte the limit
  // allows.
  std::string exact = head + std::string(k_header_limit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), k_header_limit);
  std::string error;
  auto m = read_ifc_bytes(exact + "#1=X();", error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->header.size(), k_header_limit);
  EXPECT_EQ(m->entities.size(), 1u);

  // The extra x goes into the comment, so nothing changes but the size, now one byte over the
  // limit.
  std::string over = head + "x" + exact.substr(head.size());
  EXPECT_FALSE(read_ifc_bytes(over, error));
  EXPECT_EQ(error, k_header_too_long);
  // One long line without any line end is refused as too long as well.
  EXPECT_FALSE(read_ifc_bytes(std::string(k_header_limit + 10, 'x'), error));
  EXPECT_EQ(error, k_header_too_long);
}

TEST(IfcReader, RefusesWhatTheRecordsCannotHold) {
  std::string error;
  // A number this high on the defining side refuses the whole model, whereas a reference out of
  // range is merely dropped.
  EXPECT_FALSE(read_ifc_bytes(ifc_file("#4294967295=X();"), error));
  EXPECT_EQ(error, k_model_too_large);
  // Sparse but plausible numbering is fine.
  auto m = read_ifc_bytes(ifc_file("#16000000=X();#1=Y(#16000000);"), error);
  ASSERT_TRUE(m) << error;
  // The position is 0 because positions follow the order in the file, not the numbers.
  EXPECT_EQ(entity_of(*m, 16000000), 0);
}

TEST(IfcReader, FileErrorsAndFileReading) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(read_ifc_model(dir.path / "missing.ifc", error));
  EXPECT_EQ(error, io_error_text(ENOENT));
  EXPECT_FALSE(read_ifc_model(dir.path, error));  // a folder
  EXPECT_EQ(error, io_error_text(EISDIR));

  std::string file = ifc_file("#1=X(#2);\n#2=Y();\n", "\r\n");
  write_file(dir.path / "m.ifc", file);
  auto m = read_ifc_model(dir.path / "m.ifc", error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->header, ifc_header("\r\n"));
  ASSERT_EQ(m->entities.size(), 2u);
  EXPECT_EQ(entity_text(file, m->entities[1]), "#2=Y();");
}

// Every model of the real set reads with the instance counts a full parser finds, and the scan
// does not depend on where the input is cut into chunks.
TEST(IfcReader, RealModels) {
  const std::vector<std::pair<std::string, std::size_t>> counts = {
      {"AC11-Institute-Var-2-IFC.ifc", 49664},
      {"AC20-FZK-Haus.ifc", 44249},
      {"ISSUE_171_IfcSurfaceCurveSweptAreaSolid.ifc", 4327},
      {"Jesse.1.ifc", 43644},
      {"Schependomlaan_LINDEN-Kozijnen.ifc", 29058},
      {"Schependomlaan_ROOT-houten-kozijnen.ifc", 125924},
      {"ac16_unicode.ifc", 1242},
      {"duplex.ifc", 38898},
      {"example.ifc", 6490},
      {"vectorworks_sjis.ifc", 2634},
      {"vectorworks_unicode.ifc", 2634},
  };
  for (const auto& [name, count] : counts) {
    SCOPED_TRACE(name);
    std::filesystem::path p = real_model(name);
    std::string error;
    auto m = read_ifc_model(p, error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->entities.size(), count);
    std::string file = read_file(p);
    EXPECT_TRUE(file.starts_with(m->header));
    for (const IfcEntity& e : m->entities) {
      std::string_view t = entity_text(file, e);
      ASSERT_TRUE(t.front() == '#' && t.back() == ';');
    }
    // 4093 is just below 4096, so the chunk ends drift against power-of-two blocks instead of
    // lining up with them.
    auto chunked = read_ifc_bytes(file, error, 4093);
    ASSERT_TRUE(chunked) << error;
    // refs is one flat list for the whole model, so a reference lost or split at a chunk end shows
    // here at once.
    EXPECT_EQ(chunked->refs, m->refs);
    ASSERT_EQ(chunked->entities.size(), m->entities.size());
    for (std::size_t i = 0; i < m->entities.size(); ++i) {
      EXPECT_EQ(chunked->entities[i].start, m->entities[i].start);
      EXPECT_EQ(chunked->entities[i].length, m->entities[i].length);
    }
  }
}

// Byte-at-a-time input never takes the block-wise fast paths, so it checks them.
TEST(IfcReader, ByteByByteFeedMatches) {
  for (const char* name : {"vectorworks_sjis.ifc", "ac16_unicode.ifc", "ISSUE_171_IfcSurfaceCurveSweptAreaSolid.ifc"}) {
    SCOPED_TRACE(name);
    std::string file = read_file(real_model(name));
    std::string error;
    auto whole = read_ifc_bytes(file, error);
    auto bytewise = read_ifc_bytes(file, error, 1);
    ASSERT_TRUE(whole && bytewise) << error;
    EXPECT_EQ(whole->header, bytewise->header);
    EXPECT_EQ(whole->refs, bytewise->refs);
    // The type comparison below compares positions in this list, so it means something only if
    // both lists are equal and in the same order.
    EXPECT_EQ(whole->type_names, bytewise->type_names);
    ASSERT_EQ(whole->entities.size(), bytewise->entities.size());
    for (std::size_t i = 0; i < whole->entities.size(); ++i) {
      const IfcEntity& a = whole->entities[i];
      const IfcEntity& b = bytewise->entities[i];
      // refs_start is compared as well, since equal counts with shifted slices would give a record
      // the references of its neighbour.
      ASSERT_TRUE(a.start == b.start && a.length == b.length && a.refs_start == b.refs_start &&
                  a.refs_count == b.refs_count && a.type == b.type);
    }
  }
}

}  // namespace
}  // namespace quarn::test
