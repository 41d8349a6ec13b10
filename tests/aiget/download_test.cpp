/*
 * Runs `download_pack` against a loopback server that can be told to misbehave, then checks the
 * files on disk, the requests the server logged, the error text and the progress counters. `SetUp`
 * serves each file at a first address and at a mirror and builds `list` from them; a test scripts
 * answers for single paths and calls `run`, which performs one run on the calling thread. Tests
 * that must act in the middle of a run start it on a thread of their own and set `running` first,
 * as `run` does. Timeouts, wait lengths and the sleep function are injected through `settings`, so
 * that retries can be tested without real delays.
 */
#include "aiget/download.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "aiget/engine.hpp"
#include "aiget/folder.hpp"
#include "aiget/pack_fixture.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::PackServer;

// A pack of an engine archive and two model files served under a folder of the test's own,
// with the mirror under "<folder>/mirror".
class PackDownload : public ::testing::Test {
 protected:
  PackServer& srv = PackServer::get();
  test::TempDir tmp;
  fs::path folder = tmp.path / "ai";
  std::string prefix = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
  // `make_engine` writes into `tmp`, so this member has to be declared after it.
  std::string engine = make_engine();
  std::string model = test::pattern(700001, 11);
  std::string proj = test::pattern(300003, 12);
  // Tests rely on the order: `list[0]` is the engine, `list[1]` the model and `list[2]` the mmproj
  // file. Files are also fetched in this order.
  std::vector<GetFile> list;
  Get get;
  DownloadSettings settings;
  std::mutex sleeps_lock;
  std::vector<std::chrono::milliseconds> sleeps;

  std::string make_engine() {
    // The files sit under "bin/" in the archive, while `expect_complete` looks for the server
    // directly in the engine folder, so unpacking has to drop that level.
    test::write_archive(tmp.path / "engine.tar.gz", test::ArcKind::tar_gz,
                        {{"bin/llama-server", "#!/bin/sh\n"}, {"bin/libggml.so", test::pattern(4000, 5)}});
    return test::read_file(tmp.path / "engine.tar.gz");
  }

  void SetUp() override {
    serve("engine.tar.gz", engine);
    serve("model.gguf", model);
    serve("mmproj.gguf", proj);
    // The mirror uses other names than the first address, and the target is a third one: the
    // engine is served as "engine.tar.gz" but its partial file is "engine.zip.part".
    list = {entry("engine.tar.gz", "engine-x.zip", "engine.zip", engine),
            entry("model.gguf", "1/model.gguf", "model.gguf", model),
            entry("mmproj.gguf", "1/mmproj.gguf", "mmproj.gguf", proj)};
    settings.ca_file = srv.ca();
    settings.read_timeout_s = 5;
    // The wait after the n-th failure in a row is n units long and is slept in steps, so with
    // these values the first is 20 sleeps of 1 ms.
    settings.wait_unit = std::chrono::milliseconds(20);
    settings.wait_step = std::chrono::milliseconds(1);
  }

  // The same file at its first address and at the mirror.
  void serve(const std::string& name, const std::string& data) {
    srv.serve(prefix + "/" + name, data);
  }
  void serve_mirror(const std::string& name, const std::string& data) { srv.serve(prefix + "/mirror/" + name, data); }
  GetFile entry(const std::string& name, const std::string& mirror_name, const std::string& target,
                const std::string& data) {
    // Creating an entry also serves its mirror copy, so a test that wants the mirror to fail must
    // script it.
    serve_mirror(mirror_name, data);
    return GetFile{{srv.url(prefix + "/" + name), srv.url(prefix + "/mirror/" + mirror_name)}, target,
                   test::sha256_hex(data)};
  }
  std::string path(const std::string& name) const { return prefix + "/" + name; }

  void record_sleeps() {
    // Replaces the real sleep, so the waits cost no time and their number and length can be
    // checked. The vector is guarded because the function may be called from a thread other than
    // the test's.
    settings.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> l(sleeps_lock);
      sleeps.push_back(d);
    };
  }

  // One run, started as "start" starts it: the error text emptied, `running` set.
  std::string run() {
    {
      // A text left from an earlier run would otherwise be returned as this run's result.
      std::lock_guard<std::mutex> l(get.error->lock);
      get.error->text.clear();
    }
    get.running->store(true);
    download_pack(list, folder, get, settings);
    // The flag is set here but cleared by `download_pack` itself; a run that returned with it
    // still set would look as if it never ended.
    EXPECT_FALSE(get.running->load());
    std::lock_guard<std::mutex> l(get.error->lock);
    return get.error->text;
  }

  std::uint64_t pack_size() const { return engine.size() + model.size() + proj.size(); }

  // "GET path range" for each GET whose path is under this test's folder.
  std::vector<std::string> gets() const {
    // The folder's prefix and the slash after it are cut off and a range is appended, so a
    // continued download reads "model.gguf bytes=1000-" and a whole one just "model.gguf".
    std::vector<std::string> out;
    for (const auto& r : srv.log(prefix))
      if (r["method"] == "GET")
        out.push_back(r["path"].get<std::string>().substr(prefix.size() + 1) +
                      (r["range"].is_null() ? "" : " " + r["range"].get<std::string>()));
    return out;
  }
  std::vector<std::string> heads() const {
    std::vector<std::string> out;
    // Probes are listed apart from downloads, so the order between a HEAD and a GET can't be seen
    // from these two lists.
    for (const auto& r : srv.log(prefix))
      if (r["method"] == "HEAD") out.push_back(r["path"].get<std::string>().substr(prefix.size() + 1));
    return out;
  }

  void expect_complete() {
    EXPECT_EQ(test::read_file(folder / "model.gguf"), model);
    EXPECT_EQ(test::read_file(folder / "mmproj.gguf"), proj);
    std::string name = engine_dir_name(list[0].sha256);
    // The name is compared without a line ending: a run writes exactly the folder name.
    EXPECT_EQ(test::read_file(folder / "engine.ok"), name);
    EXPECT_TRUE(fs::is_regular_file(folder / name / "llama-server"));
    for (const char* part : {"engine.zip.part", "model.gguf.part", "mmproj.gguf.part"})
      EXPECT_FALSE(fs::exists(folder / part)) << part;
    // Both counters must reach the sum of the served sizes, also when some files were already in
    // place or were continued, so skipped bytes have to be counted as done.
    EXPECT_EQ(get.progress->total.load(), pack_size());
    EXPECT_EQ(get.progress->done.load(), pack_size());
  }
};

TEST_F(PackDownload, FetchesVerifiesAndPlacesEveryFile) {
  EXPECT_EQ(run(), "");
  expect_complete();
  EXPECT_EQ(heads(), (std::vector<std::string>{"engine.tar.gz", "model.gguf", "mmproj.gguf"}));
  EXPECT_EQ(gets(), (std::vector<std::string>{"engine.tar.gz", "model.gguf", "mmproj.gguf"}));
}

TEST_F(PackDownload, ProbesFallBackToTheMirrorAndTheDownloadStartsThere) {
  // A probe fails both on an error status and on an answer without a length. The address that
  // passed the probe is the one the download starts with, so the first address gets no GET for
  // these two files.
  srv.script("HEAD", path("model.gguf"), "status:404");
  srv.script("HEAD", path("mmproj.gguf"), "nolength");
  EXPECT_EQ(run(), "");
  expect_complete();
  EXPECT_EQ(gets(), (std::vector<std::string>{"engine.tar.gz", "mirror/1/model.gguf", "mirror/1/mmproj.gguf"}));
}

TEST_F(PackDownload, AFailedAttemptWithoutGrowthMovesToTheNextAddress) {
  srv.script("GET", path("model.gguf"), "status:500");
  srv.script("GET", path("mirror/1/mmproj.gguf"), "status:503");
  srv.script("GET", path("mmproj.gguf"), "close");
  EXPECT_EQ(run(), "");
  expect_complete();
  // For the mmproj file the first address closes the connection, the mirror answers 503, and the
  // third attempt is at the first address again: after the last address the choice wraps around.
  EXPECT_EQ(gets(), (std::vector<std::string>{"engine.tar.gz", "model.gguf", "mirror/1/model.gguf", "mmproj.gguf",
                                              "mirror/1/mmproj.gguf", "mmproj.gguf"}));
}

TEST_F(PackDownload, AFileThatGrowsKeepsItsAddressAndResumesWithARange) {
  // The first answer stops after 1000 bytes and the second stalls after 5000 more, so the next
  // requests start at 1000 and at 6000. Both attempts grew the file, so the mirror isn't tried.
  srv.script("GET", path("model.gguf"), "cut:1000,stall:5000");
  // The stalled answer ends only by the read timeout; one second keeps the test short.
  settings.read_timeout_s = 1;
  EXPECT_EQ(run(), "");
  expect_complete();
  EXPECT_EQ(gets(), (std::vector<std::string>{"engine.tar.gz", "model.gguf", "model.gguf bytes=1000-",
                                              "model.gguf bytes=6000-", "mmproj.gguf"}));
}

TEST_F(PackDownload, PartFilesFromAnEarlierRunAreContinuedOrReplaced) {
  struct Case {
    const char* what;
    std::string part;        // the model's ".part" file before the run
    const char* script;      // for the model's GET at its first address
    std::vector<std::string> model_gets;
  };
  // A part of 4096 bytes leads to one request from that offset, and if the server sends the whole
  // file instead, that same answer is used from its start. A part longer than the file can't be a
  // beginning of it and is dropped, and one of full length only needs its digest checked.
  const Case cases[] = {
      {"continued with a range", model.substr(0, 4096), "ok", {"model.gguf bytes=4096-"}},
      {"the server ignores the range: started over", model.substr(0, 4096), "norange", {"model.gguf bytes=4096-"}},
      {"larger than the file: deleted", model + "more", "ok", {"model.gguf"}},
      {"already complete: no request", model, "ok", {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    srv.control("reset");
    // A fresh `Get` clears the progress of the previous case, and the reset above empties the
    // server's log, so `gets` lists this case alone.
    get = Get{};
    test::write_file(folder / "model.gguf.part", c.part);
    srv.script("GET", path("model.gguf"), c.script);
    EXPECT_EQ(run(), "") << c.what;
    expect_complete();
    std::vector<std::string> model_gets;
    for (const auto& g : gets())
      if (g.starts_with("model.gguf")) model_gets.push_back(g);
    EXPECT_EQ(model_gets, c.model_gets) << c.what;
  }
}

TEST_F(PackDownload, LyingServersEndTheRunWithinFewRequestsAndNeverOverfillThePart) {
  struct Case {
    const char* what;
    std::size_t part;             // bytes of the model's ".part" file before the run
    const char* first;            // actions for the model's GETs at its first address
    const char* mirror;           // and at the mirror
    std::string error;            // empty: the run ends with the file in place
    std::vector<std::string> model_gets;
  };
  // Too long a body is cut at the known size and still completes in one request. An answer that
  // brings nothing usable counts as a failure and moves to the other address with the same offset.
  // If all do so, the five attempts alternate, three at the first address and two at the mirror,
  // and the run ends with "bad size".
  const Case cases[] = {
      {"a body longer than announced", 0, "longer:5000", "ok", "", {"model.gguf"}},
      {"an endless body", 0, "endless", "ok", "", {"model.gguf"}},
      {"an endless body after a range", 4096, "endless", "ok", "", {"model.gguf bytes=4096-"}},
      {"a 206 from the wrong offset, then the mirror", 4096, "badstart:100", "ok", "",
       {"model.gguf bytes=4096-", "mirror/1/model.gguf bytes=4096-"}},
      {"a 206 from the wrong offset everywhere", 4096, "badstart:100,badstart:100,badstart:100",
       "badstart:1,badstart:1", "bad size",
       {"model.gguf bytes=4096-", "mirror/1/model.gguf bytes=4096-", "model.gguf bytes=4096-",
        "mirror/1/model.gguf bytes=4096-", "model.gguf bytes=4096-"}},
      {"an empty 200, then the mirror", 0, "empty", "ok", "", {"model.gguf", "mirror/1/model.gguf"}},
      {"an empty 200 everywhere", 4096, "empty,empty,empty", "empty,empty", "bad size",
       {"model.gguf bytes=4096-", "mirror/1/model.gguf bytes=4096-", "model.gguf bytes=4096-",
        "mirror/1/model.gguf bytes=4096-", "model.gguf bytes=4096-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    srv.control("reset");
    get = Get{};
    if (c.part) test::write_file(folder / "model.gguf.part", model.substr(0, c.part));
    srv.script("GET", path("model.gguf"), c.first);
    srv.script("GET", path("mirror/1/model.gguf"), c.mirror);
    // Watches the ".part" file while the run writes it.
    std::atomic<bool> done{false};
    std::atomic<std::uintmax_t> largest{0};
    // Checking the size only after the run would miss a file that grew too large and was then cut
    // back, so it is sampled every millisecond while the run writes.
    std::thread watch([&] {
      while (!done) {
        std::error_code ec;
        // The form with an error code is needed: the file doesn't exist before the first byte and
        // is gone once it has its final name, and an exception would end the whole test program.
        auto n = fs::file_size(folder / "model.gguf.part", ec);
        if (!ec && n > largest) largest = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::string err = run();
    done = true;
    // `c` and the counters are used by the thread, so it is joined before `largest` is read and
    // before the next case.
    watch.join();
    EXPECT_EQ(err, c.error);
    EXPECT_LE(largest.load(), model.size());
    std::vector<std::string> model_gets;
    for (const auto& g : gets())
      if (g.find("model.gguf") != std::string::npos) model_gets.push_back(g);
    EXPECT_EQ(model_gets, c.model_gets);
    if (c.error.empty()) {
      expect_complete();
    } else {
      // Nothing of the refused answers was kept.
      EXPECT_EQ(test::read_file(folder / "model.gguf.part"), model.substr(0, c.part));
    }
  }
}

TEST_F(PackDownload, LinksPlantedInTheFolderAreReplacedNotWrittenThrough) {
  const fs::path mine = tmp.path / "mine";
  test::write_file(mine / "notes", "the user's notes");
  test::write_file(mine / "name", "the user's name");
  test::write_file(mine / "photo", "a photo");
  fs::create_directories(folder);
  fs::create_symlink(mine / "notes", folder / "model.gguf.part");
  fs::create_symlink(mine / "name", folder / "engine.ok");
  // A hard link isn't recognisable as a link by its type; it looks like a plain file with a second
  // name. Continuing it would append to the user's photo.
  fs::create_hard_link(mine / "photo", folder / "mmproj.gguf.part");
  EXPECT_EQ(run(), "");
  expect_complete();
  EXPECT_EQ(test::read_file(mine / "notes"), "the user's notes");
  EXPECT_EQ(test::read_file(mine / "name"), "the user's name");
  EXPECT_EQ(test::read_file(mine / "photo"), "a photo");
  // The marker must now be a file of its own. Reading it through the link would have given the
  // right text too, so the content alone proves nothing.
  EXPECT_FALSE(fs::is_symlink(folder / "engine.ok"));
  // Every file was fetched whole: nothing was continued from what the links held.
  EXPECT_EQ(gets(), (std::vector<std::string>{"engine.tar.gz", "model.gguf", "mmproj.gguf"}));
}

// A ".part" file's size is read before its request and the file opened only once the answer
// comes. Something put in its place meanwhile is refused, never written through; the file is then
// fetched whole.
TEST_F(PackDownload, APartReplacedWhileItsAnswerIsAwaitedIsNotWrittenThrough) {
  const fs::path part = folder / "model.gguf.part";
  const fs::path theirs = tmp.path / "theirs";
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"a link to another file", [&] { fs::create_symlink(theirs, part); }},
      {"a second name of another file", [&] { fs::create_hard_link(theirs, part); }},
  };
  int n = 0;
  for (const auto& [what, plant] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(folder);
    srv.control("reset");
    get = Get{};
    test::write_file(theirs, "the user's file");
    test::write_file(part, model.substr(0, 4096));
    // The number makes the name differ between cases; otherwise the file written to release the
    // first answer would release the second one before anything was planted. The leading slash of
    // the prefix is dropped to get a plain file name.
    const std::string go = prefix.substr(1) + "-go-" + std::to_string(++n);
    srv.script("GET", path("model.gguf"), "wait:" + go);
    std::string error = "not run";
    std::thread runner([&] { error = run(); });
    // Once the request with the range is logged, the run has read the old size of 4096 and is
    // waiting, which is the moment to swap the file.
    const bool asked = test::eventually([&] {
      const auto g = gets();
      return std::find(g.begin(), g.end(), "model.gguf bytes=4096-") != g.end();
    });
    if (asked) {
      fs::remove(part);
      plant();
    }
    // Written even if the request wasn't seen, and the check of `asked` comes after the join:
    // leaving the test with the thread still joinable would terminate the program.
    test::write_file(srv.root / go, "");  // the answer goes out
    runner.join();
    ASSERT_TRUE(asked);
    EXPECT_EQ(error, "");
    expect_complete();
    EXPECT_EQ(test::read_file(theirs), "the user's file");
    std::vector<std::string> model_gets;
    for (const auto& g : gets())
      if (g.find("model.gguf") != std::string::npos) model_gets.push_back(g);
    // The answer to the first request is refused when the planted file is found. The attempt
    // counts as one without growth, so the next goes to the mirror, and without a range since
    // nothing is left to continue.
    EXPECT_EQ(model_gets, (std::vector<std::string>{"model.gguf bytes=4096-", "mirror/1/model.gguf"}));
  }
}

TEST_F(PackDownload, AnEngineFolderThatLostItsServerIsFetchedAgain) {
  std::string name = engine_dir_name(list[0].sha256);
  fs::create_directories(folder / name);
  test::write_file(folder / "engine.ok", name);
  test::write_file(folder / name / "libggml.so", "old library");
  // The marker names the right folder and the folder exists, yet the engine isn't done: the
  // server's executable has to be there as well.
  EXPECT_FALSE(is_pack_file_done(folder, list[0]));
  EXPECT_EQ(run(), "");
  expect_complete();
  EXPECT_TRUE(is_pack_file_done(folder, list[0]));
  EXPECT_EQ(gets(), (std::vector<std::string>{"engine.tar.gz", "model.gguf", "mmproj.gguf"}));
}

TEST_F(PackDownload, FiveFailuresInARowEndTheRunAfterGrowingWaits) {
  record_sleeps();
  settings.wait_unit = std::chrono::milliseconds(2000);
  settings.wait_step = std::chrono::milliseconds(100);
  // The answers arrive as 500, 502, 500, 404 and 500, because the attempts alternate between the
  // two addresses. The text reported is that of the last failure.
  srv.script("GET", path("model.gguf"), "status:500,status:500,status:500");
  srv.script("GET", path("mirror/1/model.gguf"), "status:502,status:404");
  EXPECT_EQ(run(), "not found (500)");
  EXPECT_EQ(gets(), (std::vector<std::string>{"engine.tar.gz", "model.gguf", "mirror/1/model.gguf", "model.gguf",
                                              "mirror/1/model.gguf", "model.gguf"}));
  // 2, 4, 6 and 8 s between the five attempts, as 100 ms sleeps.
  EXPECT_EQ(sleeps.size(), 20u + 40 + 60 + 80);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(folder / "model.gguf"));
  // The files finished before the failure stay in place, so the next run doesn't fetch the engine
  // again.
  EXPECT_TRUE(fs::exists(folder / "engine.ok"));
}

TEST_F(PackDownload, GrowthResetsTheFailuresAndTheWaitIsTheShortestAgain) {
  record_sleeps();
  settings.wait_unit = std::chrono::milliseconds(10);
  settings.wait_step = std::chrono::milliseconds(1);
  settings.read_timeout_s = 1;
  // Fail, fail, grow (a cut body is a failed read), fail, then succeed.
  srv.script("GET", path("model.gguf"), "status:500,cut:10,status:500");
  // The attempts go to the first address, the mirror, the first address twice, since the cut body
  // grew the file there, and then to the mirror. Its only scripted failure is used up by then, so
  // it delivers the rest.
  srv.script("GET", path("mirror/1/model.gguf"), "status:500");
  EXPECT_EQ(run(), "");
  expect_complete();
  // Waits after failures 1, 2, then 1 (growth), then 1 again: 10, 20, 10, 10 ms.
  EXPECT_EQ(sleeps.size(), 10u + 20 + 10 + 10);
}

TEST_F(PackDownload, DigestMismatchDeletesThePartAndEndsTheRun) {
  list[1].sha256 = test::sha256_hex("something else");
  EXPECT_EQ(run(), "damaged file");
  EXPECT_FALSE(fs::exists(folder / "model.gguf.part"));
  EXPECT_FALSE(fs::exists(folder / "model.gguf"));
  // The model's bytes are taken off again when its part is deleted, leaving what the engine
  // contributed.
  EXPECT_EQ(get.progress->done.load(), engine.size());  // back to the base
  // A wrong digest isn't retried, not even at the mirror, and the files after it in the list
  // aren't started.
  EXPECT_EQ(gets(), (std::vector<std::string>{"engine.tar.gz", "model.gguf"}));
}

TEST_F(PackDownload, AChangedFileFailsTheDigestAndTheNextRunFetchesItWhole) {
  // The old content can't be told from the new by its size: the part holds 5000 bytes, the server
  // continues from there, and the result has the expected length. Only the digest shows the mix.
  std::string old_model = test::pattern(model.size() - 1000, 99);
  test::write_file(folder / "model.gguf.part", old_model.substr(0, 5000));
  EXPECT_EQ(run(), "damaged file");
  srv.control("reset");
  EXPECT_EQ(run(), "");
  expect_complete();
  // No range this time, because the first run deleted the damaged part; the engine is missing from
  // the list since that run had already placed it.
  EXPECT_EQ(gets(), (std::vector<std::string>{"model.gguf", "mmproj.gguf"}));
}

TEST_F(PackDownload, TheExpectedDigestMayBeInCapitals) {
  // Digests are compared without regard to case. `expect_complete` takes the engine folder's name
  // from the same capitalised digest.
  for (auto& f : list)
    for (auto& c : f.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run(), "");
  expect_complete();
}

TEST_F(PackDownload, AnEngineInPlaceIsProbedButNotFetched) {
  std::string name = engine_dir_name(list[0].sha256);
  fs::create_directories(folder / name);
  test::write_file(folder / "engine.ok", name);
  test::write_file(folder / name / "llama-server", "s");
  test::write_file(folder / "model.gguf", model);
  EXPECT_EQ(run(), "");
  expect_complete();
  // Files already in place are probed too, since their sizes are needed for the total that the
  // progress is measured against.
  EXPECT_EQ(heads(), (std::vector<std::string>{"engine.tar.gz", "model.gguf", "mmproj.gguf"}));
  EXPECT_EQ(gets(), (std::vector<std::string>{"mmproj.gguf"}));
}

TEST_F(PackDownload, ProbeFailuresEndTheRunBeforeAnyDownload) {
  // A port with nothing listening refuses the connection.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one, which is read back below. The socket
  // stays open until the end of the test without listening, which keeps the port from being given
  // to another program.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // empty: the client's own text
  };
  // Where one address is meant to fail, the mirror is taken out of the list or it would save the
  // probe. The limit applies to the sum: 12884901000 alone is 888 bytes below 12 GiB
  // (12884901888), and the engine and the 300003 bytes of the mmproj file take it over.
  const std::vector<Case> cases = {
      {"both addresses of the last entry fail",
       [&] {
         // The two statuses differ so that the error text tells which address it came from: the
         // last one tried.
         srv.script("HEAD", path("mmproj.gguf"), "status:404");
         srv.script("HEAD", path("mirror/1/mmproj.gguf"), "status:410");
       },
       "not found (410)"},
      {"no usable length", [&] { list[1].urls = {list[1].urls[0]}; srv.script("HEAD", path("model.gguf"), "nolength"); }, "no size"},
      {"a zero length", [&] { list[1].urls = {list[1].urls[0]}; srv.script("HEAD", path("model.gguf"), "length:0"); }, "no size"},
      {"no address", [&] { list[2].urls.clear(); }, "no address"},
      {"more than 12 GiB", [&] { srv.script("HEAD", path("model.gguf"), "length:12884901000"); }, "bad size"},
      {"an empty list", [&] { list.clear(); }, "bad size"},
      {"connection refused", [&] { list[0].urls = {refused}; }, ""},
  };
  // Some cases remove addresses or entries from `list`, so each one starts from this copy.
  auto all = list;
  for (const auto& c : cases) {
    list = all;
    srv.control("reset");
    get = Get{};
    c.arrange();
    std::string err = run();
    if (c.error.empty()) {
      // The text is the HTTP client's own, so only a fragment is matched, one that fits both
      // "Connection" and "connect".
      EXPECT_NE(err.find("onnect"), std::string::npos) << c.what << ": " << err;
    } else {
      EXPECT_EQ(err, c.error) << c.what;
    }
    EXPECT_EQ(gets(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(get.progress->total.load(), 0u) << c.what;
  }
  ::close(s);
}

TEST_F(PackDownload, RedirectsAreFollowed) {
  srv.serve(prefix + "/elsewhere/model.gguf", model);
  // Both the probe and the download are sent on, as each makes its own request to the first
  // address.
  srv.script("HEAD", path("model.gguf"), "redirect:" + path("elsewhere/model.gguf"));
  srv.script("GET", path("model.gguf"), "redirect:" + path("elsewhere/model.gguf"));
  EXPECT_EQ(run(), "");
  expect_complete();
}

TEST_F(PackDownload, APauseDuringAWaitEndsTheRunAtOnce) {
  // The wait after the first failure would be an hour, so the run can end within the 20 seconds
  // allowed below only if the pause is noticed between the 100 ms steps.
  settings.wait_unit = std::chrono::hours(1);
  settings.wait_step = std::chrono::milliseconds(100);
  srv.script("GET", path("model.gguf"), "status:500");
  get.running->store(true);
  std::thread t([&] { download_pack(list, folder, get, settings); });
  // Two GETs, the engine's and the model's failed one, mean that the thread has reached the wait
  // or is about to.
  ASSERT_TRUE(test::eventually([&] { return gets().size() == 2; }));
  get.progress->pausing.store(true);
  ASSERT_TRUE(test::eventually([&] { return !get.running->load(); }, std::chrono::seconds(20)));
  t.join();
  std::lock_guard<std::mutex> l(get.error->lock);
  EXPECT_EQ(get.error->text, "") << "a pause is not an error";
  // The run leaves the flag set, as the state shown to the user depends on it after the thread has
  // gone.
  EXPECT_TRUE(get.progress->pausing.load());
}

TEST_F(PackDownload, APauseStopsTheBodyAndAStartBeforeTheEndBeginsANewRun) {
  srv.script("GET", path("model.gguf"), "slow:4096");
  get.running->store(true);
  std::thread t([&] { download_pack(list, folder, get, settings); });
  // More than 8192 bytes of the model have arrived beyond the engine, so the pause hits a body in
  // progress and a part remains to be continued.
  ASSERT_TRUE(test::eventually([&] { return get.progress->done.load() > engine.size() + 8192; }));
  {
    // "pause", then a "start" that comes while the run is stopping: the thread can end its run only
    // after both, since it needs this lock to end it.
    std::lock_guard<std::mutex> l(*get.lock);
    get.resume->store(false);
    get.progress->pausing.store(true);
    // Waits until the log entry of the slow request has a status. Withdrawing `pausing` earlier
    // could let the download go on without having noticed the pause, and there would be no second
    // run to test.
    ASSERT_TRUE(test::eventually([&] {
      for (const auto& r : srv.log(prefix))
        if (r["method"] == "GET" && r["action"] == "slow:4096" && r.contains("status")) return true;
      return false;
    }));
    get.progress->pausing.store(false);
    get.resume->store(true);
  }
  t.join();
  expect_complete();
  EXPECT_EQ(heads().size(), 6u) << "the new run probes again";
  auto g = gets();
  // One GET each for the engine and the interrupted model, then the model's continuation and the
  // mmproj file; the engine isn't fetched a second time.
  ASSERT_EQ(g.size(), 4u);
  EXPECT_TRUE(g[2].starts_with("model.gguf bytes=")) << g[2];
  EXPECT_FALSE(get.running->load());
  // The request has to be used up by the new run, or the thread would begin yet another one at its
  // end.
  EXPECT_FALSE(get.resume->load());
  std::lock_guard<std::mutex> l(get.error->lock);
  EXPECT_EQ(get.error->text, "");
}

}  // namespace
}  // namespace quarn
