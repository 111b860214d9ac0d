#include "support/async_mutex.h"

#include <algorithm>

#include <asio/error.hpp>

namespace qb {

namespace detail {

bool AsyncMutexState::try_acquire() {
  std::lock_guard lock(mutex_);
  // The mutex is handed straight from owner to first waiter, so it is only ever free with an
  // empty queue; taking a free mutex therefore never jumps the queue.
  if (locked_) {
    return false;
  }
  locked_ = true;
  return true;
}

void AsyncMutexState::enqueue(const std::shared_ptr<AsyncMutexState>& self,
                              Completion<std::error_code> waiter, asio::cancellation_slot slot) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      const std::uint64_t id = ++last_id_;
      // The slot handler may run after the waiter got the mutex (the cancellation came too late)
      // or after the mutex object is gone, so it holds the state and looks the waiter up by id.
      if (slot.is_connected()) {
        auto on_cancel = [self, id](asio::cancellation_type_t /*type*/) { self->cancel(id); };
        slot.emplace<decltype(on_cancel)>(std::move(on_cancel));
      }
      waiters_.push_back(Waiter{id, std::move(waiter)});
      return;
    }
    locked_ = true;
  }
  waiter.complete(std::error_code());
}

void AsyncMutexState::release() {
  Completion<std::error_code> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front().completion);
    waiters_.pop_front();
  }
  next.complete(std::error_code());
}

void AsyncMutexState::cancel(std::uint64_t id) {
  Completion<std::error_code> cancelled;
  {
    std::lock_guard lock(mutex_);
    const auto it =
        std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
    if (it == waiters_.end()) {
      return;
    }
    cancelled = std::move(it->completion);
    waiters_.erase(it);
  }
  cancelled.complete(asio::error::operation_aborted);
}

std::size_t AsyncMutexState::waiting() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

} // namespace detail

namespace {

// An ordinary function rather than a coroutine: see `detail::race_with_timer` for the GCC 12
// fault this avoids.
asio::awaitable<void> wait_for_turn(const std::shared_ptr<detail::AsyncMutexState>& state) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [state](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        state->enqueue(state, detail::Completion<std::error_code>(std::move(handler)), slot);
      },
      asio::use_awaitable);
}

} // namespace

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // Copied so the rest of the coroutine does not depend on the AsyncMutex object itself.
  auto state = state_;
  if (state->try_acquire()) {
    co_return Guard(state);
  }
  co_await wait_for_turn(state);
  co_return Guard(state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!state_->try_acquire()) {
    return std::nullopt;
  }
  return Guard(state_);
}

} // namespace qb
