#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <filesystem>

#include "ai/ai_fixture.hpp"
#include "ai/chat.hpp"
#include "ai/commands.hpp"
#include "ai/import.hpp"
#include "ai/records.hpp"
#include "pdffile/opened.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::put_file;

struct Import : ::testing::Test {
  test::TestApp t;
  fs::path own;
  fs::path picked;  // what the user picks
  void SetUp() override {
    own = *own_ai_folder(t.app);
    picked = t.dir.path / "usb stick";
  }
  void TearDown() override { stop_engine(t.app); }
  test::Outcome add(std::optional<fs::path> choice) {
    t.platform.folder_answers.push_back(std::move(choice));
    return test::call(t, "quarn_ai_add");
  }
  long running_pid() {
    Ai& ai = state<Ai>(t.app.records);
    std::lock_guard lk(ai.lock);
    return ai.engine ? ai.engine->child.pid : -1;
  }
};

TEST_F(Import, PackFolderItselfOrTheFolderAbove) {
  for (bool above : {false, true}) {
    SCOPED_TRACE(above ? "folder above" : "folder itself");
    fs::remove_all(own);
    fs::remove_all(picked);
    fs::path pack = above ? picked / "ai" : picked;
    put_file(pack / "model.gguf", "model");
    put_file(pack / "mmproj.gguf", "projector");
    put_file(pack / "llama-server", "#!/bin/sh\n");
    fs::permissions(pack / "llama-server", fs::perms::owner_all);
    put_file(pack / "libllama.so", "lib");
    auto out = add(picked);
    EXPECT_EQ(out.answer.kind, Answer::Kind::json);
    EXPECT_EQ(out.answer.text, R"({"ready":true,"vision":true})");
    EXPECT_EQ(t.platform.folder_asked.back(), "Quarn Velm \xC2\xB7 ai");
    for (const char* name : {"model.gguf", "mmproj.gguf", "llama-server", "libllama.so"})
      EXPECT_TRUE(fs::is_regular_file(own / name)) << name;
    // The copy keeps the execute bit, or the server could not start.
    EXPECT_NE(fs::status(own / "llama-server").permissions() & fs::perms::owner_exec, fs::perms::none);
  }
}

TEST_F(Import, RefusedSources) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& picked);
  };
  const Case cases[] = {
      {"model without engine, although the ai subfolder is ready",
       [](const fs::path& p) {
         put_file(p / "model.gguf");
         test::make_ready(p / "ai");
       }},
      {"empty folder", [](const fs::path& p) { fs::create_directories(p); }},
      {"engine without model", [](const fs::path& p) { put_file(p / "ai" / "llama-server"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(picked);
    c.make(picked);
    auto out = add(picked);
    EXPECT_EQ(out.answer.kind, Answer::Kind::error);
    EXPECT_EQ(out.answer.text, "not the ai folder");
    EXPECT_FALSE(fs::exists(own));
  }
}

TEST_F(Import, FoldersAndLinksStayBehind) {
  put_file(picked / "engine.ok", "e-0123456789ab\n");
  put_file(picked / "e-0123456789ab" / "llama-server");
  put_file(t.dir.path / "real-model.gguf", "model");
  fs::create_symlink(t.dir.path / "real-model.gguf", picked / "model.gguf");  // passes the check
  put_file(picked / "mmproj.gguf");
  ASSERT_EQ(::mkfifo((picked / "notes.fifo").c_str(), 0644), 0);  // no reader: copying it would wait
  auto out = add(picked);
  EXPECT_EQ(out.answer.text, R"({"ready":false,"vision":false})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(own / "notes.fifo")));
  EXPECT_TRUE(fs::is_regular_file(own / "engine.ok"));
  EXPECT_TRUE(fs::is_regular_file(own / "mmproj.gguf"));
  EXPECT_FALSE(fs::exists(own / "e-0123456789ab"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(own / "model.gguf")));
}

TEST_F(Import, OwnEngineOkStays) {
  put_file(own / "engine.ok", "e-0123456789ab");
  put_file(own / "e-0123456789ab" / "llama-server", "old engine");
  put_file(own / "mmproj.gguf", "old projector");
  test::make_ready(picked);
  auto out = add(picked);
  EXPECT_EQ(out.answer.text, R"({"ready":true,"vision":true})");
  EXPECT_EQ(engine_exe(own), own / "e-0123456789ab" / "llama-server");
  EXPECT_TRUE(fs::is_regular_file(own / "llama-server"));
}

TEST_F(Import, CancelKeepsTheServerRunning) {
  put_file(own / "model.gguf");
  test::install_stand_in(own);
  Bytes reply;
  ASSERT_EQ(chat_with_engine(t.app, body_from_wire(false, Bytes{'h', 'i'}), reply), std::nullopt);
  long pid = running_pid();
  auto out = add(std::nullopt);
  EXPECT_EQ(out.answer.text, R"({"ready":true,"vision":false})");
  EXPECT_EQ(running_pid(), pid);
  EXPECT_TRUE(test::process_alive(pid));

  // A real import stops it.
  test::make_ready(picked);
  EXPECT_EQ(add(picked).answer.text, R"({"ready":true,"vision":false})");
  EXPECT_EQ(running_pid(), -1);
  EXPECT_TRUE(test::wait_gone(pid));
}

TEST_F(Import, ReplacesLinksInsteadOfWritingThroughThem) {
  put_file(t.dir.path / "elsewhere" / "mmproj.gguf", "not ours");
  fs::create_directories(own);
  fs::create_symlink(t.dir.path / "elsewhere" / "mmproj.gguf", own / "mmproj.gguf");
  test::make_ready(picked, true);
  put_file(picked / "mmproj.gguf", "new projector");
  EXPECT_EQ(add(picked).answer.text, R"({"ready":true,"vision":true})");
  EXPECT_FALSE(fs::is_symlink(own / "mmproj.gguf"));
  std::ifstream in(t.dir.path / "elsewhere" / "mmproj.gguf");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "not ours");
}

TEST_F(Import, PickingTheOwnFolderLosesNothing) {
  test::make_ready(own, true);
  put_file(own / "model.gguf", "the model");
  EXPECT_EQ(add(own).answer.text, R"({"ready":true,"vision":true})");
  std::ifstream in(own / "model.gguf");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "the model");
}

TEST_F(Import, FailuresAreTheSystemsTexts) {
  test::make_ready(picked);
  // The own folder's place is taken by a file.
  put_file(own.parent_path(), "not a folder");
  auto out = add(picked);
  EXPECT_EQ(out.answer.kind, Answer::Kind::error);
  EXPECT_EQ(out.answer.text, "Not a directory (os error 20)");

  t.platform.has_local_data = false;
  EXPECT_EQ(test::call(t, "quarn_ai_add").answer.text, "no folder");
}

// Every name in the folder with its content; links and other entries by their kind.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string what = e.is_regular_file() ? test::file_text(e.path()) : "(not a plain file)";
    if (e.is_regular_file()) what += (fs::status(e.path()).permissions() & fs::perms::owner_exec) != fs::perms::none ? " +x" : "";
    out[e.path().filename().string()] = what;
  }
  return out;
}

TEST_F(Import, AFailedCopyLeavesTheOldPackAsItWas) {
  // Every file of the pack changes, and each in turn is the one that does not fit: whatever order
  // the folder lists them in, some copies have gone through before the one that fails.
  const std::map<std::string, std::string> old_pack = {
      {"model.gguf", "the old model"}, {"mmproj.gguf", "the old projector"}, {"llama-server", "the old server"}};
  const std::map<std::string, std::string> new_pack = {
      {"model.gguf", "a new model"}, {"mmproj.gguf", "a new projector"}, {"llama-server", "a new server"}};
  for (const char* too_large : {"model.gguf", "mmproj.gguf", "llama-server"}) {
    SCOPED_TRACE(too_large);
    fs::remove_all(own);
    fs::remove_all(picked);
    for (const auto& [name, content] : old_pack) put_file(own / name, content);
    fs::permissions(own / "llama-server", fs::perms::owner_all);
    const auto before = snapshot(own);
    for (const auto& [name, content] : new_pack)
      put_file(picked / name, name == too_large ? std::string(256 * 1024, 'n') : content);

    // A file size limit stands in for a full disk: writes past it fail instead of ending the process.
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 64 * 1024;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto out = add(picked);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(out.answer.kind, Answer::Kind::error);
    EXPECT_EQ(out.answer.text, "File too large (os error 27)");
    EXPECT_EQ(snapshot(own), before);  // no temporary file left either
    EXPECT_EQ(test::call(t, "quarn_ai_ready").answer.text, R"({"ready":true,"vision":true})");
  }

  // With room again the same import goes through whole, and clears what an import cut off by the
  // end of the program left.
  put_file(own / "mmproj.gguf.import", "half a projector");
  auto out = add(picked);
  EXPECT_EQ(out.answer.text, R"({"ready":true,"vision":true})");
  EXPECT_EQ(snapshot(own), snapshot(picked));
}

// Folder pickers that stay open until the test lets them go, each then answering the next folder.
struct HeldPickers : test::TestPlatform {
  std::mutex m;
  std::condition_variable cv;
  int open = 0;
  bool go = false;
  std::deque<fs::path> answers;
  std::optional<fs::path> folder_dialog(const std::string&) override {
    std::unique_lock lk(m);
    ++open;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
    fs::path answer = answers.front();
    answers.pop_front();
    return answer;
  }
  bool wait_open(int n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return open == n; });
  }
  void let_go() {
    {
      std::lock_guard lk(m);
      go = true;
    }
    cv.notify_all();
  }
};

// Two imports at once: the second waits for the first, and the pack is then one of the two, whole,
// with nothing of the other in it.
TEST_F(Import, TwoImportsAtOnceLeaveOneWholePack) {
  const fs::path sources[] = {t.dir.path / "first", t.dir.path / "second"};
  for (int i = 0; i < 2; ++i) {
    // Large enough that the two copies overlap; sizes and bytes differ between the two packs.
    const char fill = static_cast<char>('a' + i);
    put_file(sources[i] / "model.gguf", std::string((12u << 20) + static_cast<unsigned>(i) * 4096, fill));
    put_file(sources[i] / "mmproj.gguf", std::string((6u << 20) - static_cast<unsigned>(i) * 4096, fill));
    put_file(sources[i] / "libllama.so", std::string(3u << 20, fill));
    put_file(sources[i] / "llama-server", std::string(1u << 20, fill));
  }
  std::optional<std::string> errors[2];
  std::thread imports[2];
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  for (int i = 0; i < 2; ++i) {
    imports[i] = std::thread([&, i] {
      {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return go; });
      }
      errors[i] = import_ai_folder(t.app, sources[i], own);
    });
  }
  {
    std::lock_guard lk(m);
    go = true;
  }
  cv.notify_all();
  for (auto& import : imports) import.join();
  EXPECT_EQ(errors[0], std::nullopt);
  EXPECT_EQ(errors[1], std::nullopt);
  const auto pack = snapshot(own);
  EXPECT_TRUE(pack == snapshot(sources[0]) || pack == snapshot(sources[1])) << "the pack mixes the two";
}

// While the picker is open, every further ask for a dialog is answered at once as a cancelled one,
// without a second dialog: an import with the readiness of the unchanged state, a save-as with null.
TEST_F(Import, OneDialogAtATime) {
  HeldPickers pickers;
  pickers.base = t.platform.base;
  t.app.platform = &pickers;
  test::make_ready(picked);
  pickers.answers.push_back(picked);
  const fs::path pdf = t.dir.path / "Plan.pdf";
  put_file(pdf, "%PDF-1.7\n%%EOF\n");
  {
    Opened& opened = state<Opened>(t.app.records);
    std::lock_guard lk(opened.lock);
    opened.paths = {pdf};
  }

  test::Outcome first;
  std::thread opener([&] { first = test::call(t, "quarn_ai_add"); });
  ASSERT_TRUE(pickers.wait_open(1));
  for (int i = 0; i < 3; ++i) {
    auto out = test::call(t, "quarn_ai_add");
    EXPECT_EQ(out.answer.kind, Answer::Kind::json);
    EXPECT_EQ(out.answer.text, R"({"ready":false,"vision":false})");
  }
  EXPECT_EQ(test::call_json(t, "quarn_pdf_save_as", R"({"n":0})").answer.text, "null");
  EXPECT_TRUE(t.platform.save_asked.empty());
  pickers.let_go();
  opener.join();
  EXPECT_EQ(first.answer.text, R"({"ready":true,"vision":false})");
  EXPECT_EQ(pickers.open, 1);
  EXPECT_TRUE(fs::is_regular_file(own / "model.gguf"));
  t.app.platform = &t.platform;
}

// The picker's turn ends with the picker: an import still busy after it leaves the next dialog free.
TEST_F(Import, TheDialogsTurnEndsWithThePicker) {
  test::make_ready(picked);
  t.platform.folder_answers.push_back(picked);
  t.platform.folder_answers.push_back(std::nullopt);
  Ai& ai = state<Ai>(t.app.records);
  std::unique_lock slot(ai.lock);  // a chat starting a server: the import waits to stop it
  test::Outcome first;
  std::thread importer([&] { first = test::call(t, "quarn_ai_add"); });
  // The first picker has been answered and its turn is over.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool free = false; !free && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard asked(t.platform.dialog_lock);
    std::lock_guard turn(t.app.dialogs->lock);
    free = !t.platform.folder_asked.empty() && t.app.dialogs->running == 0;
  }
  auto second = test::call(t, "quarn_ai_add");  // its own picker, cancelled
  EXPECT_EQ(second.answer.text, R"({"ready":false,"vision":false})");
  {
    std::lock_guard lk(t.platform.dialog_lock);
    EXPECT_EQ(t.platform.folder_asked.size(), 2u);
  }
  slot.unlock();
  importer.join();
  EXPECT_EQ(first.answer.text, R"({"ready":true,"vision":false})");
}

// A pack whose engine answers every chat with the first line of its model file as it read it at its
// start, as a real server answers from the model it loaded. `padding` zero bytes follow the line.
void answering_pack(const fs::path& dir, const std::string& line, std::uintmax_t padding = 0) {
  fs::create_directories(dir);
  fs::copy_file(QUARN_ENGINE_STAND_IN, dir / k_engine_exe_name, fs::copy_options::overwrite_existing);
  put_file(dir / "stand-in.conf", "answer_model=1\n");
  put_file(dir / k_model_file, line + "\n");
  if (padding) fs::resize_file(dir / k_model_file, line.size() + 1 + padding);
}

// The page keeps chatting while a pack is imported. A chat during the copy starts the engine again
// from the old files; once the import has answered, every chat is answered by the new pack.
TEST_F(Import, NoChatAfterTheImportReachesTheOldPack) {
  using namespace std::chrono_literals;
  answering_pack(own, "old pack");
  // A model large enough that its copy outlasts a start of the engine by far.
  answering_pack(picked, "new pack", 256u << 20);
  const ChatBounds fast{{20'000ms, 10ms, 5}, 30};
  auto chat = [&](std::string& reply) {
    Bytes bytes;
    auto error = chat_with_engine(t.app, body_from_wire(false, Bytes{'h', 'i'}), bytes, fast);
    reply.assign(bytes.begin(), bytes.end());
    return error;
  };
  std::string reply;
  ASSERT_EQ(chat(reply), std::nullopt);
  ASSERT_EQ(reply, "old pack");

  struct Seen {
    bool after_ready;
    std::optional<std::string> error;
    std::string reply;
  };
  std::vector<Seen> seen;
  std::atomic<bool> ready{false};
  std::thread chatting([&] {
    int after = 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (after < 5 && std::chrono::steady_clock::now() < until) {
      Seen one{ready.load(), std::nullopt, {}};
      one.error = chat(one.reply);
      after += one.after_ready;
      seen.push_back(std::move(one));
    }
  });
  t.platform.folder_answers.push_back(picked);
  auto out = test::call(t, "quarn_ai_add");
  ready = true;
  chatting.join();
  EXPECT_EQ(out.answer.text, R"({"ready":true,"vision":false})");

  // The first start, one from the old files during the copy, one from the new files.
  const auto starts = test::stand_in_starts(own);
  EXPECT_GE(starts.size(), 3u) << "no chat started the engine during the copy";
  int after = 0;
  for (const Seen& one : seen) {
    if (!one.after_ready) continue;
    ++after;
    EXPECT_EQ(one.error, std::nullopt);
    EXPECT_EQ(one.reply, "new pack");
  }
  EXPECT_EQ(after, 5);
  for (const auto& start : starts) {
    if (start.pid != starts.back().pid) {
      EXPECT_TRUE(test::wait_ended(start.pid)) << start.pid;
    }
  }
}

TEST_F(Import, TitleWithoutProductName) {
  t.context.config.product_name.reset();
  EXPECT_EQ(import_dialog_title(t.app), "Quarn \xC2\xB7 ai");
}

}  // namespace
}  // namespace quarn
