#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "shell/runtime.hpp"

namespace quarn {
namespace {

// Blocking work must not be limited by the number of workers: many jobs that each wait for all
// the others can only finish when the pool grows past that number.
TEST(Runtime, BlockingPoolGrowsPastWorkers) {
  auto rt = make_runtime(2, [](Job j) { j(); });
  constexpr int n = 24;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, finished = 0;
  for (int i = 0; i < n; ++i) {
    spawn_blocking(*rt, [&] {
      std::unique_lock lk(m);
      ++arrived;
      cv.notify_all();
      cv.wait(lk, [&] { return arrived == n; });
      ++finished;
      cv.notify_all();
    });
  }
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return finished == n; }));
  EXPECT_EQ(worker_count(*rt), 2u);
  EXPECT_GE(blocking_thread_count(*rt), static_cast<std::size_t>(n));
}

TEST(Runtime, BlockingThenContinuesOnAWorker) {
  auto rt = make_runtime(1, [](Job j) { j(); });
  std::mutex m;
  std::condition_variable cv;
  std::thread::id work_thread, then_thread;
  int result = 0;
  bool done = false;
  blocking_then<int>(
      *rt, [&] { work_thread = std::this_thread::get_id(); return 42; },
      [&](int v) {
        std::lock_guard lk(m);
        then_thread = std::this_thread::get_id();
        result = v;
        done = true;
        cv.notify_all();
      });
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; }));
  EXPECT_EQ(result, 42);
  EXPECT_NE(work_thread, then_thread);
}

}  // namespace
}  // namespace quarn
