#include "lib/ui_thread_gtk.h"

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <glib.h>

#include "lib/ui_thread.h"

namespace qb {
namespace {

// The tasks on their way to the GTK thread. GLib's own hand-over (g_main_context_invoke) runs
// a task in the calling thread whenever no thread owns the main context, as after the loop has
// returned, so the queue is ours: other threads only ever append to it, and one idle source on
// the GTK thread's context takes the tasks out in order.
struct UiQueue {
  std::mutex mutex;
  std::deque<std::unique_ptr<UiTask>> waiting;
  // Tasks that will never run, kept for the GTK thread to destroy.
  std::vector<std::unique_ptr<UiTask>> dropped;
  // An idle source is attached and will take the next task.
  bool scheduled = false;
  bool ended = false;
};

// Never destroyed: a task left in it at exit may hold GTK objects, which must not be released
// from a static destructor after the toolkit has gone.
UiQueue& queue() {
  // Shared by every thread on purpose (its mutex guards it), and deliberately never freed.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static auto* const kQueue = new UiQueue();
  return *kQueue;
}

// Runs one task per dispatch, so a burst of tasks does not hold off input and drawing.
gboolean run_next(gpointer /*data*/) {
  auto& q = queue();
  std::unique_ptr<UiTask> task;
  bool more = false;
  {
    const std::lock_guard lock(q.mutex);
    if (q.ended || q.waiting.empty()) {
      q.scheduled = false;
      return G_SOURCE_REMOVE;
    }
    task = std::move(q.waiting.front());
    q.waiting.pop_front();
    more = !q.waiting.empty();
    q.scheduled = more;
  }
  try {
    task->run();
  } catch (...) {
    // An exception must not cross into GLib; the task's own promise reports the failure when
    // the task is destroyed unsettled.
  }
  task.reset();
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void drop(std::unique_ptr<UiTask>& task) noexcept {
  try {
    task->dropped();
  } catch (...) {
    // Nothing more can be reported for a task that will never run.
  }
}

} // namespace

void post_to_ui(std::unique_ptr<UiTask> task) {
  if (!task) {
    return;
  }
  auto& q = queue();
  // The GTK thread owns the default context while its loop runs; there the task runs at once.
  if (g_main_context_is_owner(nullptr) == TRUE) {
    bool ended = false;
    {
      const std::lock_guard lock(q.mutex);
      ended = q.ended;
    }
    if (ended) {
      drop(task);
      return;
    }
    try {
      task->run();
    } catch (...) {
      // As in run_next: the task's promise reports the failure.
    }
    return;
  }
  std::unique_lock lock(q.mutex);
  if (q.ended) {
    // Settled now, so whoever awaits the task hears of it at once; destroyed on the GTK thread.
    lock.unlock();
    drop(task);
    lock.lock();
    q.dropped.push_back(std::move(task));
    return;
  }
  q.waiting.push_back(std::move(task));
  if (!q.scheduled) {
    q.scheduled = true;
    // Attaching a source to a context wakes the thread that runs it.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_next, nullptr, nullptr);
  }
}

void end_ui_loop() {
  auto& q = queue();
  std::deque<std::unique_ptr<UiTask>> waiting;
  std::vector<std::unique_ptr<UiTask>> dropped;
  {
    const std::lock_guard lock(q.mutex);
    q.ended = true;
    waiting.swap(q.waiting);
    dropped.swap(q.dropped);
  }
  for (auto& task : waiting) {
    drop(task);
  }
  // Both lists are destroyed here, on the GTK thread, outside the lock: a task's destructor
  // may post again.
}

void end_ui_loop_at_shutdown(GApplication* application) {
  // Connected without data: the queue is the process's own and outlives every application.
  g_signal_connect(application, "shutdown",
                   G_CALLBACK(+[](GApplication* /*app*/, gpointer /*data*/) { end_ui_loop(); }), nullptr);
}

void restart_ui_loop() {
  auto& q = queue();
  const std::lock_guard lock(q.mutex);
  q.ended = false;
}

} // namespace qb
