/*
 * Exercises the coroutine runtime, its timers, the async mutex and the promise/future pair from
 * plain test threads. Coroutines defined beside the tests are spawned onto a Runtime; the test
 * thread then blocks on a std::future or polls a condition until the pool has done the work. Tasks
 * take references to locals of the test body, so a test must wait for its tasks before those
 * locals go away. Expected upper limits on elapsed time are far below the long sleeps, so waiting
 * out a one-hour timer cannot pass.
 */
#include "support/runtime.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/async_mutex.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait in these tests is bounded, so a hang shows up as a failure instead of a stuck run.
constexpr auto kGiveUp = 20s;

// Takes the future by value, so callers move theirs in and cannot wait on it twice. An exception
// stored by the task is rethrown by get() in the test thread, which EXPECT_THROW relies on.
template <typename T> T wait_ready(std::future<T> future) {
  if (future.wait_for(kGiveUp) != std::future_status::ready) {
    ADD_FAILURE() << "a task did not finish in time";
    std::abort(); // The task still refers to this test's locals; carrying on would be worse.
  }
  return future.get();
}

template <typename T> T run_on(Runtime& runtime, asio::awaitable<T> task) {
  return wait_ready(runtime.spawn_future(std::move(task)));
}

// Polls about once a millisecond. The deadline is looked at after a failed check, so the predicate
// runs at least once, and it must be able to read its state while workers change it.
template <typename Predicate> bool eventually(Predicate predicate) {
  const auto deadline = Clock::now() + kGiveUp;
  while (!predicate()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Posting to the current executor suspends the caller and queues its continuation, so work queued
// earlier can run before it resumes.
asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---- Runtime ---------------------------------------------------------------------------------

asio::awaitable<bool> in_worker(Runtime& runtime) {
  co_return runtime.running_in_worker();
}

TEST(Runtime, runs_tasks_and_callbacks_on_its_workers_not_on_the_caller) {
  Runtime runtime;
  EXPECT_FALSE(runtime.running_in_worker());
  EXPECT_TRUE(run_on(runtime, in_worker(runtime)));

  // A callback posted from a thread outside the pool, as the GTK main thread would.
  std::promise<bool> ran_in_worker;
  std::thread outsider([&] { runtime.post([&] { ran_in_worker.set_value(runtime.running_in_worker()); }); });
  // Joining proves that post() returned, not that the callback ran; the promise's future covers
  // that.
  outsider.join();
  EXPECT_TRUE(wait_ready(ran_in_worker.get_future()));
}

asio::awaitable<void> meet(std::atomic<int>& arrived) {
  // Blocks its worker on purpose until the other task arrives: only a pool with two threads
  // running two tasks at once gets both through.
  arrived.fetch_add(1);
  const auto deadline = Clock::now() + kGiveUp;
  while (arrived.load() < 2 && Clock::now() < deadline) {
    std::this_thread::yield();
  }
  // With no co_await in the body, this statement is what makes the function a coroutine.
  co_return;
}

TEST(Runtime, runs_spawned_tasks_in_parallel_on_the_pool) {
  Runtime runtime(2);
  std::atomic<int> arrived{0};
  auto first = runtime.spawn_future(meet(arrived));
  auto second = runtime.spawn_future(meet(arrived));
  wait_ready(std::move(first));
  wait_ready(std::move(second));
  EXPECT_EQ(arrived.load(), 2);
}

asio::awaitable<void> throw_logic_error() {
  co_await yield_once();
  throw std::logic_error("task failed");
}

asio::awaitable<int> forty_two() {
  co_return 42;
}

TEST(Runtime, an_exception_escaping_a_task_or_callback_ends_only_that_task) {
  Runtime runtime(1);
  runtime.spawn(throw_logic_error());
  runtime.post([] { throw std::runtime_error("callback failed"); });
  // Neither spawn() nor post() gives back anything to wait on here, so the failure count is polled
  // until it reaches 2, one for the task and one for the callback.
  EXPECT_TRUE(eventually([&] { return runtime.failed_tasks() == 2; }));

  // The single worker survived both and still runs tasks.
  EXPECT_EQ(run_on(runtime, forty_two()), 42);
  // A task with a future hands its exception to the waiter instead.
  EXPECT_THROW(run_on(runtime, throw_logic_error()), std::logic_error);
}

TEST(Runtime, destruction_abandons_pending_work_instead_of_waiting_for_it) {
  // The inner block makes the destructor run before the elapsed time is read. Waiting for either
  // one-hour sleep would exceed the 5s limit.
  const auto start = Clock::now();
  {
    Runtime runtime;
    runtime.spawn(sleep_for(1h));
    runtime.stop();
    runtime.stop();
    runtime.spawn(sleep_for(1h)); // After stop: never runs, must not crash.
  }
  EXPECT_LT(Clock::now() - start, 5s);
}

// ---- Timers ----------------------------------------------------------------------------------

asio::awaitable<Clock::duration> timed_sleep(Clock::duration d) {
  const auto start = Clock::now();
  co_await sleep_for(d);
  co_return Clock::now() - start;
}

TEST(Timers, sleep_for_suspends_for_at_least_the_duration) {
  Runtime runtime;
  EXPECT_GE(run_on(runtime, timed_sleep(50ms)), 50ms);
}

asio::awaitable<int> value_after(Clock::duration d, int value) {
  co_await sleep_for(d);
  co_return value;
}

struct TimedResult {
  Result<int> result;
  Clock::duration elapsed;
};

asio::awaitable<TimedResult> timed_with_timeout(asio::awaitable<int> operation, Clock::duration limit) {
  const auto start = Clock::now();
  auto result = co_await with_timeout(std::move(operation), limit);
  co_return TimedResult{std::move(result), Clock::now() - start};
}

TEST(Timers, with_timeout_returns_the_value_when_the_operation_ends_first) {
  Runtime runtime;
  const auto outcome = run_on(runtime, timed_with_timeout(value_after(10ms, 7), 10s));
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().reason();
  EXPECT_EQ(*outcome.result, 7);
  EXPECT_LT(outcome.elapsed, 5s); // The timer was cancelled, not waited out.
}

TEST(Timers, with_timeout_cancels_the_operation_when_the_deadline_passes) {
  Runtime runtime;
  const auto outcome = run_on(runtime, timed_with_timeout(value_after(1h, 7), 30ms));
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().reason(), kTimedOutReason);
  EXPECT_GE(outcome.elapsed, 30ms);
  EXPECT_LT(outcome.elapsed, 5s); // The operation was cancelled, not waited out.
}

// Yields first, so the exception is thrown after a suspension rather than during the operation's
// first step.
asio::awaitable<int> throw_before_deadline() {
  co_await yield_once();
  throw std::invalid_argument("bad input");
}

// Catches inside the coroutine to show that the exception comes out of the co_await itself.
// Another exception type would pass through and be rethrown in the test thread by run_on.
asio::awaitable<bool> deadline_rethrows() {
  try {
    (void)co_await with_timeout(throw_before_deadline(), 10s);
  } catch (const std::invalid_argument&) {
    co_return true;
  }
  co_return false;
}

TEST(Timers, with_timeout_rethrows_an_exception_of_the_operation_before_the_deadline) {
  Runtime runtime;
  EXPECT_TRUE(run_on(runtime, deadline_rethrows()));
}

asio::awaitable<std::array<bool, 2>> void_operations() {
  const auto quick = co_await with_timeout(sleep_for(1ms), 10s);
  const auto slow = co_await with_timeout(sleep_for(1h), 10ms);
  co_return std::array<bool, 2>{quick.has_value(), slow.has_value()};
}

TEST(Timers, with_timeout_works_for_operations_without_a_value) {
  Runtime runtime;
  const auto outcome = run_on(runtime, void_operations());
  EXPECT_TRUE(outcome[0]);
  EXPECT_FALSE(outcome[1]);
}

// ---- AsyncMutex ------------------------------------------------------------------------------

struct Counter {
  AsyncMutex mutex;
  long value = 0; // Deliberately not atomic: only the mutex protects it.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

// Splits the increment into a read and a write with a suspension between them, so a broken lock
// loses updates: two tasks that both read 5 would both write 6.
asio::awaitable<void> increment_many(Counter& counter, int times) {
  for (int i = 0; i < times; ++i) {
    auto guard = co_await counter.mutex.lock();
    if (counter.inside.fetch_add(1) != 0) {
      counter.overlapped = true;
    }
    const long before = counter.value;
    co_await yield_once(); // Give other tasks every chance to barge in while the lock is held.
    counter.value = before + 1;
    // Must come before the guard is destroyed at the end of the iteration; otherwise the next
    // holder could still see a nonzero count and report a false overlap.
    counter.inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, excludes_concurrent_holders_under_contention) {
  Runtime runtime(4);
  Counter counter;
  constexpr int kTasks = 64;
  constexpr int kTimes = 20;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(runtime.spawn_future(increment_many(counter, kTimes)));
  }
  for (auto& f : done) {
    wait_ready(std::move(f));
  }
  // 64 tasks times 20 rounds gives 1280; a lost update would leave a smaller number.
  EXPECT_EQ(counter.value, long{kTasks} * kTimes);
  EXPECT_FALSE(counter.overlapped.load());
  EXPECT_EQ(counter.mutex.waiting(), 0U);
  EXPECT_TRUE(counter.mutex.try_lock().has_value());
}

// The vector needs no lock of its own: it is appended to while the mutex is held and read after
// all the futures have completed.
asio::awaitable<void> record_turn(AsyncMutex& mutex, std::vector<int>& order, int who) {
  auto guard = co_await mutex.lock();
  order.push_back(who);
}

TEST(AsyncMutex, hands_the_lock_to_waiters_in_arrival_order) {
  Runtime runtime(2);
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(runtime.spawn_future(record_turn(mutex, order, i)));
    // Waits until task i is queued before spawning the next. With two workers, task 1 could
    // otherwise reach lock() before task 0 and the expected order would not be fixed.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i) + 1; }));
    // A free-standing attempt must not jump the queue either.
    EXPECT_FALSE(mutex.try_lock().has_value());
  }
  // Starts the chain: each task records its number, and the end of its guard lets the next waiter
  // in.
  held->unlock();
  for (auto& f : done) {
    wait_ready(std::move(f));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Signals `held` once the lock is taken, then suspends with the guard still alive, so the mutex
// stays locked until `release` is settled.
asio::awaitable<void> hold_until(AsyncMutex& mutex, std::promise<void>& held, Future<void> release) {
  auto guard = co_await mutex.lock();
  held.set_value();
  (void)co_await release.wait();
}

asio::awaitable<int> lock_and_return(AsyncMutex& mutex, int value) {
  auto guard = co_await mutex.lock();
  co_return value;
}

TEST(AsyncMutex, a_waiter_frees_its_thread_for_other_tasks) {
  Runtime runtime(1);
  AsyncMutex mutex;
  Promise<void> release;
  std::promise<void> held;
  auto holder = runtime.spawn_future(hold_until(mutex, held, release.get_future()));
  // The holder must own the mutex before the waiter is spawned, or the waiter could take it at
  // once and never queue.
  wait_ready(held.get_future());

  auto waiter = runtime.spawn_future(lock_and_return(mutex, 1));
  ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
  // The only worker is not stuck in the waiter: an unrelated task still runs.
  EXPECT_EQ(run_on(runtime, forty_two()), 42);
  // A zero wait only polls: the waiter cannot have finished, because `release` is still unsettled
  // and the holder keeps the lock.
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);

  EXPECT_TRUE(release.fulfil());
  wait_ready(std::move(holder));
  EXPECT_EQ(wait_ready(std::move(waiter)), 1);
}

// Checks the reason as well, so a failure other than the timeout yields false.
asio::awaitable<bool> lock_times_out(AsyncMutex& mutex) {
  auto attempt = co_await with_timeout(mutex.lock(), 30ms);
  co_return !attempt.has_value() && attempt.error().reason() == kTimedOutReason;
}

TEST(AsyncMutex, a_timed_out_waiter_leaves_the_queue) {
  Runtime runtime;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(run_on(runtime, lock_times_out(mutex)));
  EXPECT_EQ(mutex.waiting(), 0U);
  // Releasing must free the mutex, not hand it to the waiter that gave up.
  held->unlock();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// ---- Promise ---------------------------------------------------------------------------------

asio::awaitable<Result<int>> wait_for_value(Future<int> future) {
  co_return co_await future.wait();
}

TEST(Promise, is_fulfilled_from_another_thread_and_resumes_the_waiter_on_the_pool) {
  Runtime runtime;
  Promise<int> promise;
  auto waiting = runtime.spawn_future(wait_for_value(promise.get_future()));
  // Starts as true so that the final check passes only if the producer stored false.
  std::atomic<bool> second_fulfil{true};
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(promise.fulfil(5));
    // reject() is tried only when fulfil(6) returns false, so false here means that both late
    // attempts were refused.
    second_fulfil = promise.fulfil(6) || promise.reject(Error("late"));
  });
  const auto result = wait_ready(std::move(waiting));
  // The value 5 can reach the waiter before the producer has made its late attempts, so the join
  // must precede the read of `second_fulfil`.
  producer.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 5);
  EXPECT_FALSE(second_fulfil.load());
}

TEST(Promise, exactly_one_of_racing_producers_settles_it) {
  Runtime runtime;
  Promise<int> promise;
  auto waiting = runtime.spawn_future(wait_for_value(promise.get_future()));
  std::atomic<int> winners{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 4; ++i) {
    // Copies `i`, since the loop goes on changing it while the threads run. Any of 0 to 3 may win,
    // hence the range check on the result.
    producers.emplace_back([&, i] {
      if (promise.fulfil(i)) {
        winners.fetch_add(1);
      }
    });
  }
  for (auto& p : producers) {
    p.join();
  }
  const auto result = wait_ready(std::move(waiting));
  EXPECT_EQ(winners.load(), 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_GE(*result, 0);
  EXPECT_LT(*result, 4);
}

// Both waits use copies of one future. The first takes the 3, and the second completes with a
// failure instead of receiving it again.
TEST(Promise, a_value_settled_before_the_wait_is_handed_out_once) {
  Runtime runtime;
  Promise<int> promise;
  auto future = promise.get_future();
  EXPECT_TRUE(promise.fulfil(3));
  const auto first = run_on(runtime, wait_for_value(future));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 3);
  EXPECT_FALSE(run_on(runtime, wait_for_value(future)).has_value());
}

TEST(Promise, a_rejection_or_an_abandoned_promise_completes_the_waiter_with_a_failure) {
  Runtime runtime;
  Promise<int> rejected;
  EXPECT_TRUE(rejected.reject(Error("no answer")));
  const auto rejection = run_on(runtime, wait_for_value(rejected.get_future()));
  ASSERT_FALSE(rejection.has_value());
  EXPECT_EQ(rejection.error().reason(), "no answer");

  // Held by pointer so that the promise can be destroyed on another thread while its future lives
  // on in the task. The waiter may or may not have suspended by then; a failure is expected in
  // both cases.
  auto abandoned = std::make_unique<Promise<int>>();
  auto waiting = runtime.spawn_future(wait_for_value(abandoned->get_future()));
  std::thread([&] { abandoned.reset(); }).join();
  EXPECT_FALSE(wait_ready(std::move(waiting)).has_value());
}

// Flattens two layers of Result: the outer one tells whether the deadline passed, the inner one is
// what the promise delivered. A timeout's error is passed on unchanged.
asio::awaitable<Result<int>> wait_with_deadline(Future<int> future, Clock::duration limit) {
  auto outcome = co_await with_timeout(future.wait(), limit);
  if (!outcome) {
    co_return unexpected<Error>(outcome.error());
  }
  co_return *outcome;
}

TEST(Promise, a_timed_out_wait_leaves_the_value_for_a_later_wait) {
  Runtime runtime;
  Promise<int> promise;
  const auto timed_out = run_on(runtime, wait_with_deadline(promise.get_future(), 20ms));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().reason(), kTimedOutReason);

  EXPECT_TRUE(promise.fulfil(9));
  // A second future from the same promise sees the value 9, although the first wait gave up before
  // it was settled.
  const auto later = run_on(runtime, wait_with_deadline(promise.get_future(), 10s));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, 9);
}

} // namespace
} // namespace qb
