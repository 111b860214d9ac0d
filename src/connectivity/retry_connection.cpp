#include "connectivity/retry_connection.h"

#include <string>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qb::connectivity {

asio::awaitable<Result<void, UserSentence>>
retry_connection(std::string caller_label, const updates::UpdaterState& updater, HandOverWindows& windows) {
  if (caller_label != "startup") {
    co_return refuse(kStartupWindowOnly);
  }
  // The wait ends at the first poll after the check stopped running, and never later than
  // the wait limit; no lock is held while waiting.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (updater.update_check_running()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      break;
    }
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
  }

  // The decision is taken once, from the state after the wait.
  if (updater.update_should_be_offered()) {
    if (!co_await windows.open_update_window()) {
      co_return refuse(kUpdateWindowFailed);
    }
  } else if (!co_await windows.open_main_window()) {
    co_return refuse(kMainWindowFailed);
  }
  if (!co_await windows.close_startup_window()) {
    co_return refuse(kStartupCloseFailed);
  }
  co_return Result<void, UserSentence>{};
}

} // namespace qb::connectivity
