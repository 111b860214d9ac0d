#include "updates/deadline_watcher.h"

#include <utility>

#include "support/runtime.h"

namespace qb::updates {
namespace {

using std::chrono::milliseconds;

// Where the deadline falls on the monotonic clock, measured from the first sighting. None
// when the remaining time does not fit before the end of the monotonic clock's range.
std::optional<std::chrono::steady_clock::time_point>
monotonic_target(UtcMillis deadline, UtcMillis wall, std::chrono::steady_clock::time_point mono) {
  if (wall >= deadline) {
    return mono;
  }
  const milliseconds remaining = deadline - wall;
  const auto headroom =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::time_point::max() - mono);
  if (remaining > headroom) {
    return std::nullopt;
  }
  return mono + std::chrono::duration_cast<std::chrono::steady_clock::duration>(remaining);
}

} // namespace

bool DeadlineWatcher::tick() {
  std::optional<Entry> current;
  {
    auto locked = context_.state->lock_state();
    if (!locked) {
      // Nothing can be learnt this time; the remembered entry stays for the next round.
      return false;
    }
    const auto& pending = (*locked)->pending_high_water;
    if (pending && !pending->deadline_committed && pending->deadline) {
      current =
          Entry{pending->version.to_string(), pending->payload_sha256, *pending->deadline, std::nullopt};
    }
  }
  // The wall clock in whole milliseconds, the unit of signed deadlines. Comparing in that unit
  // is exact (a deadline is a whole number of milliseconds) and cannot overflow for any year
  // a timestamp can name, which nanoseconds could.
  const auto wall = std::chrono::floor<milliseconds>(context_.clock->wall_now());
  const auto mono = context_.clock->monotonic_now();
  if (!current) {
    remembered_.reset();
    return false;
  }
  if (!remembered_ || remembered_->version != current->version ||
      remembered_->payload_sha256 != current->payload_sha256 || remembered_->deadline != current->deadline) {
    current->target = monotonic_target(current->deadline.utc, wall, mono);
    remembered_ = std::move(current);
  }
  if (remembered_->other_release) {
    return false;
  }
  const bool reached =
      wall >= remembered_->deadline.utc || (remembered_->target && mono >= *remembered_->target);
  if (!reached) {
    return false;
  }
  // One failure episode presents the Update window once: a write that keeps failing is tried
  // again every round, but the window is not brought forward again each second.
  const DeadlineCommit outcome =
      commit_deadline(context_, remembered_->version, remembered_->payload_sha256,
                      remembered_->presented ? DeadlinePresentation::kQuiet : DeadlinePresentation::kPresent);
  switch (outcome) {
  case DeadlineCommit::kCommitted:
  case DeadlineCommit::kFailed:
    remembered_->presented = true;
    break;
  case DeadlineCommit::kOtherRelease:
    remembered_->other_release = true;
    break;
  case DeadlineCommit::kSkipped:
    break;
  }
  return true;
}

asio::awaitable<void> run_deadline_watcher(HighWaterContext context,
                                           std::chrono::steady_clock::duration period) {
  DeadlineWatcher watcher(std::move(context));
  for (;;) {
    watcher.tick();
    co_await qb::sleep_for(period);
  }
}

} // namespace qb::updates
