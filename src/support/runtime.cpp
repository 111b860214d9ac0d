#include "support/runtime.h"

#include <algorithm>

namespace qb {

Runtime::Runtime(std::size_t worker_threads)
    : context_(static_cast<int>(std::max<std::size_t>(worker_threads, 1))),
      work_(asio::make_work_guard(context_)) {
  const std::size_t count = std::max<std::size_t>(worker_threads, 1);
  workers_.reserve(count);
  try {
    for (std::size_t i = 0; i < count; ++i) {
      workers_.emplace_back([this] { run_worker(); });
    }
  } catch (...) {
    // A thread that could not be started leaves the others joinable; stop them before the
    // failure reaches start-up, which reports it and ends the program.
    stop();
    throw;
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(context_), std::move(task), [this](const std::exception_ptr& failure) {
    if (failure) {
      failed_tasks_.fetch_add(1, std::memory_order_relaxed);
    }
  });
}

void Runtime::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    work_.reset();
    context_.stop();
  }
  if (!running_in_worker()) {
    join_workers();
  }
}

void Runtime::join_workers() {
  std::lock_guard lock(join_mutex_);
  for (auto& worker : workers_) {
    if (worker.joinable()) {
      worker.join();
    }
  }
  workers_.clear();
}

void Runtime::run_worker() {
  for (;;) {
    try {
      context_.run();
      return;
    } catch (...) {
      // Only a handler posted straight to the executor can get here (tasks and callbacks catch
      // their own exceptions). The worker keeps serving the loop instead of ending the program.
      failed_tasks_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

} // namespace qb
