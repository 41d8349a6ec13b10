#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "ifcsplit/command.hpp"

#include "ifc_fixture.hpp"
#include "support/test_app.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

const char* const k_model =
    "#1=IFCBUILDING('b',$,'B');\n#4=IFCBUILDINGSTOREY('s1',$,'Level 1');\n"
    "#5=IFCBUILDINGSTOREY('s2',$,'\\X2\\00C9\\X0\\tage \"2\"');\n"
    "#12=IFCRELAGGREGATES('a',$,$,$,#1,(#4,#5));\n#20=IFCWALL('w',$,'W');\n"
    "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#20),#4);\n";

struct Fixture {
  TestApp t;
  fs::path root = t.dir.path / "Documents" / "Quarn";
  Fixture() { fs::create_directories(root); }
  Outcome split(const std::string& path) {
    return call_json(t, "quarn_ifc_split", Json{{"path", path}}.dump());
  }
};

TEST(IfcSplitCommand, AnswersTheFilesWritten) {
  Fixture f;
  fs::create_directories(f.root / "a");
  write_file(f.root / "a" / "Model.IFC", ifc_file(k_model));
  Outcome out = f.split("a/Model.IFC");
  ASSERT_EQ(out.answer.kind, Answer::Kind::json) << out.answer.text;
  fs::path dir = f.root / "a" / "Model.IFC.floors";
  const auto b1 = fs::file_size(dir / "01-Level-1.ifc");
  const auto b2 = fs::file_size(dir / "02-Étage--2.ifc");
  EXPECT_EQ(out.answer.text, R"({"dir":"a/Model.IFC.floors","pieces":[{"file":"01-Level-1.ifc","name":"Level 1",)"
                             R"("elements":1,"bytes":)" + std::to_string(b1) +
                                 R"(},{"file":"02-Étage--2.ifc","name":"Étage \"2\"","elements":0,"bytes":)" +
                                 std::to_string(b2) + "}]}");
}

struct RefusedCase {
  const char* path;
  const char* error;
};

TEST(IfcSplitCommand, RefusedPaths) {
  Fixture f;
  fs::create_directories(f.root / "x.ifc");
  write_file(f.root / "notes.txt", "x");
  const std::vector<RefusedCase> cases = {
      {"model.ifcx", "not an IFC file"}, {"model.ifc.bak", "not an IFC file"}, {"ifc", "not an IFC file"},
      {"", "not an IFC file"},           {"x.ifc", "not found"},               {"missing.ifc", "not found"},
      {"../up.ifc", "bad path"},         {"a/../../up.ifc", "bad path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome out = f.split(c.path);
    EXPECT_EQ(out.answer.kind, Answer::Kind::error);
    EXPECT_EQ(out.answer.text, c.error);
  }
  EXPECT_FALSE(fs::exists(f.root / "x.ifc.floors"));
  EXPECT_FALSE(fs::exists(f.root / "model.ifcx.floors"));
}

TEST(IfcSplitCommand, ClearsPlainFilesOfTheOutputFolder) {
  Fixture f;
  write_file(f.root / "m.ifc", ifc_file(k_model));
  fs::path dir = f.root / "m.ifc.floors";
  fs::create_directories(dir / "keep");
  write_file(dir / "01-Old.ifc", "old");
  write_file(dir / "02-Old.ifc.part", "old");
  write_file(dir / "mine.txt", "mine");
  write_file(dir / "keep" / "inner.txt", "inner");
  write_file(f.root / "target.txt", "target");
  fs::create_symlink(f.root / "target.txt", dir / "link");
  Outcome out = f.split("m.ifc");
  ASSERT_EQ(out.answer.kind, Answer::Kind::json) << out.answer.text;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"01-Level-1.ifc", "02-Étage--2.ifc", "keep", "link"}));
  EXPECT_EQ(read_file(dir / "keep" / "inner.txt"), "inner");
  EXPECT_EQ(read_file(f.root / "target.txt"), "target");
}

TEST(IfcSplitCommand, ModelsWithoutGroupsOrNotIfc) {
  Fixture f;
  write_file(f.root / "plain.ifc", ifc_file("#1=IFCWALL('w',$,'W');\n"));
  write_file(f.root / "text.ifc", "just text\n");
  Outcome plain = f.split("plain.ifc");
  EXPECT_EQ(plain.answer.text, R"({"dir":"plain.ifc.floors","pieces":[]})");
  EXPECT_TRUE(fs::is_empty(f.root / "plain.ifc.floors"));
  Outcome text = f.split("text.ifc");
  EXPECT_EQ(text.answer.kind, Answer::Kind::error);
  EXPECT_EQ(text.answer.text, "not an IFC file (no DATA section)");
  EXPECT_TRUE(fs::is_empty(f.root / "text.ifc.floors"));
}

TEST(IfcSplitCommand, OutputFolderOverPathLimit) {
  Fixture f;
  // The model's path fits the rules; with ".floors/x.ifc" added the folder's path does not.
  std::string name(155, 'm');
  name += ".ifc";
  write_file(f.root / name, ifc_file(k_model));
  Outcome out = f.split(name);
  EXPECT_EQ(out.answer.kind, Answer::Kind::error);
  EXPECT_EQ(out.answer.text, "bad path");
}


TEST(IfcSplitCommand, WorksInTheFolderAndOnTheModelHeldOpen) {
  Fixture f;
  fs::create_directories(f.root / "a" / "m.ifc.floors");
  write_file(f.root / "a" / "m.ifc", ifc_file(k_model));
  write_file(f.root / "a" / "m.ifc.floors" / "01-Old.ifc", "old");
  UniqueFd out_dir(::open((f.root / "a" / "m.ifc.floors").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd model(::open((f.root / "a" / "m.ifc").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(out_dir && model);
  // After the checks the folder on the way is swapped for a link to a look-alike elsewhere.
  const fs::path elsewhere = f.t.dir.path / "elsewhere";
  fs::create_directories(elsewhere / "m.ifc.floors");
  write_file(elsewhere / "m.ifc", "not a model");
  write_file(elsewhere / "m.ifc.floors" / "01-Old.ifc", "elsewhere");
  fs::rename(f.root / "a", f.root / "moved");
  fs::create_directory_symlink(elsewhere, f.root / "a");
  std::string error;
  const auto pieces = run_ifc_split(out_dir, model, error);
  ASSERT_TRUE(pieces) << error;
  EXPECT_EQ(pieces->size(), 2u);
  EXPECT_EQ(read_file(elsewhere / "m.ifc.floors" / "01-Old.ifc"), "elsewhere");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere / "m.ifc.floors"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(f.root / "moved" / "m.ifc.floors" / "01-Old.ifc"));
  EXPECT_TRUE(fs::exists(f.root / "moved" / "m.ifc.floors" / "01-Level-1.ifc"));
}

}  // namespace
}  // namespace quarn::test
