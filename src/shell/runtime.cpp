#include "shell/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn {

struct Runtime {
  std::function<void(Job)> main_poster;

  // Workers: a fixed set sharing one queue.
  std::mutex wm;
  std::condition_variable wcv;
  std::deque<Job> wq;
  std::vector<std::thread> workers;
  bool stopping = false;

  // Blocking pool: threads are made when no idle one is free, up to the cap, and leave after a
  // while without work. They are detached; `alive` lets shutdown wait for them.
  std::mutex bm;
  std::condition_variable bcv;       // work or stop for idle threads
  std::condition_variable bdone;     // a thread left
  std::deque<Job> bq;
  std::size_t alive = 0;
  std::size_t idle = 0;
};

static void worker_loop(Runtime* rt) {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(rt->wm);
      rt->wcv.wait(lk, [rt] { return rt->stopping || !rt->wq.empty(); });
      if (rt->wq.empty()) return;
      job = std::move(rt->wq.front());
      rt->wq.pop_front();
    }
    job();
  }
}

static void blocking_loop(Runtime* rt) {
  using namespace std::chrono_literals;
  std::unique_lock lk(rt->bm);
  for (;;) {
    if (!rt->bq.empty()) {
      Job job = std::move(rt->bq.front());
      rt->bq.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
      continue;
    }
    if (rt->stopping) break;
    ++rt->idle;
    bool woke = rt->bcv.wait_for(lk, 10s, [rt] { return rt->stopping || !rt->bq.empty(); });
    --rt->idle;
    if (!woke) break;
  }
  --rt->alive;
  rt->bdone.notify_all();
}

static void destroy_runtime(Runtime* rt) {
  {
    std::scoped_lock lk(rt->wm, rt->bm);
    rt->stopping = true;
  }
  rt->wcv.notify_all();
  rt->bcv.notify_all();
  for (auto& t : rt->workers) t.join();
  {
    std::unique_lock lk(rt->bm);
    rt->bdone.wait(lk, [rt] { return rt->alive == 0; });
  }
  delete rt;
}

std::unique_ptr<Runtime, void (*)(Runtime*)> make_runtime(std::size_t workers, std::function<void(Job)> post_main) {
  auto* rt = new Runtime;
  rt->main_poster = std::move(post_main);
  if (workers == 0) workers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < workers; ++i) rt->workers.emplace_back(worker_loop, rt);
  return {rt, destroy_runtime};
}

void spawn(Runtime& rt, Job job) {
  {
    std::lock_guard lk(rt.wm);
    rt.wq.push_back(std::move(job));
  }
  rt.wcv.notify_one();
}

void spawn_blocking(Runtime& rt, Job job) {
  std::unique_lock lk(rt.bm);
  rt.bq.push_back(std::move(job));
  // Jobs waiting beyond the idle threads each get a new thread while the cap allows.
  if (rt.bq.size() > rt.idle && rt.alive < k_max_blocking_threads) {
    ++rt.alive;
    std::thread(blocking_loop, &rt).detach();
  }
  lk.unlock();
  rt.bcv.notify_one();
}

// Runs the job, then the lane's waiting ones in turn, on this blocking thread. What each hands on
// goes to a worker once the job's place has passed to the next or back to the lane.
static void run_lane(Runtime& rt, Lane& lane, LaneJob job) {
  for (;;) {
    Job after = job();
    job = nullptr;  // what it held goes before the next one starts
    {
      std::lock_guard lk(lane.lock);
      if (lane.waiting.empty()) {
        --lane.running;
      } else {
        job = std::move(lane.waiting.front());
        lane.waiting.pop_front();
      }
    }
    if (after) spawn(rt, std::move(after));
    if (!job) return;
  }
}

bool spawn_lane_job(Runtime& rt, Lane& lane, LaneJob job) {
  {
    std::lock_guard lk(lane.lock);
    if (lane.running >= lane.width) {
      if (lane.waiting.size() >= lane.max_waiting) return false;
      lane.waiting.push_back(std::move(job));
      return true;
    }
    ++lane.running;
  }
  spawn_blocking(rt, [&rt, &lane, job = std::move(job)]() mutable { run_lane(rt, lane, std::move(job)); });
  return true;
}

bool spawn_blocking_in(Runtime& rt, Lane& lane, Job job) {
  return spawn_lane_job(rt, lane, [job = std::move(job)]() -> Job {
    job();
    return nullptr;
  });
}

void post_main(Runtime& rt, Job job) { rt.main_poster(std::move(job)); }

std::size_t worker_count(const Runtime& rt) { return rt.workers.size(); }

std::size_t blocking_thread_count(const Runtime& rt) {
  std::lock_guard lk(const_cast<Runtime&>(rt).bm);
  return rt.alive;
}

}  // namespace quarn
