// The program's one asynchronous runtime: a small pool of worker threads around one asio
// io_context, plus timers, deadlines and promises that a thread outside the pool can fulfil.
// Every asynchronous task of the program runs here; nothing else starts an event loop or a pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "support/result.h"

namespace qb {

inline constexpr std::size_t kDefaultWorkerThreads = 2;

// The internal reason of a `with_timeout` whose deadline passed first.
inline constexpr std::string_view kTimedOutReason = "the operation timed out";

// The worker pool. Each spawned task gets its own strand, so a task and the operations it starts
// (including the two branches of `with_timeout`) never run on two threads at once, while different
// tasks run in parallel. Stopping abandons queued work: pending coroutines are destroyed, not run.
class Runtime {
public:
  explicit Runtime(std::size_t worker_threads = kDefaultWorkerThreads);
  ~Runtime();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::any_io_executor executor() noexcept { return context_.get_executor(); }

  // A fresh strand, for code that starts asio operations outside a spawned task.
  [[nodiscard]] asio::any_io_executor make_strand() { return asio::make_strand(context_); }

  // Starts a task and forgets it. An exception escaping the task ends that task only; it is
  // counted in `failed_tasks` and otherwise dropped, because nothing is left to report it to.
  // Safe to call from any thread.
  void spawn(asio::awaitable<void> task);

  // Starts a task whose result (or exception) arrives in a std::future. Meant for tests and for
  // start-up code on a thread outside the pool; waiting on the future from a worker thread can
  // deadlock the pool.
  template <typename T> std::future<T> spawn_future(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future);
  }

  // Runs a plain callback on a worker thread. Safe to call from any thread (for example the GTK
  // main thread). An exception escaping the callback is counted and dropped like a task's.
  template <typename Callback> void post(Callback&& callback) {
    asio::post(context_, [this, fn = std::forward<Callback>(callback)]() mutable {
      try {
        fn();
      } catch (...) {
        failed_tasks_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  // Stops the loop and joins the workers. Called from a worker thread it only asks for the stop;
  // the destructor then joins. Idempotent.
  void stop();

  [[nodiscard]] bool running_in_worker() const noexcept {
    return context_.get_executor().running_in_this_thread();
  }

  // How many tasks and callbacks ended with an exception so far.
  [[nodiscard]] std::size_t failed_tasks() const noexcept {
    return failed_tasks_.load(std::memory_order_relaxed);
  }

private:
  void run_worker();
  void join_workers();

  mutable asio::io_context context_; // Mutable only so const members can ask for its executor.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<std::size_t> failed_tasks_{0};
  std::mutex stop_mutex_;
  std::mutex join_mutex_;
  std::vector<std::thread> workers_;
};

// Suspends the calling task for the given time. Cancellation (for example by `with_timeout`)
// ends the wait early with asio's operation_aborted system_error.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

// A completion handler with its type erased, so waiters of different coroutines can sit in one
// queue. Completing never runs the waiter inline: the handler is posted to its own executor, so a
// thread outside the pool that fulfils a promise never runs pool code, and no lock of ours is
// held while the waiter resumes.
template <typename... Args> class Completion {
public:
  Completion() = default;

  // Never chosen for another Completion, so copying and moving keep their usual meaning.
  template <typename Handler, typename = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, Completion>>>
  explicit Completion(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Completes the operation; the handler is consumed, so this happens at most once.
  void complete(Args... args) {
    auto impl = std::move(impl_);
    impl->complete(std::move(args)...);
  }

private:
  struct Base {
    Base() = default;
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base() = default;
    virtual void complete(Args... args) = 0;
  };

  template <typename Handler> struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}

    void complete(Args... args) override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [h = std::move(handler), ... values = std::move(args)]() mutable {
        std::move(h)(std::move(values)...);
      });
    }

    Handler handler;
  };

  std::unique_ptr<Base> impl_;
};

// Shared state of one Promise: settled at most once, awaited by at most one waiter at a time.
template <typename T> class PromiseState {
public:
  bool settle(Result<T> result) {
    Completion<std::error_code, Result<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (settled_) {
        return false;
      }
      settled_ = true;
      if (!waiter_) {
        result_.emplace(std::move(result));
        return true;
      }
      waiter = std::move(waiter_);
    }
    waiter.complete(std::error_code(), std::move(result));
    return true;
  }

  template <typename Handler> void start_wait(const std::shared_ptr<PromiseState>& self, Handler handler) {
    std::unique_lock lock(mutex_);
    if (result_) {
      Result<T> ready = std::move(*result_);
      result_.reset();
      taken_ = true;
      lock.unlock();
      Completion<std::error_code, Result<T>>(std::move(handler))
          .complete(std::error_code(), std::move(ready));
      return;
    }
    if (taken_ || waiter_) {
      lock.unlock();
      Completion<std::error_code, Result<T>>(std::move(handler))
          .complete(std::error_code(), fail(taken_ ? "the promised value was already taken"
                                                   : "the promise already has a waiter"));
      return;
    }
    // The slot belongs to the waiting coroutine and is only touched on its strand: here, and when
    // the cancellation is emitted. The handler in it may outlive the wait, so it holds the state
    // and the number of this wait, and ignores a cancellation that arrives after completion.
    const std::uint64_t id = ++last_wait_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.template emplace<CancelWait>(self, id);
    }
    waiter_ = Completion<std::error_code, Result<T>>(std::move(handler));
  }

private:
  struct CancelWait {
    CancelWait(std::shared_ptr<PromiseState> s, std::uint64_t i) : state(std::move(s)), id(i) {}
    void operator()(asio::cancellation_type_t /*type*/) const { state->cancel_wait(id); }
    std::shared_ptr<PromiseState> state;
    std::uint64_t id;
  };

  void cancel_wait(std::uint64_t id) {
    Completion<std::error_code, Result<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_ || id != last_wait_) {
        return;
      }
      waiter = std::move(waiter_);
    }
    // Like every asio operation, a cancelled wait ends with operation_aborted; the result
    // passed alongside is never seen.
    waiter.complete(asio::error::operation_aborted, fail("the wait was cancelled"));
  }

  std::mutex mutex_;
  bool settled_ = false;
  bool taken_ = false;
  std::optional<Result<T>> result_;
  Completion<std::error_code, Result<T>> waiter_;
  std::uint64_t last_wait_ = 0;
};

// GCC 12 destroys twice a temporary passed to an asio initiating function inside a co_await
// expression when the completion token is use_awaitable. Every such initiation is therefore
// made in an ordinary function like this one, and the coroutine awaits the returned awaitable.
template <typename Operation>
auto race_with_timer(const asio::any_io_executor& executor, Operation operation, asio::steady_timer& timer) {
  return asio::experimental::make_parallel_group(
             asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
             timer.async_wait(asio::experimental::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

template <typename T> using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs an operation and boxes its value, so the parallel group of `with_timeout` can hold a
// result for any T (including void and types without a default constructor). The box is a
// unique_ptr rather than a std::optional because GCC 12 at -O2 reports a false
// maybe-uninitialized warning for an optional moved through asio's parallel group.
template <typename T> asio::awaitable<std::unique_ptr<Stored<T>>> run_boxed(asio::awaitable<T> operation) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(operation);
    co_return std::make_unique<std::monostate>();
  } else {
    co_return std::make_unique<T>(co_await std::move(operation));
  }
}

} // namespace detail

template <typename T> class Future;

// The producing side of a one-shot result that a task of the runtime can await. Settling (fulfil
// or reject) is safe from any thread and happens at most once: the first call wins and returns
// true. A promise destroyed unsettled rejects itself, so its waiter always completes.
template <typename T> class Promise {
public:
  Promise() : state_(std::make_shared<detail::PromiseState<T>>()) {}
  ~Promise() { abandon(); }

  Promise(Promise&& other) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  [[nodiscard]] Future<T> get_future() const { return Future<T>(state_); }

  template <typename U = T>
  requires(!std::is_void_v<U>) bool fulfil(U value) {
    return state_ && state_->settle(Result<T>(tl::in_place, std::move(value)));
  }

  bool fulfil() requires std::is_void_v<T> { return state_ && state_->settle(Result<void>()); }

  bool reject(Error error) { return state_ && state_->settle(unexpected<Error>(std::move(error))); }

private:
  void abandon() {
    if (state_) {
      state_->settle(fail("the promise was abandoned before it was settled"));
    }
  }

  std::shared_ptr<detail::PromiseState<T>> state_;
};

// The awaiting side. `wait` completes with the value or with the rejection; the value is handed
// out once. A cancelled wait (for example by `with_timeout`) ends with asio's operation_aborted
// system_error, and a value that arrives later stays for the next wait.
template <typename T> class Future {
public:
  [[nodiscard]] asio::awaitable<Result<T>> wait() const {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code, Result<T>)>(
        [state = state_](auto handler) { state->start_wait(state, std::move(handler)); },
        asio::use_awaitable);
  }

private:
  friend class Promise<T>;
  explicit Future(std::shared_ptr<detail::PromiseState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::PromiseState<T>> state_;
};

// Runs an operation with a deadline. The operation and a timer run side by side; whichever ends
// first cancels the other, and the result is returned only after both have ended, so the
// operation never outlives this call and completes exactly once. If the operation produced its
// value even though the deadline passed (the cancellation came too late), the value is returned,
// so an effect that happened (a lock taken, a message sent) is never reported as a timeout. An
// exception of the operation before the deadline is rethrown.
template <typename T>
asio::awaitable<Result<T>> with_timeout(asio::awaitable<T> operation,
                                        std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto [order, failure, value, timer_error] =
      co_await detail::race_with_timer(executor, detail::run_boxed(std::move(operation)), timer);
  (void)timer_error;
  if (value) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<void>();
    } else {
      co_return Result<T>(tl::in_place, std::move(*value));
    }
  }
  if (order[0] == 1 || !failure) {
    co_return fail(std::string(kTimedOutReason));
  }
  std::rethrow_exception(failure);
}

} // namespace qb
