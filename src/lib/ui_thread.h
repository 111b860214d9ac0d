#pragma once

// Work that a runtime task needs done on the GTK thread (opening and closing windows): the
// task posts a function there and awaits its result without holding a worker thread. Once the
// GTK loop has ended, a posted function is never run: it is dropped, and a task awaiting it
// sees the failure kUiLoopEnded.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "support/result.h"
#include "support/runtime.h"

namespace qb {

// Why a function posted to the GTK thread did not run: the loop ended (the last window closed)
// before it got there.
inline constexpr std::string_view kUiLoopEnded = "window closed";

class UiTask {
public:
  UiTask() = default;
  UiTask(const UiTask&) = delete;
  UiTask& operator=(const UiTask&) = delete;
  virtual ~UiTask() = default;
  virtual void run() = 0;
  // Called instead of `run`, in the posting thread, when the task will never run. The task
  // itself is destroyed later on the GTK thread, since it may hold GTK or WebKit objects.
  virtual void dropped() {}
};

// Runs the task on the GTK thread: at once when called there while its loop runs, otherwise
// queued for the loop; a task posted from another thread never runs in that thread. After
// `end_ui_loop` the task is dropped. Safe from any thread.
void post_to_ui(std::unique_ptr<UiTask> task);

// On the GTK thread, once its loop has ended: the tasks still queued are dropped and
// destroyed, and so is every task dropped since the previous call. From the first call on, a
// posted task never runs; one posted from another thread is kept, unrun, for the next call to
// destroy here. The program calls it when the application shuts down (its loop has stopped,
// but the main context is still dispatched once more), again when the loop returns, and once
// more when no other thread is left that could post.
void end_ui_loop();

// Undoes `end_ui_loop` for a process that runs the GTK loop again (the tests do).
void restart_ui_loop();

template <typename F>
requires std::is_invocable_v<F&>
void post_to_ui(F fn) {
  struct Task final : UiTask {
    explicit Task(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  post_to_ui(std::unique_ptr<UiTask>(std::make_unique<Task>(std::move(fn))));
}

// Runs `fn` (returning Result<T>) on the GTK thread and completes with its result, or with the
// failure kUiLoopEnded when the loop ended before `fn` could run.
template <typename T, typename F> asio::awaitable<Result<T>> on_ui_thread(F fn) {
  struct Task final : UiTask {
    Task(Promise<T> p, F f) : promise(std::move(p)), fn(std::move(f)) {}
    void run() override {
      Result<T> result = fn();
      if (result) {
        if constexpr (std::is_void_v<T>) {
          promise.fulfil();
        } else {
          promise.fulfil(std::move(*result));
        }
      } else {
        promise.reject(result.error());
      }
    }
    void dropped() override { promise.reject(Error(std::string(kUiLoopEnded))); }
    Promise<T> promise;
    F fn;
  };
  Promise<T> promise;
  auto future = promise.get_future();
  post_to_ui(std::unique_ptr<UiTask>(std::make_unique<Task>(std::move(promise), std::move(fn))));
  co_return co_await future.wait();
}

} // namespace qb
