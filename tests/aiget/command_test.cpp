/*
 * Drives `ai_get` against a loopback server and compares its reply of state, done, total and error
 * with what the folder, the manifest and the flags in `Get` call for. Requests go through `ask`,
 * which refreshes the manifest and the found folder in `setup` before each call, and `settle`
 * repeats that until the background thread has cleared `running`. Some tests let a real download
 * run; others set the flags in `Get` by hand, which pins a state that would otherwise pass too
 * quickly to observe. The last two tests check the reply's JSON text and the command as called
 * through the dispatcher.
 */
#include "aiget/command.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai/folder.hpp"
#include "aiget/engine.hpp"
#include "aiget/folder.hpp"
#include "aiget/pack_fixture.hpp"
#include "config/ai_pack.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::PackServer;

// The pack state against a pack served by the loopback server; the own folder is the main
// edition's, beside the other editions' folders.
class PackState : public ::testing::Test {
 protected:
  PackServer& srv = PackServer::get();
  test::TempDir tmp;
  // Members are initialised in the order they are declared, so `tmp`, `local` and `own` must stay
  // in this order: each path is built from the one before.
  fs::path local = tmp.path / "local";
  fs::path own = local / "com.orzak.quarnvelmo" / "ai";
  // The test's name goes into every served path, so `srv.log(prefix)` returns this test's requests
  // and not those of another test using the same server.
  std::string prefix = "/state-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string engine;
  std::string model = test::pattern(300000, 21);
  std::string proj = test::pattern(100000, 22);
  std::string manifest;
  Get get;
  GetSetup setup;

  void SetUp() override {
    test::write_archive(tmp.path / "engine.tar.gz", test::ArcKind::tar_gz, {{"llama-server", "#!/bin/sh\n"}});
    // The archive is read back as bytes because the manifest needs the digest and size of the file
    // as served, not of what it contains.
    engine = test::read_file(tmp.path / "engine.tar.gz");
    srv.serve(prefix + "/engine.tar.gz", engine);
    srv.serve(prefix + "/model.gguf", model);
    srv.serve(prefix + "/mmproj.gguf", proj);
    // Has to follow the reading of `engine`: `make_manifest` hashes and measures it, and an empty
    // string would give an entry that doesn't match the served archive.
    manifest = make_manifest(test::sha256_hex(model));
    setup.identifier = "com.orzak.quarnvelmo";
    setup.own = own;
    setup.settings.ca_file = srv.ca();
    setup.settings.read_timeout_s = 5;
    // Short waits between attempts keep a test with a failing download from lasting seconds.
    setup.settings.wait_unit = std::chrono::milliseconds(10);
    setup.settings.wait_step = std::chrono::milliseconds(1);
  }

  // The model's digest is a parameter so that a test can announce one that the served bytes don't
  // have; sizes and the other digests come from the real data.
  std::string make_manifest(const std::string& model_sha) const {
    Json m = {{"pack", "1"},
              {"mirror", srv.url(prefix + "/mirror")},
              {"engine", {{"url", srv.url(prefix + "/engine.tar.gz")}, {"sha256", test::sha256_hex(engine)}, {"size", engine.size()}}},
              {"files",
               {{{"as", "model.gguf"}, {"url", srv.url(prefix + "/model.gguf")}, {"sha256", model_sha}, {"size", model.size()}},
                {{"as", "mmproj.gguf"}, {"url", srv.url(prefix + "/mmproj.gguf")}, {"sha256", test::sha256_hex(proj)}, {"size", proj.size()}}}}};
    return m.dump();
  }
  // The engine counts with the size of its archive, not of its unpacked files: 300000 + 100000 +
  // the archive's bytes.
  std::uint64_t total() const { return engine.size() + model.size() + proj.size(); }

  GetReply ask(const std::string& action) {
    setup.manifest = manifest;
    // The folder is looked up again for each call, since files written by a test or a run can
    // change which folder is found.
    setup.found = find_ai_folder_from(own);
    return ai_get(get, action, setup);
  }
  // Polls with "" until the state is not "getting" (or a paused thread has stopped).
  GetReply settle() {
    GetReply r;
    EXPECT_TRUE(test::eventually([&] {
      r = ask("");
      return !get.running->load();
    }));
    // The reply taken inside the loop may have been formed just before the thread cleared
    // `running` and still say "getting". Asking once more after the flag is down gives the final
    // state.
    return ask("");
  }

  // An installed pack in `folder`: the engine folder named in "engine.ok", the model files.
  void install(const fs::path& folder, bool with_mmproj = true) {
    std::string name = engine_dir_name(test::sha256_hex(engine));
    test::write_file(folder / name / "llama-server", "s");
    // The line ending is deliberate: a pack installed this way must still count as ready, so
    // whoever reads the name has to cope with a trailing "\r\n".
    test::write_file(folder / "engine.ok", name + "\r\n");
    test::write_file(folder / "model.gguf", model);
    if (with_mmproj) test::write_file(folder / "mmproj.gguf", proj);
  }
};

void expect_reply(const GetReply& r, const std::string& state, std::uint64_t done, std::uint64_t total,
                  const std::string& error = "") {
  EXPECT_EQ(r.state, state);
  EXPECT_EQ(r.done, done);
  EXPECT_EQ(r.total, total);
  EXPECT_EQ(r.error, error);
}

TEST_F(PackState, AnswersOffWithoutTheFourEditionsAFolderOrAManifest) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"another identifier", [&] { setup.identifier = "com.orzak.quarnother"; }},
      {"an identifier that differs in case", [&] { setup.identifier = "com.orzak.QuarnVelmo"; }},
      {"no local data folder", [&] { setup.own.reset(); }},
      {"an unreadable manifest", [&] { manifest = R"({"pack":"1"})"; }},
  };
  for (const auto& c : cases) {
    // Restores the identifier, the own folder and the manifest that the previous case changed;
    // without it the cases would add up and each later one would pass for an earlier reason.
    SetUp();
    c.arrange();
    for (const char* action : {"start", "pause", ""}) {
      setup.manifest = manifest;
      // The lookup needs a folder to start from, so without an own folder `found` stays empty too.
      setup.found = setup.own ? std::optional<fs::path>(find_ai_folder_from(*setup.own)) : std::nullopt;
      expect_reply(ai_get(get, action, setup), "off", 0, 0);
    }
    EXPECT_FALSE(get.running->load()) << c.what;
    EXPECT_FALSE(fs::exists(own)) << c.what << ": nothing written";
  }
}

TEST_F(PackState, AnEmptyFolderAnswersNoneAndAStartedRunEndsReady) {
  expect_reply(ask("status"), "none", 0, total());
  GetReply r = ask("start");
  // Both states are right here: the files are small and the loopback server is fast, so the run
  // may be over before the reply is formed.
  EXPECT_TRUE(r.state == "getting" || r.state == "ready") << r.state;
  EXPECT_EQ(r.total, total());
  expect_reply(settle(), "ready", total(), total());
  EXPECT_EQ(test::read_file(own / "mmproj.gguf"), proj);
  EXPECT_TRUE(is_ai_folder(own));
}

TEST_F(PackState, PauseWithoutARunWritesTheMarkerThatOutlivesARestart) {
  expect_reply(ask("pause"), "paused", 0, total());
  EXPECT_TRUE(fs::is_regular_file(own / "paused"));
  // A new `Get` drops every flag held in memory, so the "paused" answer below can only come from
  // the marker file.
  get = Get{};  // the program starts again
  expect_reply(ask(""), "paused", 0, total());
  test::write_file(own / "model.gguf.part", model.substr(0, 1000));
  expect_reply(ask(""), "paused", 1000, total());
  ask("start");
  EXPECT_FALSE(fs::exists(own / "paused"));
  expect_reply(settle(), "ready", total(), total());
  auto log = srv.log(prefix);
  bool ranged = false;
  // Assigned rather than or-ed, so the last GET of the model decides; the run is expected to ask
  // from byte 1000, the length of the planted ".part" file.
  for (const auto& e : log)
    if (e["method"] == "GET" && e["path"] == prefix + "/model.gguf") ranged = e["range"] == "bytes=1000-";
  EXPECT_TRUE(ranged) << "the \".part\" file is continued";
}

TEST_F(PackState, PauseWritesNothingThroughALinkOrIntoAPipeAtTheMarker) {
  test::write_file(tmp.path / "mine" / "letter", "the user's letter");
  fs::create_directories(own);
  fs::create_symlink(tmp.path / "mine" / "letter", own / "paused");
  expect_reply(ask("pause"), "paused", 0, total());
  EXPECT_EQ(test::read_file(tmp.path / "mine" / "letter"), "the user's letter");
  fs::remove(own / "paused");
  // Opening a pipe for writing normally blocks until someone reads it, so a plain open of the
  // marker would hang the test here.
  ASSERT_EQ(::mkfifo((own / "paused").c_str(), 0644), 0);
  expect_reply(ask("pause"), "paused", 0, total());  // answers at once, no reader needed
}

TEST_F(PackState, ACompletePackIsReadyWhateverTheActionAndEvenWhileAThreadRuns) {
  install(own);
  for (const char* action : {"start", "pause", ""}) expect_reply(ask(action), "ready", total(), total());
  // Only the flag is set and no thread exists. The complete pack must outrank it, and the "pause"
  // must leave neither the flag nor the marker, or a finished pack would later look paused.
  get.running->store(true);
  expect_reply(ask("pause"), "ready", total(), total());
  EXPECT_FALSE(get.progress->pausing.load());
  EXPECT_FALSE(fs::exists(own / "paused"));
}

TEST_F(PackState, AnIncompletePackIsNotReady) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  // In the second and third case every file of the pack is present; what fails is the name in
  // "engine.ok". It must be there and must be the folder name derived from this manifest's digest.
  const Case cases[] = {
      {"no mmproj.gguf", [&] { install(own, false); }},
      {"engine.ok names an older engine",
       [&] {
         install(own);
         test::write_file(own / "e-0123456789ab" / "llama-server", "old");
         test::write_file(own / "engine.ok", "e-0123456789ab");
       }},
      {"no engine.ok, a top-level server", [&] {
         install(own);
         fs::remove(own / "engine.ok");
         test::write_file(own / "llama-server", "s");
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(own);
    c.arrange();
    GetReply r = ask("");
    EXPECT_EQ(r.state, "none") << c.what;
    // A folder can hold bytes that aren't part of the pack, such as an older engine, so the count
    // is capped at the total and progress can't pass 100 %.
    EXPECT_EQ(r.done, std::min(folder_size(own), total())) << c.what;
  }
}

TEST_F(PackState, AnotherEditionsIncompletePackIsCompletedWhereItIs) {
  fs::path review = local / "com.orzak.quarnsorvat" / "ai";
  install(review, false);
  EXPECT_EQ(ask("").state, "none");
  ask("start");
  expect_reply(settle(), "ready", total(), total());
  EXPECT_EQ(test::read_file(review / "mmproj.gguf"), proj);
  EXPECT_FALSE(fs::exists(own / "mmproj.gguf"));
  std::vector<std::string> gets;
  for (const auto& e : srv.log(prefix))
    if (e["method"] == "GET") gets.push_back(e["path"]);
  // Only the missing file is requested, which shows that the engine and the model in the other
  // edition's folder were accepted as they are.
  EXPECT_EQ(gets, std::vector<std::string>{prefix + "/mmproj.gguf"});
}

TEST_F(PackState, AFailedRunAnswersErrorUntilTheNextStart) {
  // The server still sends the real model, so the download itself succeeds and the run fails at
  // the digest check.
  manifest = make_manifest(test::sha256_hex("not the model"));
  ask("start");
  GetReply r = settle();
  expect_reply(r, "error", std::min(folder_size(own), total()), total(), "damaged file");
  get.running->store(true);  // keeps the next "start" from starting a thread
  r = ask("start");
  EXPECT_EQ(r.state, "getting");
  EXPECT_EQ(r.error, "");
}

TEST_F(PackState, TheStateFollowsTheFlags) {
  struct Case {
    bool running;
    bool pausing;
    const char* error;
    bool marker;
    std::uint64_t progress_total;
    const char* state;
    bool thread_values;  // done and total come from `progress`
  };
  // The order of precedence, read from the rows: with a thread running, `pausing` decides first,
  // giving "error" if there is a text and "paused" if not; otherwise it is "getting", whatever the
  // error or marker. Without a thread the error comes first, then the flag or the marker gives
  // "paused", and "none" is left.
  const Case cases[] = {
      {true, true, "", false, 500, "paused", true},
      {true, true, "boom", false, 500, "error", true},
      {true, false, "boom", true, 500, "getting", true},
      {true, false, "", false, 0, "getting", false},  // not sized yet: the folder's values
      {false, true, "boom", true, 500, "error", false},
      {false, true, "", false, 500, "paused", false},
      {false, false, "", true, 500, "paused", false},
      {false, false, "", false, 500, "none", false},
  };
  test::write_file(own / "model.gguf.part", "12345");
  for (const auto& c : cases) {
    get = Get{};
    get.running->store(c.running);
    get.progress->pausing.store(c.pausing);
    get.progress->total.store(c.progress_total);
    // The thread's values, 400 of 500, differ from the folder's, 5 bytes of `total()`, so the
    // reply shows which source was used.
    get.progress->done.store(400);
    get.error->text = c.error;
    if (c.marker)
      test::write_file(own / "paused", "");
    else
      fs::remove(own / "paused");
    GetReply r = ask("status");
    SCOPED_TRACE(std::string(c.state) + (c.running ? " running" : "") + (c.pausing ? " pausing" : ""));
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.done, c.thread_values ? 400u : 5u);
    EXPECT_EQ(r.total, c.thread_values ? 500u : total());
  }
}

TEST_F(PackState, StartDuringARunStartsNoSecondThread) {
  // Stands for a run in progress without starting one, so any request in the server's log would
  // come from a second thread.
  get.running->store(true);
  get.progress->pausing.store(true);
  get.error->text = "earlier";
  GetReply r = ask("start");
  EXPECT_EQ(r.state, "getting");
  EXPECT_EQ(r.error, "");
  // A start during a run is kept as a request in `resume`, for a thread that may already be
  // stopping because of the earlier pause.
  EXPECT_TRUE(get.resume->load());
  EXPECT_FALSE(get.progress->pausing.load());
  // "pause" clears the pending request again.
  r = ask("pause");
  EXPECT_EQ(r.state, "paused");
  EXPECT_FALSE(get.resume->load());
  EXPECT_EQ(srv.log(prefix).size(), 0u) << "no thread talked to the server";
}

TEST_F(PackState, PauseStopsARunningDownloadAndStartContinuesIt) {
  srv.script("GET", prefix + "/model.gguf", "slow:2048");
  ask("start");
  // Pausing only after the first bytes are on disk makes sure that the body is interrupted and the
  // later start has something to continue.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(own / "model.gguf.part") && fs::file_size(own / "model.gguf.part") > 0; }));
  ask("pause");
  GetReply r = settle();
  EXPECT_EQ(r.state, "paused");
  EXPECT_LT(r.done, total());
  EXPECT_TRUE(fs::exists(own / "paused"));
  ask("start");
  expect_reply(settle(), "ready", total(), total());
}

TEST(PackStateReply, IsCompactJsonInKeyOrder) {
  // Both numbers are above 4294967295, the largest 32-bit value, so a narrowed field would show;
  // the quotes in the error must come out escaped.
  GetReply r{"error", 5000000000, 6000000000, "not found (404) \"x\""};
  EXPECT_EQ(get_reply_value(r).dump(),
            R"({"state":"error","done":5000000000,"total":6000000000,"error":"not found (404) \"x\""})");
}

TEST(PackStateCommand, AnswersThroughTheDispatcher) {
  test::TestApp t;
  Pack pack;
  std::string err;
  ASSERT_TRUE(read_pack(ai_pack_manifest(), pack, err)) << err;
  auto out = test::call_json(t, "quarn_ai_get", R"({"action":"status"})");
  ASSERT_EQ(out.answer.kind, Answer::Kind::json) << out.answer.text;
  // The total is computed from the built-in manifest instead of being written out, so the test
  // holds when the pack changes.
  EXPECT_EQ(out.answer.text, R"({"state":"none","done":0,"total":)" + std::to_string(manifest_total(pack)) +
                                 R"(,"error":""})");
  out = test::call_json(t, "quarn_ai_get", R"({"action":"pause"})");
  EXPECT_EQ(Json::parse(out.answer.text)["state"], "paused");
  out = test::call_json(t, "quarn_ai_get", "{}");
  EXPECT_EQ(out.answer.kind, Answer::Kind::error);
  EXPECT_EQ(out.answer.text,
            "invalid args `action` for command `quarn_ai_get`: command quarn_ai_get missing required key action");
}

}  // namespace
}  // namespace quarn
