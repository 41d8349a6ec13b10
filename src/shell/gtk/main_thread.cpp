/*
 * Records one thread's id and hands jobs to GLib's default main context as idle sources.
 */
#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <thread>

namespace quarn::gtk {

static std::thread::id g_main_id;

void mark_main_thread() { g_main_id = std::this_thread::get_id(); }

bool on_main_thread() { return std::this_thread::get_id() == g_main_id; }

void post_to_main(std::function<void()> job) {
  // The job must outlive this call; the source's destroy notify frees it.
  auto* heap = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source keeps the job from running again and triggers that delete.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quarn::gtk
