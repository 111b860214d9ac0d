// An asynchronous mutex for tasks of the runtime: a task that finds it taken suspends and frees
// its worker thread, and waiters get the mutex in the order they asked for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>

#include "support/runtime.h"

namespace qb {

namespace detail {

class AsyncMutexState {
public:
  bool try_acquire();
  // Takes the mutex for the waiter at once when it is free, otherwise queues it. `slot` is the
  // waiter's cancellation slot; a cancelled waiter leaves the queue and completes with
  // operation_aborted.
  void enqueue(const std::shared_ptr<AsyncMutexState>& self, Completion<std::error_code> waiter,
               asio::cancellation_slot slot);
  // Hands the mutex to the first waiter, or frees it when nobody waits.
  void release();
  [[nodiscard]] std::size_t waiting();

private:
  struct Waiter {
    std::uint64_t id;
    Completion<std::error_code> completion;
  };

  void cancel(std::uint64_t id);

  std::mutex mutex_;
  bool locked_ = false;
  std::uint64_t last_id_ = 0;
  std::deque<Waiter> waiters_;
};

} // namespace detail

class AsyncMutex {
public:
  // Ownership of the locked mutex; destroying it (or `unlock`) releases the mutex.
  class [[nodiscard]] Guard {
  public:
    Guard() = default;
    ~Guard() { unlock(); }
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    void unlock() {
      if (auto state = std::move(state_)) {
        state->release();
      }
    }
    [[nodiscard]] bool owns_lock() const noexcept { return state_ != nullptr; }

  private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::AsyncMutexState> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::AsyncMutexState> state_;
  };

  AsyncMutex() : state_(std::make_shared<detail::AsyncMutexState>()) {}

  // Waits for the mutex in first-come order. Cancellation (for example by `with_timeout`) ends
  // the wait with asio's operation_aborted system_error and takes the waiter out of the queue.
  asio::awaitable<Guard> lock();

  // Takes the mutex only if it is free and nobody waits.
  std::optional<Guard> try_lock();

  // How many tasks are waiting; for tests and diagnostics.
  [[nodiscard]] std::size_t waiting() const { return state_->waiting(); }

private:
  std::shared_ptr<detail::AsyncMutexState> state_;
};

} // namespace qb
