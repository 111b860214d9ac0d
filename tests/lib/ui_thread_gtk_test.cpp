#include "lib/ui_thread_gtk.h"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "lib/ui_thread.h"
#include "support/runtime.h"

namespace qb {
namespace {

// What became of one posted task, written from whichever thread touched it.
struct Trace {
  std::mutex mutex;
  std::vector<std::thread::id> ran_on;
  std::vector<int> order;
  bool dropped = false;
  std::thread::id destroyed_on;
  bool destroyed = false;
};

class TracedTask final : public UiTask {
public:
  TracedTask(Trace& trace, int index) : trace_(trace), index_(index) {}
  TracedTask(const TracedTask&) = delete;
  TracedTask& operator=(const TracedTask&) = delete;
  ~TracedTask() override {
    const std::lock_guard lock(trace_.mutex);
    trace_.destroyed = true;
    trace_.destroyed_on = std::this_thread::get_id();
  }
  void run() override {
    const std::lock_guard lock(trace_.mutex);
    trace_.ran_on.push_back(std::this_thread::get_id());
    trace_.order.push_back(index_);
  }
  void dropped() override {
    const std::lock_guard lock(trace_.mutex);
    trace_.dropped = true;
  }

private:
  Trace& trace_;
  int index_;
};

void post_from_another_thread(Trace& trace, int count = 1) {
  std::thread worker([&trace, count] {
    for (int i = 0; i < count; ++i) {
      post_to_ui(std::make_unique<TracedTask>(trace, i));
    }
  });
  worker.join();
}

// Runs the default context's loop on this thread, as the GTK thread does, until `done` holds.
template <typename Predicate> bool run_loop_until(Predicate done) {
  struct Spin {
    GMainLoop* loop;
    Predicate* done;
    std::chrono::steady_clock::time_point deadline;
    bool met = false;
  } spin{g_main_loop_new(nullptr, FALSE), &done, std::chrono::steady_clock::now() + std::chrono::seconds(10)};
  const guint check = g_timeout_add(
      1,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Spin*>(data);
        s->met = (*s->done)();
        if (s->met || std::chrono::steady_clock::now() > s->deadline) {
          g_main_loop_quit(s->loop);
        }
        return G_SOURCE_CONTINUE;
      },
      &spin);
  g_main_loop_run(spin.loop);
  g_source_remove(check);
  g_main_loop_unref(spin.loop);
  return spin.met;
}

// Gives anything attached to the default context every chance to run, without a loop.
void iterate_default_context() {
  for (int i = 0; i < 50; ++i) {
    while (g_main_context_iteration(nullptr, FALSE) == TRUE) {
    }
    g_usleep(1000);
  }
}

class UiThread : public ::testing::Test {
protected:
  void TearDown() override {
    // Leaves the queue empty and open for the next test of this process.
    end_ui_loop();
    restart_ui_loop();
  }
  const std::thread::id gtk_thread_ = std::this_thread::get_id();
};

TEST_F(UiThread, runs_tasks_from_other_threads_on_the_loops_thread_in_order) {
  Trace trace;
  post_from_another_thread(trace, 3);
  ASSERT_TRUE(run_loop_until([&] {
    const std::lock_guard lock(trace.mutex);
    return trace.order.size() == 3;
  }));
  EXPECT_EQ(trace.order, (std::vector<int>{0, 1, 2}));
  for (const auto& id : trace.ran_on) {
    EXPECT_EQ(id, gtk_thread_);
  }
  EXPECT_FALSE(trace.dropped);
}

// After the loop has returned no thread owns the main context, which is exactly when GLib's
// own hand-over would run a task in the thread that posts it.
TEST_F(UiThread, drops_tasks_posted_after_the_loop_ended_and_releases_them_on_its_thread) {
  ASSERT_TRUE(run_loop_until([] { return true; }));
  end_ui_loop();

  Trace trace;
  post_from_another_thread(trace);
  iterate_default_context();
  {
    const std::lock_guard lock(trace.mutex);
    EXPECT_TRUE(trace.ran_on.empty()) << "the task ran after the loop had ended";
    EXPECT_TRUE(trace.dropped);
    EXPECT_FALSE(trace.destroyed) << "a dropped task must not be destroyed on the posting thread";
  }

  end_ui_loop();
  const std::lock_guard lock(trace.mutex);
  EXPECT_TRUE(trace.destroyed);
  EXPECT_EQ(trace.destroyed_on, gtk_thread_);
  EXPECT_TRUE(trace.ran_on.empty());
}

TEST_F(UiThread, drops_tasks_still_queued_when_the_loop_ends) {
  Trace trace;
  post_from_another_thread(trace, 2);
  {
    const std::lock_guard lock(trace.mutex);
    ASSERT_TRUE(trace.ran_on.empty()) << "a task from another thread ran in that thread";
  }
  end_ui_loop();
  iterate_default_context();
  const std::lock_guard lock(trace.mutex);
  EXPECT_TRUE(trace.ran_on.empty());
  EXPECT_TRUE(trace.dropped);
  EXPECT_TRUE(trace.destroyed);
  EXPECT_EQ(trace.destroyed_on, gtk_thread_);
}

TEST_F(UiThread, a_runtime_task_awaiting_the_ended_loop_hears_that_the_window_closed) {
  ASSERT_TRUE(run_loop_until([] { return true; }));
  end_ui_loop();

  std::atomic<bool> ran{false};
  std::atomic<bool> ran_off_gtk_thread{false};
  Runtime runtime;
  auto outcome = runtime.spawn_future(on_ui_thread<int>([&, gtk = gtk_thread_] {
    ran = true;
    ran_off_gtk_thread = std::this_thread::get_id() != gtk;
    return Result<int>(1);
  }));
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the awaiting task was left hanging";
  const auto result = outcome.get();
  EXPECT_FALSE(ran) << (ran_off_gtk_thread ? "the function ran on a worker thread" : "the function ran");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason(), kUiLoopEnded);
  runtime.stop();
}

// The end of the program as it happens: the last window closes, the application's loop stops
// and emits "shutdown", and `g_application_run` then still dispatches what is attached to the
// main context before it returns. Whatever reaches the queue in that moment (the hand-over's
// workspace window, the updater's Update window) must not run.
class UiThreadAtShutdown : public UiThread {
protected:
  // What the application's "shutdown" handler saw and did, read once `g_application_run` is back.
  struct Moment {
    GtkApplication* app = nullptr;
    Runtime runtime;
    Trace from_worker;
    Trace from_gtk_thread;
    std::future<Result<void>> awaited;
    std::atomic<bool> window_built{false};
    bool shut_down = false;
    bool returned = false;
    // A plain GLib source attached during "shutdown" ran before `g_application_run` returned:
    // the last dispatch the fault needs did happen in this run.
    bool drained_after_shutdown = false;
  };

  static void on_activate(GtkApplication* app, gpointer /*data*/) {
    GtkWidget* window = gtk_application_window_new(app);
    gtk_widget_show(window);
    // The last window closes once the loop runs, which ends the application the usual way.
    g_idle_add(
        [](gpointer data) -> gboolean {
          gtk_widget_destroy(GTK_WIDGET(data));
          return G_SOURCE_REMOVE;
        },
        window);
  }

  static void on_shutdown(GApplication* /*app*/, gpointer data) {
    auto& moment = *static_cast<Moment*>(data);
    moment.shut_down = true;
    // A runtime task that awaits a window, as the hand-over's open_main_window does.
    moment.awaited = moment.runtime.spawn_future(on_ui_thread<void>([&moment]() -> Result<void> {
      gtk_widget_show(gtk_application_window_new(moment.app));
      moment.window_built = true;
      return {};
    }));
    // It must settle now, without the GTK thread: a task that only settles when the queue runs
    // would hold the program's exit. The bound only stops a faulty build from hanging here.
    (void)moment.awaited.wait_for(std::chrono::seconds(10));
    // A post from another thread that is certainly in the queue before the last dispatch.
    post_from_another_thread(moment.from_worker);
    // And one from the GTK thread itself, which would otherwise run at once.
    post_to_ui(std::make_unique<TracedTask>(moment.from_gtk_thread, 0));
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* m = static_cast<Moment*>(data);
          m->drained_after_shutdown = !m->returned;
          return G_SOURCE_REMOVE;
        },
        &moment);
  }
};

TEST_F(UiThreadAtShutdown, drops_what_is_posted_between_shutdown_and_the_return_of_the_run) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    GTEST_SKIP() << "no display (run under xvfb-run)";
  }
  Moment moment;
  moment.app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  end_ui_loop_at_shutdown(G_APPLICATION(moment.app));
  g_signal_connect(moment.app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(moment.app, "shutdown", G_CALLBACK(on_shutdown), &moment);

  std::string name = "ui-thread-test";
  std::array<char*, 2> argv{name.data(), nullptr};
  (void)g_application_run(G_APPLICATION(moment.app), 1, argv.data());
  moment.returned = true;

  ASSERT_TRUE(moment.shut_down);
  EXPECT_TRUE(moment.drained_after_shutdown) << "the run returned without dispatching after shutdown";

  EXPECT_FALSE(moment.window_built) << "a window was built after the application shut down";
  EXPECT_EQ(gtk_application_get_windows(moment.app), nullptr);
  for (Trace* trace : {&moment.from_worker, &moment.from_gtk_thread}) {
    const std::lock_guard lock(trace->mutex);
    EXPECT_TRUE(trace->ran_on.empty()) << "a task ran after the application shut down";
    EXPECT_TRUE(trace->dropped);
  }
  ASSERT_EQ(moment.awaited.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the task awaiting a window was still waiting when the application shut down";
  const auto result = moment.awaited.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason(), kUiLoopEnded);

  moment.runtime.stop();
  end_ui_loop();
  {
    const std::lock_guard lock(moment.from_worker.mutex);
    EXPECT_TRUE(moment.from_worker.destroyed);
    EXPECT_EQ(moment.from_worker.destroyed_on, gtk_thread_);
  }
  g_object_unref(moment.app);
}

} // namespace
} // namespace qb
