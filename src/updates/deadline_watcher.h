#pragma once

// The mandatory-deadline watcher: a background task that notices when the offered release's
// signed deadline passes and has it recorded (commit_deadline), once per second for the life
// of the process. It measures the remaining time on the monotonic clock as well, so setting
// the wall clock back after the release was first seen cannot delay the deadline.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "updates/high_water.h"
#include "updates/rfc3339.h"

namespace qb::updates {

// One pass of the watcher, kept apart from the loop so tests can drive it with their clocks.
class DeadlineWatcher {
public:
  explicit DeadlineWatcher(HighWaterContext context) : context_(std::move(context)) {}

  // Looks at the pending release and commits its deadline when it is reached. True when it
  // called commit_deadline this time.
  bool tick();

private:
  struct Entry {
    std::string version;
    std::string payload_sha256;
    ReleaseInstant deadline;
    // When the deadline falls due on the monotonic clock; none when that instant cannot be
    // represented (a deadline centuries away).
    std::optional<std::chrono::steady_clock::time_point> target;
    // The Update window was presented for this entry already; retries of a failing write
    // stay quiet until the entry changes.
    bool presented = false;
    // The high-water file speaks for another release: writing cannot succeed for this entry,
    // so the watcher leaves it alone until the pending entry changes.
    bool other_release = false;
  };

  HighWaterContext context_;
  std::optional<Entry> remembered_;
};

// The task the shell starts once at start-up, after the restore. It never returns; stopping
// the runtime ends it. The period is one second; tests may shorten it.
asio::awaitable<void>
run_deadline_watcher(HighWaterContext context,
                     std::chrono::steady_clock::duration period = std::chrono::seconds(1));

} // namespace qb::updates
