#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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

// However many jobs a lane gets, only its width run at once, each holding a thread of the pool; the
// others wait without one, up to the lane's bound, and every job taken runs once. One more than the
// bound is refused unrun, and once the lane has room again a job is taken again.
TEST(Runtime, ALaneRunsAtMostItsWidthAtOnce) {
  auto rt = make_runtime(1, [](Job j) { j(); });
  constexpr int n = 40;
  Lane lane(3, n - 3);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, finished = 0;
  bool go = false;
  std::vector<int> ran;
  for (int i = 0; i <= n; ++i) {
    const bool taken = spawn_blocking_in(*rt, lane, [&, i] {
      std::unique_lock lk(m);
      ran.push_back(i);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lk, [&] { return go; });
      --running;
      ++finished;
      cv.notify_all();
    });
    EXPECT_EQ(taken, i < n) << "job " << i;
  }
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return running == 3; }));
  EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(200), [&] { return running > 3; }));
  EXPECT_EQ(blocking_thread_count(*rt), 3u);
  go = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return finished == n; }));
  EXPECT_EQ(most, 3);
  EXPECT_LE(blocking_thread_count(*rt), 3u);
  std::sort(ran.begin(), ran.end());
  ASSERT_EQ(ran.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  lk.unlock();
  std::promise<void> again;
  ASSERT_TRUE(spawn_blocking_in(*rt, lane, [&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A lane that lets nobody wait takes one job at a time and refuses the rest while it runs.
TEST(Runtime, ALaneWithoutWaitingRefusesWhileBusy) {
  auto rt = make_runtime(1, [](Job j) { j(); });
  Lane lane(1, 0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(spawn_blocking_in(*rt, lane, [&, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  bool ran = false;
  EXPECT_FALSE(spawn_blocking_in(*rt, lane, [&] { ran = true; }));
  release.set_value();
  std::promise<void> next;
  // The running job's thread gives the lane back once it has ended.
  for (int i = 0; i < 500 && !spawn_blocking_in(*rt, lane, [&] { next.set_value(); }); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(next.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(ran);
}

// A lane's waiting jobs run in the order they came. One at a time, so that the order they start in
// is the order they were taken in.
TEST(Runtime, ALaneRunsItsWaitingJobsInTheOrderTheyCame) {
  constexpr int n = 8;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> ran;
  Lane lane(1, n);
  auto rt = make_runtime(1, [](Job j) { j(); });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(spawn_blocking_in(*rt, lane, [released] { released.wait(); }));
  for (int i = 1; i <= n; ++i) {
    ASSERT_TRUE(spawn_blocking_in(*rt, lane, [&, i] {
      std::lock_guard lk(m);
      ran.push_back(i);
      cv.notify_all();
    }));
  }
  release.set_value();
  std::unique_lock lk(m);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return ran.size() == n; }));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A lane job's answer comes only once its place is free again, so whoever receives it may ask again
// at once and is never turned away by the job that answered.
TEST(Runtime, ALaneAnswersOnceItsPlaceIsFree) {
  auto rt = make_runtime(2, [](Job j) { j(); });
  Lane lane(1, 0);
  for (int i = 0; i < 300; ++i) {
    std::promise<bool> asked_again;
    std::promise<void> done;
    ASSERT_TRUE(blocking_then<int>(
        *rt, lane, [] { return 1; },
        [&](int) {
          asked_again.set_value(
              blocking_then<int>(*rt, lane, [] { return 2; }, [&](int) { done.set_value(); }));
        }));
    const bool again = asked_again.get_future().get();
    ASSERT_TRUE(again) << "turned away right after answer " << i;
    done.get_future().wait();
  }
}

}  // namespace
}  // namespace quarn
