#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "main/dispatch.hpp"
#include "main/records.hpp"
#include "update/service.hpp"

namespace quarn::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  path = fs::temp_directory_path() / ("quarn-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::optional<fs::path> TestPlatform::known_folder(KnownFolder which) {
  switch (which) {
    case KnownFolder::documents:
      if (!has_documents) return std::nullopt;
      return base / "Documents";
    case KnownFolder::profile:
      if (!has_profile) return std::nullopt;
      return base;
    case KnownFolder::downloads: return base / "Downloads";
    case KnownFolder::roaming_data: return base / ".local" / "share";
    case KnownFolder::local_data:
      if (!has_local_data) return std::nullopt;
      return base / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::string> TestPlatform::open_external(const std::string& url_or_path) {
  opened.push_back(url_or_path);
  return std::nullopt;
}

std::optional<std::string> TestPlatform::show_item(const fs::path& file) {
  shown.push_back(file);
  return std::nullopt;
}

namespace {
template <class T>
T next_answer(std::deque<T>& answers, T none) {
  if (answers.empty()) return none;
  T answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}
}  // namespace

std::optional<fs::path> TestPlatform::save_dialog(const SaveDialog& dialog) {
  std::lock_guard lk(dialog_lock);
  save_asked.push_back(dialog);
  return next_answer<std::optional<fs::path>>(save_answers, std::nullopt);
}

std::optional<fs::path> TestPlatform::folder_dialog(const std::string& title) {
  std::lock_guard lk(dialog_lock);
  folder_asked.push_back(title);
  return next_answer<std::optional<fs::path>>(folder_answers, std::nullopt);
}

bool TestPlatform::message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                                  const std::optional<DialogButtons>& buttons) {
  std::lock_guard lk(dialog_lock);
  message_asked.push_back({title, text, kind, buttons});
  return next_answer(message_answers, false);
}

TestApp::TestApp()
    : runtime(make_runtime(2, [q = main_queue](Job job) {
        {
          std::lock_guard lk(q->m);
          q->jobs.push_back(std::move(job));
        }
        q->cv.notify_all();
      })) {
  platform.base = dir.path;
  fs::create_directories(dir.path / "Documents");
  app.context = &context;
  app.platform = &platform;
  app.runtime = runtime.get();
  register_records(app.records, {});
  // No start-up update check and no installer start unless a test asks for them.
  auto updater = std::make_shared<UpdService>();
  updater->startup_wait = std::nullopt;
  updater->start = [](const fs::path&, const std::vector<std::string>&) -> std::optional<std::string> {
    return "installers are not started in tests";
  };
  updater->end_process = [] {};
  manage(app.records, updater);
}

Outcome call(TestApp& t, const std::string& command, Body body, Headers headers) {
  struct Shared {
    std::atomic<bool> done{false};
    Outcome out;
  };
  auto shared = std::make_shared<Shared>();
  auto main_id = std::this_thread::get_id();
  auto q = t.main_queue;
  Request req;
  req.command = command;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.app = &t.app;
  req.reply = make_reply([shared, q, main_id](Answer&& a) {
    shared->out.answer = std::move(a);
    shared->out.answered_on_main = std::this_thread::get_id() == main_id;
    {
      std::lock_guard lk(q->m);
      shared->done = true;
    }
    q->cv.notify_all();
  });
  shared->out.dispatched = dispatch_command(std::move(req));
  if (!shared->out.dispatched) return shared->out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::unique_lock lk(q->m);
  while (!shared->done) {
    if (!q->jobs.empty()) {
      Job job = std::move(q->jobs.front());
      q->jobs.pop_front();
      lk.unlock();
      job();
      lk.lock();
      continue;
    }
    if (q->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      ADD_FAILURE() << command << " was not answered in time";
      break;
    }
  }
  return shared->out;
}

Outcome call_json(TestApp& t, const std::string& command, const std::string& json_text, Headers headers) {
  Body b;
  b.json = Json::parse(json_text);
  return call(t, command, std::move(b), std::move(headers));
}

Outcome call_raw(TestApp& t, const std::string& command, Bytes bytes, Headers headers) {
  Body b;
  b.is_raw = true;
  b.raw = std::move(bytes);
  return call(t, command, std::move(b), std::move(headers));
}

}  // namespace quarn::test
