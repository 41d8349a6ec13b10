// A test stand-in for the desktop: the test platform in a temporary folder, a runtime and a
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
#include "shell/request.hpp"
#include "shell/runtime.hpp"
#include "support/test_platform.hpp"

namespace quarn::test {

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
