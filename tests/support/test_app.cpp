/*
 * Builds an app on the test platform and turns an asynchronous command into a plain function call.
 * Jobs meant for the main thread go into main_queue, and the thread waiting inside call() takes
 * them out and runs them, so it plays the main thread. New jobs and the answer use the same mutex
 * and condition variable, so one wait notices both.
 */
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "main/dispatch.hpp"
#include "main/records.hpp"
#include "update/service.hpp"

namespace quarn::test {

namespace fs = std::filesystem;

// The lambda holds its own reference to the queue, so a job can still be posted while TestApp is
// being destroyed. main_queue is declared before runtime and therefore already exists here.
TestApp::TestApp()
    : runtime(make_runtime(2, [q = main_queue](Job job) {
        {
          std::lock_guard lk(q->m);
          q->jobs.push_back(std::move(job));
        }
        q->cv.notify_all();
      })) {
  platform.base = dir.path;
  fs::create_directories(platform.documents());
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
  // The package and the installer go to a folder of this test's own, wherever the tests run.
  updater->temp_folder = dir.path / "tmp";
  fs::create_directories(updater->temp_folder);
  manage(app.records, updater);
}

Outcome call(TestApp& t, const std::string& command, Body body, Headers headers) {
  struct Shared {
    std::atomic<bool> done{false};
    Outcome out;
  };
  // Held by shared_ptr because a reply may arrive after the wait below has given up and call() has
  // returned.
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
      // Setting done under the queue's mutex keeps the wake-up from being lost between the
      // waiter's test of done and its wait.
      std::lock_guard lk(q->m);
      shared->done = true;
    }
    q->cv.notify_all();
  });
  shared->out.dispatched = dispatch_command(std::move(req));
  if (!shared->out.dispatched) return std::move(shared->out);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::unique_lock lk(q->m);
  while (!shared->done) {
    if (!q->jobs.empty()) {
      Job job = std::move(q->jobs.front());
      q->jobs.pop_front();
      // The job runs without the lock, since it may post another job or give the answer, and both
      // take this same non-recursive mutex.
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
  return std::move(shared->out);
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
