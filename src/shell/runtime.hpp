// The asynchronous runtime: a fixed set of workers, a blocking pool that grows on demand, and a way
// to post work to the main thread (set by whoever runs the main loop).
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quarn {

struct Runtime;
using Job = std::function<void()>;

inline constexpr std::size_t k_max_blocking_threads = 512;

// workers == 0: one per logical processor. post_main runs a job on the main thread.
std::unique_ptr<Runtime, void (*)(Runtime*)> make_runtime(std::size_t workers, std::function<void(Job)> post_main);

void spawn(Runtime& rt, Job job);           // on a worker
void spawn_blocking(Runtime& rt, Job job);  // on the blocking pool
void post_main(Runtime& rt, Job job);       // on the main thread

// A job that runs `work`, then hands its result to `then` on a worker.
template <class T>
Job work_then(Runtime& rt, std::function<T()> work, std::function<void(T)> then) {
  return [&rt, work = std::move(work), then = std::move(then)]() mutable {
    auto result = std::make_shared<T>(work());
    spawn(rt, [result, then = std::move(then)]() mutable { then(std::move(*result)); });
  };
}

// Runs `work` on the blocking pool, then hands its result to `then` on a worker.
template <class T>
void blocking_then(Runtime& rt, std::function<T()> work, std::function<void(T)> then) {
  spawn_blocking(rt, work_then(rt, std::move(work), std::move(then)));
}

// A job for a lane: its work, answering what should run on a worker once its place in the lane is
// free again (or nothing).
using LaneJob = std::function<Job()>;

// A lane of the blocking pool for work that the page can ask for any number of times: at most
// `width` of its jobs run at once, and at most `most_waiting` others wait in order, holding no
// thread, until a running one ends and its thread takes the next. It must outlive its jobs.
struct Lane {
  Lane(std::size_t w, std::size_t most_waiting) : width(w), max_waiting(most_waiting) {}
  const std::size_t width;
  const std::size_t max_waiting;
  std::mutex lock;
  std::size_t running = 0;
  std::deque<LaneJob> waiting;
};
// False when the lane is full: the job is dropped unrun, and the caller answers at once.
[[nodiscard]] bool spawn_blocking_in(Runtime& rt, Lane& lane, Job job);
[[nodiscard]] bool spawn_lane_job(Runtime& rt, Lane& lane, LaneJob job);

// blocking_then, in a lane; false (and nothing runs) when the lane is full. `then` runs once the
// job's place in the lane is free, so that whoever it answers may ask again at once and find room.
template <class T>
[[nodiscard]] bool blocking_then(Runtime& rt, Lane& lane, std::function<T()> work, std::function<void(T)> then) {
  return spawn_lane_job(rt, lane, [work = std::move(work), then = std::move(then)]() -> Job {
    auto result = std::make_shared<T>(work());
    return [result, then]() { then(std::move(*result)); };
  });
}

std::size_t worker_count(const Runtime& rt);
std::size_t blocking_thread_count(const Runtime& rt);  // alive now, busy or idle

}  // namespace quarn
