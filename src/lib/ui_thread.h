#pragma once

// Work that a runtime task needs done on the GTK thread (opening and closing windows): the
// task posts a function there and awaits its result without holding a worker thread. If the
// GTK loop ends before the function runs, the function is dropped and the task sees a failure.

#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "support/result.h"
#include "support/runtime.h"

namespace qb {

class UiTask {
public:
  UiTask() = default;
  UiTask(const UiTask&) = delete;
  UiTask& operator=(const UiTask&) = delete;
  virtual ~UiTask() = default;
  virtual void run() = 0;
};

// Runs the task on the GTK thread (at once when called there). Safe from any thread.
void post_to_ui(std::unique_ptr<UiTask> task);

template <typename F> void post_to_ui(F fn) {
  struct Task final : UiTask {
    explicit Task(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  post_to_ui(std::unique_ptr<UiTask>(std::make_unique<Task>(std::move(fn))));
}

// Runs `fn` (returning Result<T>) on the GTK thread and completes with its result.
template <typename T, typename F> asio::awaitable<Result<T>> on_ui_thread(F fn) {
  Promise<T> promise;
  auto future = promise.get_future();
  post_to_ui([promise = std::move(promise), fn = std::move(fn)]() mutable {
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
  });
  co_return co_await future.wait();
}

} // namespace qb
