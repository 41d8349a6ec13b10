#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "ai/ai_fixture.hpp"
#include "ai/engine.hpp"
#include "ai/http.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::install_stand_in;
using test::put_file;
using test::stand_in_starts;

bool is_key(const std::string& k) {
  if (k.size() != 32) return false;
  for (char c : k)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(EngineKey, ThirtyTwoLowerHexDigitsFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string k = make_api_key();
    EXPECT_TRUE(is_key(k)) << k;
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Sees a file being opened; nothing but a start opens the server's file here, and the kernel opens it
// to run it. A server killed as soon as it has started leaves no other trace: it does not live to
// record its start.
struct ExecWatch {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  explicit ExecWatch(const fs::path& exe) { EXPECT_GE(::inotify_add_watch(fd, exe.c_str(), IN_OPEN), 0) << exe; }
  ExecWatch(const ExecWatch&) = delete;
  ExecWatch& operator=(const ExecWatch&) = delete;
  ~ExecWatch() { ::close(fd); }
  bool opened() const {
    char events[4096];
    return ::read(fd, events, sizeof events) > 0;
  }
};

// The stand-in as a file of its own, not a link to the one all tests share: a watch on it sees only
// this test's starts.
fs::path own_stand_in(const fs::path& dir) {
  const fs::path exe = install_stand_in(dir);
  fs::remove(exe);
  fs::copy_file(QUARN_ENGINE_STAND_IN, exe);
  return exe;
}

struct EngineStart : ::testing::Test {
  test::TempDir dir;
  fs::path folder;
  Engine engine;
  void SetUp() override {
    folder = dir.path / "ai folder";  // a blank in the path travels as part of one argument
    put_file(folder / "model.gguf");
  }
  void TearDown() override { kill_child(engine.child); }
  StartBounds quick() { return {std::chrono::milliseconds(20'000), std::chrono::milliseconds(400), 5}; }
};

TEST_F(EngineStart, ArgumentsWorkingFolderAndHealth) {
  for (bool vision : {false, true}) {
    SCOPED_TRACE(vision ? "with projector" : "without projector");
    if (vision) put_file(folder / "mmproj.gguf");
    fs::path exe = install_stand_in(folder / "e-0123456789ab");
    fs::remove(folder / "e-0123456789ab" / "stand-in.starts");
    ASSERT_EQ(start_engine(folder, exe, "999", engine, quick()), std::nullopt);
    EXPECT_EQ(engine.exe, exe);
    EXPECT_TRUE(is_key(engine.api_key));
    Bytes out;
    EXPECT_EQ(engine_request(engine.port, engine.api_key, "GET", "/health", {}, 5, out), std::nullopt);

    auto starts = stand_in_starts(folder / "e-0123456789ab");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].pid, engine.child.pid);
    EXPECT_EQ(fs::path(starts[0].cwd), folder / "e-0123456789ab");
    std::vector<std::string> expected = {"-m", (folder / "model.gguf").string(), "--host", "127.0.0.1", "--port",
                                         std::to_string(engine.port), "--api-key", engine.api_key, "-c", "8192",
                                         "--parallel", "1", "-ngl", "999"};
    if (vision) {
      expected.push_back("--mmproj");
      expected.push_back((folder / "mmproj.gguf").string());
    }
    EXPECT_EQ(starts[0].args, expected);
    // Its own folder first on the library search path, what the program had after it.
    const char* had = std::getenv("LD_LIBRARY_PATH");
    EXPECT_EQ(test::file_text(folder / "e-0123456789ab" / "stand-in.libpath"),
              (folder / "e-0123456789ab").string() + (had && *had ? ":" + std::string(had) : ""));
    long pid = engine.child.pid;
    kill_child(engine.child);
    EXPECT_TRUE(test::wait_gone(pid));
  }
}

// Published builds carry their shared libraries beside the server: its own folder goes first on
// the library search path, whatever the program inherited.
TEST_F(EngineStart, TheServersFolderComesFirstOnTheLibraryPath) {
  const char* had = std::getenv("LD_LIBRARY_PATH");
  const std::optional<std::string> saved = had ? std::optional<std::string>(had) : std::nullopt;
  const fs::path exe = install_stand_in(folder / "e-0123456789ab");
  const std::string own = (folder / "e-0123456789ab").string();
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, own},
      {"", own},
      {"/opt/one:/opt/two", own + ":/opt/one:/opt/two"},
  };
  for (const auto& [inherited, want] : cases) {
    SCOPED_TRACE(inherited.value_or("(unset)"));
    if (inherited) setenv("LD_LIBRARY_PATH", inherited->c_str(), 1);
    else unsetenv("LD_LIBRARY_PATH");
    const auto error = start_engine(folder, exe, "999", engine, quick());
    if (saved) setenv("LD_LIBRARY_PATH", saved->c_str(), 1);
    else unsetenv("LD_LIBRARY_PATH");
    ASSERT_EQ(error, std::nullopt);
    EXPECT_EQ(test::file_text(folder / "e-0123456789ab" / "stand-in.libpath"), want);
    kill_child(engine.child);
  }
}

TEST_F(EngineStart, WaitsWhileHealthAnswers503) {
  fs::path exe = install_stand_in(folder, "ready_after_ms=1500\n");
  ASSERT_EQ(start_engine(folder, exe, "0", engine, quick()), std::nullopt);
  Bytes out;
  EXPECT_EQ(engine_request(engine.port, engine.api_key, "GET", "/health", {}, 5, out), std::nullopt);
}

TEST_F(EngineStart, FailuresLeaveNothingRunning) {
  struct Case {
    const char* what;
    std::string conf;
    std::chrono::milliseconds give_up;
  };
  // A bound far longer than the test: the process's end, not the bound, must stop the polling.
  const Case cases[] = {
      {"exits at once", "exit_at_once=1\n", 600s},
      {"exits with this layer count", "exit_if_ngl=999\n", 600s},
      {"never healthy", "ready_after_ms=100000000\n", 1500ms},
      {"checks another key", "expect_key=0123\n", 1500ms},
      // Each read gets a byte within its timeout, but the answer never ends.
      {"trickles its health answer", "trickle_health_ms=200\n", 1500ms},
      // Or floods it: the answer is refused long before it fills the memory.
      {"floods its health answer", "flood_health=1\n", 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder / "stand-in.starts");
    fs::path exe = install_stand_in(folder, c.conf);
    Engine e;
    EXPECT_EQ(start_engine(folder, exe, "999", e, {c.give_up, 400ms, 5}), "the local AI could not start");
    auto starts = stand_in_starts(folder);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(test::wait_gone(starts[0].pid));
  }
}

// The program's end cuts a start short wherever it stands: in a poll whose answer never comes, or
// in the wait between two polls. The server goes, the start answers as a failed one, and none
// begins while the gate stays closed. Each case's bounds would hold the start for ten minutes.
TEST_F(EngineStart, ClosingTheGateCutsAStartShort) {
  struct Case {
    const char* what;
    std::string conf;
    StartBounds bounds;
  };
  const Case cases[] = {
      {"between two polls", "ready_after_ms=100000000\n", {600s, 600s, 5}},
      {"in a poll", "trickle_health_ms=200\n", {600s, 50ms, 600}},
  };
  const fs::path own = own_stand_in(dir.path / "own server");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(folder / "stand-in.starts");
    fs::path exe = install_stand_in(folder, c.conf);
    StartGate gate;
    auto start = std::async(std::launch::async, [&] {
      Engine e;
      return start_engine(folder, exe, "999", e, c.bounds, &gate);
    });
    auto until = std::chrono::steady_clock::now() + 20s;
    while (stand_in_starts(folder).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // the first poll has been answered, or is under way
    close_gate(gate);
    const bool gave_up = start.wait_for(10s) == std::future_status::ready;
    if (!gave_up) test::end_start_by_hand(gate, folder);
    ASSERT_TRUE(gave_up) << "the start did not give up";
    EXPECT_EQ(start.get(), "the local AI could not start");
    auto starts = stand_in_starts(folder);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_TRUE(test::wait_gone(starts[0].pid));

    ExecWatch watch(own);
    EXPECT_EQ(start_engine(folder, own, "999", engine, quick(), &gate), "the local AI could not start");
    EXPECT_FALSE(watch.opened()) << "a server started after the gate closed";
    kill_child(engine.child);
  }
  // Opened again, starts go on as before.
  StartGate gate;
  close_gate(gate);
  open_gate(gate);
  ExecWatch watch(own);
  ASSERT_EQ(start_engine(folder, own, "999", engine, quick(), &gate), std::nullopt);
  EXPECT_TRUE(watch.opened()) << "the watch does not see a start";
}

TEST_F(EngineStart, MissingExecutable) {
  EXPECT_EQ(start_engine(folder, folder / "llama-server", "999", engine, quick()),
            "No such file or directory (os error 2)");
  put_file(folder / "llama-server");  // not executable
  EXPECT_EQ(start_engine(folder, folder / "llama-server", "999", engine, quick()), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quarn
