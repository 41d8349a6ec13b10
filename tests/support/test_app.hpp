// A test stand-in for the desktop: temporary known folders, a recording opener, a runtime and a
// main-thread queue that the calling test thread runs while it waits for an answer.
#pragma once
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/context.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/request.hpp"
#include "shell/runtime.hpp"

namespace quarn::test {

struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

struct TestPlatform : Platform {
  std::filesystem::path base;  // known folders live below it
  bool has_documents = true;
  bool has_profile = true;
  bool has_local_data = true;
  std::vector<std::string> opened;  // what open_external was asked to open
  std::vector<std::filesystem::path> shown;
  std::optional<std::filesystem::path> known_folder(KnownFolder which) override;
  std::optional<std::string> open_external(const std::string& url_or_path) override;
  std::optional<std::string> show_item(const std::filesystem::path& file) override;

  // Scripted dialogs: each call records what was asked and takes the next scripted answer
  // (cancel / false when the script has run out).
  struct MessageAsked {
    std::string title, text;
    DialogKind kind;
    std::optional<DialogButtons> buttons;
  };
  std::mutex dialog_lock;
  std::deque<std::optional<std::filesystem::path>> save_answers, folder_answers;
  std::deque<bool> message_answers;
  std::vector<SaveDialog> save_asked;
  std::vector<std::string> folder_asked;
  std::vector<MessageAsked> message_asked;
  std::optional<std::filesystem::path> save_dialog(const SaveDialog& dialog) override;
  std::optional<std::filesystem::path> folder_dialog(const std::string& title) override;
  bool message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                      const std::optional<DialogButtons>& buttons) override;
};

struct MainQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
};

struct TestApp {
  TempDir dir;
  TestPlatform platform;
  std::shared_ptr<MainQueue> main_queue = std::make_shared<MainQueue>();
  Context context = build_context();
  App app;
  // Declared after app: its tasks are joined before the records they use go away.
  std::unique_ptr<Runtime, void (*)(Runtime*)> runtime;
  TestApp();
};

struct Outcome {
  Answer answer;
  bool dispatched = false;  // dispatch_command returned true
  bool answered_on_main = false;
};

// Dispatches a request and waits (running main-thread jobs) until it is answered.
Outcome call(TestApp& t, const std::string& command, Body body = {}, Headers headers = {});
Outcome call_json(TestApp& t, const std::string& command, const std::string& json_text, Headers headers = {});
Outcome call_raw(TestApp& t, const std::string& command, Bytes bytes, Headers headers = {});

}  // namespace quarn::test
