/*
 * Checks where the AI folder is looked for, which engine executable inside it is chosen, and when
 * the folder counts as ready. The rule for the text of "engine.ok" is tested on plain strings. The
 * other tests lay out real files and then ask the lookup functions, or the "quarn_ai_ready"
 * command, about them. They share the fixture's application and its own AI folder, whose path is
 * worked out before each test but which does not exist on disk until a test puts something there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ai/ai_fixture.hpp"
#include "ai/folder.hpp"
#include "config/context.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::edition_ai;
using test::make_ready;
using test::put_file;
using test::TestApp;

// `own` is a snapshot taken in SetUp. A test that changes the identifier or the platform
// afterwards has to call own_ai_folder again to see the effect.
struct AiFolder : ::testing::Test {
  TestApp t;
  fs::path own;
  void SetUp() override { own = *own_ai_folder(t.app); }
};

TEST_F(AiFolder, OwnFolderIsLocalDataThenIdentifierThenAi) {
  EXPECT_EQ(own, test::local_data(t) / t.context.config.identifier / "ai");
  EXPECT_FALSE(fs::exists(own));  // looking creates nothing
}

TEST(EngineOkText, ContentRule) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  // White space, Unicode kinds included, is stripped from both ends. What remains must be a
  // lower-case "e-" followed only by ASCII letters, digits or hyphens, possibly none at all. The
  // last case passes its length explicitly, because the zero byte would otherwise end the string
  // and leave a valid "e-01".
  const Case cases[] = {
      {"e-0123456789ab\n", "e-0123456789ab"},
      {"\r\n\t e-0123456789ab \r\n", "e-0123456789ab"},
      {"\xC2\xA0" "e-abc\xE2\x80\x83", "e-abc"},  // no-break space and em space are white space
      {"e-", "e-"},
      {"e-ABC-def-09", "e-ABC-def-09"},
      {"E-0123", std::nullopt},
      {"e", std::nullopt},
      {"", std::nullopt},
      {"e-01.23", std::nullopt},
      {"e-..\\x", std::nullopt},
      {"e-../x", std::nullopt},
      {"e-01 23", std::nullopt},
      {"e-01_23", std::nullopt},
      {"e-caf\xC3\xA9", std::nullopt},
      {"e-01\xFF", std::nullopt},
      {"\xFF" "e-01", std::nullopt},
      {"-e-01", std::nullopt},
      {std::string("e-01\0", 5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_dir_from_text(c.text), c.name) << c.text;
}

TEST_F(AiFolder, EngineExeFollowsEngineOk) {
  struct Case {
    const char* what;
    std::optional<std::string> engine_ok;  // content of "engine.ok"
    bool engine_dir_has_exe;               // "e-0123456789ab/llama-server" exists
    bool top_exe;
    // With no usable server anywhere, engine_exe still returns the top-level path. Only `ready`
    // tells whether a file is there.
    const char* expected;  // relative to the folder
    bool ready;
  };
  const Case cases[] = {
      {"valid name with line break", "e-0123456789ab\n", true, true, "e-0123456789ab/llama-server", true},
      {"named folder lacks the server", "e-0123456789ab", false, true, "llama-server", true},
      {"named folder lacks it, no top server", "e-0123456789ab", false, false, "llama-server", false},
      {"capital E", "E-0123456789ab", true, true, "llama-server", true},
      {"dot inside", "e-01.23", true, true, "llama-server", true},
      {"path separators", "e-..\\x", true, false, "llama-server", false},
      {"not UTF-8", "e-0123456789ab\xFF", true, false, "llama-server", false},
      {"no engine.ok", std::nullopt, true, true, "llama-server", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir d;
    fs::path f = d.path;
    // The model is present in every case, so readiness here depends on the engine alone.
    put_file(f / "model.gguf");
    if (c.engine_ok) put_file(f / "engine.ok", *c.engine_ok);
    // The folders with a refused name get a server too. "E-0123456789ab" and "e-01.23" are thus
    // passed over because of their names, not because nothing is in them.
    if (c.engine_dir_has_exe) {
      put_file(f / "e-0123456789ab" / "llama-server");
      put_file(f / "E-0123456789ab" / "llama-server");
      put_file(f / "e-01.23" / "llama-server");
    } else {
      // The named folder exists but is empty, so the fallback to the top-level server comes from
      // the missing executable.
      fs::create_directories(f / "e-0123456789ab");
    }
    if (c.top_exe) put_file(f / "llama-server");
    EXPECT_EQ(engine_exe(f), f / c.expected);
    EXPECT_EQ(is_ai_folder(f), c.ready);
  }
}

TEST_F(AiFolder, FoldersAndBrokenLinksAreNotFiles) {
  test::TempDir d;
  fs::path f = d.path;
  // A folder called "engine.ok" names nothing.
  fs::create_directories(f / "engine.ok");
  put_file(f / "llama-server");
  EXPECT_EQ(engine_exe(f), f / "llama-server");
  // "model.gguf" as a folder is not ready.
  fs::create_directories(f / "model.gguf");
  // The server file is already in place, so only the kind of "model.gguf" can make this false.
  EXPECT_FALSE(is_ai_folder(f));
  // The empty folder has to go first, since a symlink cannot be created under a name that is
  // taken.
  fs::remove(f / "model.gguf");
  // A link to a model counts; a broken link does not.
  put_file(d.path / "elsewhere.gguf");
  fs::create_symlink(d.path / "elsewhere.gguf", f / "model.gguf");
  EXPECT_TRUE(is_ai_folder(f));
  fs::remove(d.path / "elsewhere.gguf");
  EXPECT_FALSE(is_ai_folder(f));
}

TEST_F(AiFolder, EngineOkThatIsAPipeNamesNothing) {
  test::TempDir d;
  // Opening a pipe for reading normally waits for a writer, and there is none here. Reading
  // "engine.ok" without checking its kind would hang the test.
  ASSERT_EQ(::mkfifo((d.path / "engine.ok").c_str(), 0600), 0);
  EXPECT_EQ(engine_exe(d.path), d.path / "llama-server");  // and does not block
}

TEST_F(AiFolder, ReadinessAnswers) {
  struct Case {
    const char* what;
    bool engine, model, mmproj;
    const char* json;
  };
  const Case cases[] = {
      {"nothing", false, false, false, R"({"ready":false,"vision":false})"},
      {"projector without engine", false, true, true, R"({"ready":false,"vision":false})"},
      {"ready without projector", true, true, false, R"({"ready":true,"vision":false})"},
      {"ready with projector", true, true, true, R"({"ready":true,"vision":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from no folder at all, so files of the previous case cannot count and the
    // first case covers a missing folder.
    fs::remove_all(own);
    if (c.engine) put_file(own / "llama-server");
    if (c.model) put_file(own / "model.gguf");
    if (c.mmproj) put_file(own / "mmproj.gguf");
    // The function and the command must give the same text. Vision needs a ready folder as well as
    // the projector: model and projector without an engine still give false for both.
    EXPECT_EQ(readiness_json(ai_readiness(t.app)), c.json);
    auto out = test::call(t, "quarn_ai_ready");
    EXPECT_EQ(out.answer.kind, Answer::Kind::json);
    EXPECT_EQ(out.answer.text, c.json);
  }
}

TEST_F(AiFolder, EditionFoldersInTableOrder) {
  const fs::path review = edition_ai(t, "com.orzak.quarnsorvat");
  const fs::path materials = edition_ai(t, "com.orzak.quarnmendrel");
  // Only this edition gets a projector. The later "vision":false therefore shows that readiness
  // describes the folder that was chosen, not any ready folder.
  make_ready(materials, true);
  EXPECT_EQ(*find_ai_folder(t.app), materials);
  make_ready(review);
  // The edition made ready second wins, so the order of the table decides and not the order in
  // which the folders became ready.
  EXPECT_EQ(*find_ai_folder(t.app), review);
  EXPECT_EQ(readiness_json(ai_readiness(t.app)), R"({"ready":true,"vision":false})");
  // The own folder wins once it is ready.
  make_ready(own);
  EXPECT_EQ(*find_ai_folder(t.app), own);
  fs::remove_all(own);
  fs::remove_all(review);
  fs::remove_all(materials);
  EXPECT_EQ(*find_ai_folder(t.app), own);  // none ready: the own folder, not ready
}

TEST_F(AiFolder, UnlistedIdentifierStillLooksAtTheEditions) {
  t.context.config.identifier = "com.example.other";
  // Asked again because `own` still holds the path for the identifier that was set during SetUp.
  fs::path other_own = *own_ai_folder(t.app);
  EXPECT_EQ(other_own, test::local_data(t) / "com.example.other" / "ai");
  EXPECT_EQ(*find_ai_folder(t.app), other_own);
  fs::path main_ed = edition_ai(t, "com.orzak.quarnvelmo");
  make_ready(main_ed);
  EXPECT_EQ(*find_ai_folder(t.app), main_ed);
}

TEST_F(AiFolder, NoLocalDataFolder) {
  // The folder is fully ready on disk, so the negative answers below can only come from the
  // missing local data folder.
  make_ready(own, true);
  t.platform.has_local_data = false;
  EXPECT_FALSE(own_ai_folder(t.app));
  EXPECT_FALSE(find_ai_folder(t.app));
  EXPECT_EQ(test::call(t, "quarn_ai_ready").answer.text, R"({"ready":false,"vision":false})");
}

}  // namespace
}  // namespace quarn
