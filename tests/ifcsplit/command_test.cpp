/*
 * Checks the split of a building model into one file per storey, both through the command and
 * through run_ifc_split on descriptors that are already open. The command tests put a model into a
 * fresh working folder, send its path and compare the answer with what lies in "<model>.floors".
 * The later tests cover what happens around a split: a folder swapped under it, several splits of
 * one model at once, and more requests than may run or wait. Those rely on locks on the output
 * folder, so the order of opening, locking, releasing and joining matters in them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ifcsplit/command.hpp"

#include "ifc_fixture.hpp"
#include "support/test_app.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

// A building with two storeys, tied together by #12. The wall #20 is contained in #4, so the first
// storey counts one element and the second none. The second name carries an escaped É (code 00C9)
// and quotes, which tests decoding, file naming and JSON escaping together.
const char* const k_model =
    "#1=IFCBUILDING('b',$,'B');\n#4=IFCBUILDINGSTOREY('s1',$,'Level 1');\n"
    "#5=IFCBUILDINGSTOREY('s2',$,'\\X2\\00C9\\X0\\tage \"2\"');\n"
    "#12=IFCRELAGGREGATES('a',$,$,$,#1,(#4,#5));\n#20=IFCWALL('w',$,'W');\n"
    "#50=IFCRELCONTAINEDINSPATIALSTRUCTURE('c',$,$,$,(#20),#4);\n";

// The member t comes first because root is built from its folder. The working folder is created
// here, so tests can write models into it at once.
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
  // The upper-case ending is accepted, and the output folder keeps the model's name as it is
  // written.
  write_file(f.root / "a" / "Model.IFC", ifc_file(k_model));
  Outcome out = f.split("a/Model.IFC");
  ASSERT_EQ(out.answer.kind, Answer::Kind::json) << out.answer.text;
  fs::path dir = f.root / "a" / "Model.IFC.floors";
  // The sizes are taken from disk and put into the expected text, so the answer has to name the
  // real length of each file.
  const auto b1 = fs::file_size(dir / "01-Level-1.ifc");
  const auto b2 = fs::file_size(dir / "02-Étage--2.ifc");
  // In file names a space or a quote turns into a dash and none is left at the end: Étage "2"
  // becomes "Étage--2", while the answer's name field keeps the original characters.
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
  // The files refused for their ending do not exist either, yet the answer is not "not found": the
  // ending is checked before the disk is. "x.ifc" has the right ending but is a folder.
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
  // A refused path must not leave an output folder behind.
  EXPECT_FALSE(fs::exists(f.root / "x.ifc.floors"));
  EXPECT_FALSE(fs::exists(f.root / "model.ifcx.floors"));
}

TEST(IfcSplitCommand, ClearsPlainFilesOfTheOutputFolder) {
  Fixture f;
  write_file(f.root / "m.ifc", ifc_file(k_model));
  fs::path dir = f.root / "m.ifc.floors";
  // The folder holds one entry of each sort: finished and partial storey files, a foreign text
  // file, a subfolder and a link. Plain files go whatever their name, while the subfolder and the
  // link stay.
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
  // Directory order is not fixed, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"01-Level-1.ifc", "02-Étage--2.ifc", "keep", "link"}));
  EXPECT_EQ(read_file(dir / "keep" / "inner.txt"), "inner");
  // The link's target is a plain file too, so this would fail if the clearing followed links.
  EXPECT_EQ(read_file(f.root / "target.txt"), "target");
}

TEST(IfcSplitCommand, ModelsWithoutGroupsOrNotIfc) {
  Fixture f;
  write_file(f.root / "plain.ifc", ifc_file("#1=IFCWALL('w',$,'W');\n"));
  write_file(f.root / "text.ifc", "just text\n");
  Outcome plain = f.split("plain.ifc");
  // A model without storeys is no error: the answer has an empty list, and the folder is still
  // made.
  EXPECT_EQ(plain.answer.text, R"({"dir":"plain.ifc.floors","pieces":[]})");
  EXPECT_TRUE(fs::is_empty(f.root / "plain.ifc.floors"));
  Outcome text = f.split("text.ifc");
  EXPECT_EQ(text.answer.kind, Answer::Kind::error);
  EXPECT_EQ(text.answer.text, "not an IFC file (no DATA section)");
  // is_empty throws on a missing path, so this also shows that the output folder exists although
  // the model was refused.
  EXPECT_TRUE(fs::is_empty(f.root / "text.ifc.floors"));
}

TEST(IfcSplitCommand, OutputFolderOverPathLimit) {
  Fixture f;
  // The model's path fits the rules; with ".floors/x.ifc" added the folder's path does not.
  std::string name(155, 'm');
  // The name now has 155 + 4 = 159 characters; ".floors/x.ifc" adds 13 and makes 172.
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
  // Both descriptors are opened before the swap. They stay bound to the folder and the file
  // themselves, whatever the paths lead to later.
  UniqueFd out_dir(::open((f.root / "a" / "m.ifc.floors").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd model(::open((f.root / "a" / "m.ifc").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(out_dir && model);
  // After the checks the folder on the way is swapped for a link to a look-alike elsewhere.
  const fs::path elsewhere = f.t.dir.path / "elsewhere";
  fs::create_directories(elsewhere / "m.ifc.floors");
  // Not a readable model, so a split that opened the path again would fail instead of quietly
  // passing.
  write_file(elsewhere / "m.ifc", "not a model");
  write_file(elsewhere / "m.ifc.floors" / "01-Old.ifc", "elsewhere");
  // The rename comes first to free the name "a" for the link; from here on the old path leads
  // elsewhere.
  fs::rename(f.root / "a", f.root / "moved");
  fs::create_directory_symlink(elsewhere, f.root / "a");
  std::string error;
  // Called directly and not through the command, so that the swap can fall between the opening and
  // the split.
  const auto pieces = run_ifc_split(out_dir, model, error);
  ASSERT_TRUE(pieces) << error;
  EXPECT_EQ(pieces->size(), 2u);
  EXPECT_EQ(read_file(elsewhere / "m.ifc.floors" / "01-Old.ifc"), "elsewhere");
  // One entry, the old file, means that nothing was written to the look-alike.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere / "m.ifc.floors"), fs::directory_iterator()), 1);
  // The old file is gone from the folder that was held open, under its new name.
  EXPECT_FALSE(fs::exists(f.root / "moved" / "m.ifc.floors" / "01-Old.ifc"));
  EXPECT_TRUE(fs::exists(f.root / "moved" / "m.ifc.floors" / "01-Level-1.ifc"));
}

// The trailer is the last text of a storey file, so a file that was cut off or is still being
// written fails this test.
bool ends_with_trailer(const fs::path& file) {
  const std::string text = read_file(file);
  return text.ends_with(k_trailer);
}

// Splits of one model at the same moment, each with descriptors of its own as a second program
// would have them: they take turns, so every split that succeeds names files that lie on disk with
// the sizes it named, and no storey file is left without its end.
TEST(IfcSplitCommand, SplitsOfOneModelAtOnceTakeTurns) {
  Fixture f;
  fs::copy_file(real_model("duplex.ifc"), f.root / "m.ifc");
  const fs::path dir = f.root / "m.ifc.floors";
  fs::create_directories(dir);
  for (int round = 0; round < 3; ++round) {
    for (int at_once : {2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << at_once << " at once, round " << round);
      std::vector<std::optional<std::vector<Piece>>> answers(static_cast<std::size_t>(at_once));
      // Both vectors get their full size before the threads start, so each thread writes to its
      // own element without a lock and nothing is moved.
      std::vector<std::string> errors(answers.size());
      std::vector<std::thread> splits;
      std::mutex m;
      std::condition_variable cv;
      bool go = false;
      for (std::size_t i = 0; i < answers.size(); ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        splits.emplace_back([&, i] {
          // An flock lock belongs to the open file and not to the thread; with shared descriptors
          // the splits would not keep each other out.
          UniqueFd out_dir(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          UniqueFd model(::open((f.root / "m.ifc").c_str(), O_RDONLY | O_CLOEXEC));
          {
            std::unique_lock lk(m);
            // All threads wait here until go is set, so that the splits start as close together as
            // possible.
            cv.wait(lk, [&] { return go; });
          }
          answers[i] = run_ifc_split(out_dir, model, errors[i]);
        });
      }
      {
        std::lock_guard lk(m);
        go = true;
      }
      cv.notify_all();
      // Joined before the first ASSERT: an early return with a running thread still in the vector
      // would end the whole program.
      for (auto& t : splits) t.join();
      for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_TRUE(answers[i]) << errors[i];
        ASSERT_EQ(answers[i]->size(), 15u);
        for (const Piece& p : *answers[i]) {
          ASSERT_TRUE(fs::is_regular_file(dir / p.file)) << p.file;
          EXPECT_EQ(fs::file_size(dir / p.file), p.bytes) << p.file;
        }
      }
      std::size_t files = 0;
      for (const auto& e : fs::directory_iterator(dir)) {
        ++files;
        EXPECT_TRUE(ends_with_trailer(e.path())) << e.path().filename();
      }
      // Still 15 files and not 15 per split, because the splits replace each other's files and
      // leave no partial ones.
      EXPECT_EQ(files, 15u);
    }
  }
}

// Splits beyond the ones that run and the ones that may wait are answered at once; a waiting split
// holds no descriptor and no thread, and runs when its turn comes.
TEST(IfcSplitCommand, SplitsBeyondTheWaitingOnesAreTurnedAway) {
  Fixture f;
  write_file(f.root / "m.ifc", ifc_file(k_model));
  const fs::path dir = f.root / "m.ifc.floors";
  fs::create_directories(dir);
  auto open_descriptors = [] {
    // The walk's own descriptor is in this count, but it is in both counts and so drops out of the
    // difference.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto descriptors_before = open_descriptors();
  // Another program splits the same model: the running split waits for it, and the lane stays full.
  UniqueFd other(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(other.fd, LOCK_EX), 0);

  // Three more than may run and wait together, so exactly three have to be turned away while the
  // lock is held.
  const std::size_t asked = k_split_width + k_split_waiting + 3;
  std::vector<Outcome> outcomes(asked);
  std::atomic<std::size_t> turned_away{0};
  std::vector<std::thread> pages;
  for (std::size_t i = 0; i < asked; ++i) {
    pages.emplace_back([&, i] {
      // The call returns only with its answer, so every request needs a thread of its own.
      outcomes[i] = f.split("m.ifc");
      if (outcomes[i].answer.text == k_too_many_requests) ++turned_away;
    });
  }
  // The deadline keeps a missing refusal from hanging the test; the check after the loop then
  // reports it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (turned_away < asked - k_split_width - k_split_waiting && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(turned_away, 3u);
  // Only the running splits hold threads of the pool and a few descriptors each.
  EXPECT_LE(blocking_thread_count(*f.t.app.runtime), k_split_width);
  // The 1 is the descriptor in other, opened after the first count; each running split may hold up
  // to four.
  EXPECT_LE(open_descriptors() - descriptors_before, static_cast<long>(1 + 4 * k_split_width));

  // Closing the descriptor gives up the lock. This must come before the joins, as the running
  // split waits for that lock and the others wait for the running one.
  other.reset();
  for (auto& p : pages) p.join();
  std::size_t split = 0;
  for (const Outcome& out : outcomes) {
    if (out.answer.text == k_too_many_requests) {
      EXPECT_EQ(out.answer.kind, Answer::Kind::error);
      continue;
    }
    ++split;
    EXPECT_EQ(out.answer.kind, Answer::Kind::json) << out.answer.text;
  }
  // Every request that was not turned away must have been split, including the ones that had to
  // wait.
  EXPECT_EQ(split, k_split_width + k_split_waiting);
  EXPECT_TRUE(ends_with_trailer(dir / "01-Level-1.ifc"));
}

}  // namespace
}  // namespace quarn::test
