#include "lib/ui_thread_win32.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <winsock2.h>
// After Winsock 2, which asio needs instead of the old Winsock that windows.h brings.
#include <windows.h>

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

// Pumps this thread's messages, as the program's loop does, until `done` holds.
template <typename Predicate> bool run_loop_until(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (done()) {
      return true;
    }
    (void)MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  }
  return false;
}

// Gives anything in this thread's message queue every chance to run.
void pump_messages() {
  for (int i = 0; i < 50; ++i) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(1);
  }
}

class UiThread : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(win32::bind_ui_thread()); }
  void TearDown() override {
    // Leaves the queue empty and open for the next test of this process.
    end_ui_loop();
    restart_ui_loop();
  }
  const std::thread::id ui_thread_ = std::this_thread::get_id();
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
    EXPECT_EQ(id, ui_thread_);
  }
  EXPECT_FALSE(trace.dropped);
}

// After the loop has ended nothing may run a task: neither the message window nor the thread
// that posts it.
TEST_F(UiThread, drops_tasks_posted_after_the_loop_ended_and_releases_them_on_its_thread) {
  ASSERT_TRUE(run_loop_until([] { return true; }));
  end_ui_loop();

  Trace trace;
  post_from_another_thread(trace);
  pump_messages();
  {
    const std::lock_guard lock(trace.mutex);
    EXPECT_TRUE(trace.ran_on.empty()) << "the task ran after the loop had ended";
    EXPECT_TRUE(trace.dropped);
    EXPECT_FALSE(trace.destroyed) << "a dropped task must not be destroyed on the posting thread";
  }

  end_ui_loop();
  const std::lock_guard lock(trace.mutex);
  EXPECT_TRUE(trace.destroyed);
  EXPECT_EQ(trace.destroyed_on, ui_thread_);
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
  pump_messages();
  const std::lock_guard lock(trace.mutex);
  EXPECT_TRUE(trace.ran_on.empty());
  EXPECT_TRUE(trace.dropped);
  EXPECT_TRUE(trace.destroyed);
  EXPECT_EQ(trace.destroyed_on, ui_thread_);
}

TEST_F(UiThread, a_runtime_task_awaiting_the_ended_loop_hears_that_the_window_closed) {
  ASSERT_TRUE(run_loop_until([] { return true; }));
  end_ui_loop();

  std::atomic<bool> ran{false};
  std::atomic<bool> ran_off_ui_thread{false};
  Runtime runtime;
  auto outcome = runtime.spawn_future(on_ui_thread<int>([&, ui = ui_thread_] {
    ran = true;
    ran_off_ui_thread = std::this_thread::get_id() != ui;
    return Result<int>(1);
  }));
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the awaiting task was left hanging";
  const auto result = outcome.get();
  EXPECT_FALSE(ran) << (ran_off_ui_thread ? "the function ran on a worker thread" : "the function ran");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason(), kUiLoopEnded);
  runtime.stop();
}

TEST_F(UiThread, runs_a_task_posted_on_its_own_thread_at_once_and_drops_it_there_after_the_end) {
  Trace trace;
  post_to_ui(std::make_unique<TracedTask>(trace, 7));
  {
    const std::lock_guard lock(trace.mutex);
    ASSERT_EQ(trace.order, (std::vector<int>{7}));
    EXPECT_TRUE(trace.destroyed);
  }
  end_ui_loop();
  Trace late;
  post_to_ui(std::make_unique<TracedTask>(late, 8));
  const std::lock_guard lock(late.mutex);
  EXPECT_TRUE(late.ran_on.empty());
  EXPECT_TRUE(late.dropped);
  EXPECT_TRUE(late.destroyed);
  EXPECT_EQ(late.destroyed_on, ui_thread_);
}

// A task that posts another from inside the loop keeps the order of those queued before it.
TEST_F(UiThread, keeps_order_when_tasks_arrive_while_the_loop_runs_tasks) {
  Trace trace;
  std::atomic<bool> go{false};
  std::thread worker([&] {
    while (!go) {
      std::this_thread::yield();
    }
    for (int i = 0; i < 200; ++i) {
      post_to_ui(std::make_unique<TracedTask>(trace, i));
    }
  });
  go = true;
  const bool all = run_loop_until([&] {
    const std::lock_guard lock(trace.mutex);
    return trace.order.size() == 200;
  });
  worker.join();
  ASSERT_TRUE(all);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(trace.order[static_cast<std::size_t>(i)], i);
  }
}

} // namespace
} // namespace qb
