#include "connectivity/retry_connection.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/runtime.h"

namespace qb::connectivity {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FakeWindows final : public HandOverWindows {
public:
  asio::awaitable<Result<void>> open_update_window() override { co_return record("update", update_fails); }
  asio::awaitable<Result<void>> open_main_window() override { co_return record("main", main_fails); }
  asio::awaitable<Result<void>> close_startup_window() override {
    co_return record("close startup", close_fails);
  }

  Result<void> record(const char* what, bool fails) {
    calls.emplace_back(what);
    if (fails) {
      return fail(what);
    }
    return {};
  }
  std::vector<std::string> calls;
  bool update_fails = false;
  bool main_fails = false;
  bool close_fails = false;
};

updates::ReleaseRecord release(std::string version, bool forced) {
  updates::ReleaseRecord record;
  record.version = std::move(version);
  record.current_version = "0.2.0-beta.2";
  record.forced = forced;
  if (forced) {
    record.forced_reasons = {updates::ForcedReason::kBelowMinimumVersion};
  }
  return record;
}

class RetryConnection : public ::testing::Test {
protected:
  Result<void, UserSentence> run(std::string label = "startup") {
    return runtime.spawn_future(retry_connection(std::move(label), updater, windows)).get();
  }
  void set(auto change) {
    auto locked = updater.lock_state();
    ASSERT_TRUE(locked.has_value());
    change(**locked);
  }

  Runtime runtime;
  updates::UpdaterState updater;
  FakeWindows windows;
};

TEST_F(RetryConnection, refuses_every_window_but_startup_and_changes_nothing) {
  for (std::string label : {"main", "about", "update", "Startup", "startup "}) {
    const auto result = run(label);
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().text(), kStartupWindowOnly);
  }
  EXPECT_TRUE(windows.calls.empty());
}

TEST_F(RetryConnection, opens_the_workspace_at_once_when_no_check_runs) {
  const auto start = Clock::now();
  ASSERT_TRUE(run().has_value());
  EXPECT_LT(Clock::now() - start, kWaitLimit); // Did not sit out the wait meant for a running check.
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"main", "close startup"}));
}

TEST_F(RetryConnection, waits_for_a_check_that_ends_within_the_limit) {
  set([](updates::UpdaterFields& f) { f.busy = updates::Busy::kCheck; });
  std::thread checker([this] {
    std::this_thread::sleep_for(300ms);
    set([](updates::UpdaterFields& f) {
      f.busy = updates::Busy::kNone;
      f.status.update = release("1.4.0", false);
    });
  });
  const auto start = Clock::now();
  const auto result = run();
  const auto waited = Clock::now() - start;
  checker.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_GE(waited, 300ms);
  // The offered release shows the wait ended with the check, not at the limit.
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"update", "close startup"}));
}

TEST_F(RetryConnection, gives_up_waiting_after_the_limit_and_opens_the_workspace) {
  set([](updates::UpdaterFields& f) { f.busy = updates::Busy::kCheck; });
  const auto start = Clock::now();
  ASSERT_TRUE(run().has_value());
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, kWaitLimit);
  EXPECT_LT(waited, 10 * kWaitLimit); // Gave up rather than waiting on the check forever.
  EXPECT_EQ(windows.calls, (std::vector<std::string>{"main", "close startup"}));
}

TEST_F(RetryConnection, picks_the_next_window_from_the_update_state) {
  struct Case {
    const char* name;
    std::optional<updates::ReleaseRecord> update;
    std::optional<std::string> dismissed;
    std::string first_window;
  };
  const Case cases[] = {
      {"no release", std::nullopt, std::nullopt, "main"},
      {"new release", release("1.4.0", false), std::nullopt, "update"},
      {"release put off", release("1.4.0", false), "1.4.0", "main"},
      {"other release put off", release("1.4.0", false), "1.3.0", "update"},
      {"mandatory release put off", release("1.4.0", true), "1.4.0", "update"},
  };
  for (const auto& c : cases) {
    set([&c](updates::UpdaterFields& f) {
      f.status.update = c.update;
      f.dismissed_version = c.dismissed;
    });
    windows.calls.clear();
    ASSERT_TRUE(run().has_value()) << c.name;
    EXPECT_EQ(windows.calls, (std::vector<std::string>{c.first_window, "close startup"})) << c.name;
  }
}

TEST_F(RetryConnection, keeps_the_startup_window_when_the_next_one_fails) {
  struct Case {
    bool offer_update;
    bool update_fails, main_fails, close_fails;
    std::string_view sentence;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, true, false, false, kUpdateWindowFailed, {"update"}},
      {false, false, true, false, kMainWindowFailed, {"main"}},
      {false, false, false, true, kStartupCloseFailed, {"main", "close startup"}},
      {true, false, false, true, kStartupCloseFailed, {"update", "close startup"}},
  };
  for (const auto& c : cases) {
    set([&c](updates::UpdaterFields& f) {
      f.status.update = c.offer_update ? std::optional(release("2.0.0", false)) : std::nullopt;
    });
    windows = FakeWindows{};
    windows.update_fails = c.update_fails;
    windows.main_fails = c.main_fails;
    windows.close_fails = c.close_fails;
    const auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.sentence);
    EXPECT_EQ(windows.calls, c.calls);
  }
}

} // namespace
} // namespace qb::connectivity
