// Carrying work to the GTK main loop's thread.
#pragma once
#include <functional>
#include <future>
#include <memory>

namespace quarn::gtk {

// Remembers the calling thread as the main thread; called once by main before anything else.
void mark_main_thread();
bool on_main_thread();

// Queues the job on the default main context; it runs on a later turn of the loop, never inside
// the caller, whichever thread calls.
void post_to_main(std::function<void()> job);

// Runs the function on the main thread and waits for its result; runs it at once on the main thread.
template <class T>
T run_on_main(std::function<T()> fn) {
  if (on_main_thread()) return fn();
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  post_to_main([fn = std::move(fn), done] { done->set_value(fn()); });
  return result.get();
}

}  // namespace quarn::gtk
