#include "updates/deadline_watcher.h"

#include <fstream>

#include <gtest/gtest.h>

#include "high_water_fixture.h"
#include "support/runtime.h"

namespace qb::updates {
namespace {

namespace t = qb::updates::testing;
using namespace std::chrono_literals;
using t::has_deadline_reason;
using t::ManualClock;
using t::ProgramRun;
using t::ReleaseSpec;

class DeadlineWatcherTest : public ::testing::Test {
protected:
  std::filesystem::path file() const { return folder_.path() / kHighWaterFileName; }

  // The update check has just offered a release whose deadline is 2025-03-01 (the clock says
  // 2025-02-01) and recorded it, as a real check would.
  VerifiedRelease offer(ProgramRun& run,
                        t::ReleaseSpec wanted = t::ReleaseSpec().with_deadline("2025-03-01T00:00:00Z")) {
    VerifiedRelease r = t::verified_release(signer_, wanted, clock_.wall_now());
    const auto flag = advance_high_water(run.context, r, run.context.public_key);
    if (!flag) {
      ADD_FAILURE() << flag.error().reason();
    }
    run.offer(r, flag.value_or(false));
    return r;
  }

  t::TempFolder folder_;
  t::TestSigningKey signer_ = t::make_signing_key(9);
  ManualClock clock_;
};

TEST_F(DeadlineWatcherTest, commits_when_the_wall_clock_reaches_the_deadline) {
  ProgramRun run(folder_.path(), signer_, clock_);
  offer(run);
  DeadlineWatcher watcher(run.context);

  EXPECT_FALSE(watcher.tick());
  clock_.set_wall(t::at("2025-02-28T23:59:59.999Z"));
  EXPECT_FALSE(watcher.tick());
  clock_.set_wall(t::at("2025-03-01T00:00:00Z"));
  EXPECT_TRUE(watcher.tick());

  EXPECT_TRUE(read_high_water(file()).record->mandatory_deadline_reached);
  const UpdaterFields fields = run.fields();
  EXPECT_TRUE(fields.pending_high_water->deadline_committed);
  EXPECT_EQ(fields.status.status, UpdateStatus::kAvailable);
  EXPECT_TRUE(fields.status.update->forced);
  EXPECT_TRUE(has_deadline_reason(*fields.status.update));
  EXPECT_TRUE(fields.status.can_install);
  ASSERT_EQ(run.sink.records().size(), 1u);
  EXPECT_EQ(run.sink.records()[0], fields.status);
  EXPECT_EQ(run.presented, 1);

  // Committed: the watcher leaves the release alone from now on.
  clock_.advance(1h);
  EXPECT_FALSE(watcher.tick());
  EXPECT_EQ(run.sink.records().size(), 1u);
}

TEST_F(DeadlineWatcherTest, a_wall_clock_set_back_does_not_delay_the_deadline) {
  ProgramRun run(folder_.path(), signer_, clock_);
  offer(run, ReleaseSpec().with_deadline("2025-02-01T01:00:00Z")); // one hour from now
  DeadlineWatcher watcher(run.context);
  EXPECT_FALSE(watcher.tick());

  clock_.shift_wall(-24h); // someone sets the clock back a day
  clock_.advance(59min + 59s);
  EXPECT_FALSE(watcher.tick());
  clock_.advance(1s); // one hour of real time since the release was first seen
  EXPECT_TRUE(watcher.tick());
  EXPECT_TRUE(read_high_water(file()).record->mandatory_deadline_reached);
  EXPECT_TRUE(run.fields().status.update->forced);
}

TEST_F(DeadlineWatcherTest, a_reached_deadline_survives_a_restart_with_the_clock_set_back) {
  {
    ProgramRun first(folder_.path(), signer_, clock_);
    offer(first);
    DeadlineWatcher watcher(first.context);
    clock_.set_wall(t::at("2025-03-02T00:00:00Z"));
    ASSERT_TRUE(watcher.tick());
  }
  clock_.set_wall(t::at("2025-02-10T00:00:00Z")); // before the deadline again

  ProgramRun second(folder_.path(), signer_, clock_);
  EXPECT_TRUE(restore_at_startup(second.context));
  UpdaterFields fields = second.fields();
  EXPECT_TRUE(has_deadline_reason(*fields.status.update));
  EXPECT_TRUE(fields.pending_high_water->deadline_committed);
  // The watcher has nothing left to do for it.
  DeadlineWatcher watcher(second.context);
  EXPECT_FALSE(watcher.tick());

  // A check in this run sees the release without the deadline, and the record puts it back.
  VerifiedRelease again =
      t::verified_release(signer_, ReleaseSpec().with_deadline("2025-03-01T00:00:00Z"), clock_.wall_now());
  ASSERT_FALSE(has_deadline_reason(again.record));
  EXPECT_EQ(advance_high_water(second.context, again, second.context.public_key), true);
  EXPECT_TRUE(has_deadline_reason(again.record));
  EXPECT_TRUE(again.record.forced);
}

TEST_F(DeadlineWatcherTest, a_failed_commit_marks_the_check_failed_and_is_tried_again) {
  ProgramRun run(folder_.path(), signer_, clock_);
  offer(run);
  DeadlineWatcher watcher(run.context);
  run.context.data_dir = [] { return qb::Result<std::filesystem::path>(qb::fail("no home")); };
  DeadlineWatcher broken(run.context);
  clock_.set_wall(t::at("2025-03-01T00:00:01Z"));

  EXPECT_TRUE(broken.tick());
  UpdaterFields fields = run.fields();
  EXPECT_EQ(fields.status.status, UpdateStatus::kFailed);
  EXPECT_EQ(fields.status.error, UserSentence(std::string(kCheckFailedMessage)));
  EXPECT_TRUE(fields.status.update->forced);
  EXPECT_TRUE(fields.status.can_install);
  EXPECT_FALSE(fields.pending_high_water->deadline_committed);
  EXPECT_EQ(run.presented, 1);

  // Still pending: tried again every round, but the Update window was presented once for this
  // failure and is not brought forward again each second; nor do the pages hear the same
  // record again.
  const std::size_t events = run.sink.records().size();
  for (int round = 0; round < 3; ++round) {
    clock_.advance(1s);
    EXPECT_TRUE(broken.tick());
  }
  EXPECT_EQ(run.presented, 1);
  EXPECT_EQ(run.sink.records().size(), events);

  // Once the folder is back, the next round records it.
  EXPECT_TRUE(watcher.tick());
  EXPECT_TRUE(run.fields().pending_high_water->deadline_committed);
  EXPECT_TRUE(read_high_water(file()).record->mandatory_deadline_reached);
}

TEST_F(DeadlineWatcherTest, commit_leaves_the_file_and_state_alone_when_they_speak_of_another_release) {
  ProgramRun run(folder_.path(), signer_, clock_);
  const VerifiedRelease r = offer(run);

  // Arguments that are not the pending release: nothing at all.
  commit_deadline(run.context, "1.2.0", r.payload_sha256);
  commit_deadline(run.context, "1.3.0", std::string(64, 'a'));
  EXPECT_TRUE(run.sink.records().empty());
  EXPECT_FALSE(run.fields().status.update->forced);

  // A file that holds a newer release than the one pending: not ours to change.
  const VerifiedRelease newer =
      t::verified_release(signer_, ReleaseSpec().with_version("1.4.0"), clock_.wall_now());
  ASSERT_TRUE(write_high_water(file(), t::record_of(newer)));
  commit_deadline(run.context, "1.3.0", r.payload_sha256);
  EXPECT_TRUE(run.sink.records().empty());
  EXPECT_EQ(*read_high_water(file()).record, t::record_of(newer));
  EXPECT_FALSE(run.fields().pending_high_water->deadline_committed);
}

// The watcher sees the same: a file for another release cannot take this deadline, so it
// stops trying (no read of the file each second) until the pending entry changes.
TEST_F(DeadlineWatcherTest, stops_retrying_while_the_file_names_another_release) {
  ProgramRun run(folder_.path(), signer_, clock_);
  const VerifiedRelease r = offer(run);
  const VerifiedRelease newer =
      t::verified_release(signer_, ReleaseSpec().with_version("1.4.0"), clock_.wall_now());
  ASSERT_TRUE(write_high_water(file(), t::record_of(newer)));
  DeadlineWatcher watcher(run.context);
  clock_.set_wall(t::at("2025-03-01T00:00:01Z"));

  EXPECT_TRUE(watcher.tick());
  for (int round = 0; round < 3; ++round) {
    clock_.advance(1s);
    EXPECT_FALSE(watcher.tick());
  }
  EXPECT_EQ(run.presented, 0);
  EXPECT_TRUE(run.sink.records().empty());
  EXPECT_EQ(*read_high_water(file()).record, t::record_of(newer));

  // When the pending entry changes (a check found the program current, then offered the
  // release again) the watcher starts afresh; with the file back to this release the deadline
  // is recorded.
  run.state.lock_state().value()->pending_high_water.reset();
  EXPECT_FALSE(watcher.tick());
  ASSERT_TRUE(write_high_water(file(), t::record_of(r)));
  run.offer(r, false);
  EXPECT_TRUE(watcher.tick());
  EXPECT_TRUE(read_high_water(file()).record->mandatory_deadline_reached);
  EXPECT_EQ(run.presented, 1);
}

// Once an installer has taken over and the program is ending (the updater stays busy
// installing, nothing is left to install), a deadline falling due writes nothing.
TEST_F(DeadlineWatcherTest, writes_nothing_once_an_installer_has_taken_over) {
  ProgramRun run(folder_.path(), signer_, clock_);
  offer(run);
  const HighWaterRecord before = *read_high_water(file()).record;
  {
    auto locked = run.state.lock_state();
    (*locked)->busy = Busy::kInstall;
    (*locked)->pending_install.reset();
  }
  DeadlineWatcher watcher(run.context);
  clock_.set_wall(t::at("2025-03-01T00:00:01Z"));
  watcher.tick();
  EXPECT_EQ(*read_high_water(file()).record, before);
  EXPECT_FALSE(run.fields().pending_high_water->deadline_committed);
  EXPECT_EQ(run.presented, 0);
  EXPECT_TRUE(run.sink.records().empty());
}

TEST_F(DeadlineWatcherTest, commit_writes_a_fresh_record_over_a_damaged_one) {
  ProgramRun run(folder_.path(), signer_, clock_);
  const VerifiedRelease r = offer(run);
  std::filesystem::remove(file());
  { std::ofstream(file()) << "garbage"; }
  commit_deadline(run.context, "1.3.0", r.payload_sha256);
  EXPECT_EQ(*read_high_water(file()).record, t::record_of(r, true));
  EXPECT_TRUE(run.fields().pending_high_water->deadline_committed);
}

TEST_F(DeadlineWatcherTest, forgets_its_target_when_another_release_is_offered) {
  ProgramRun run(folder_.path(), signer_, clock_);
  offer(run, ReleaseSpec().with_deadline("2025-02-01T01:00:00Z"));
  DeadlineWatcher watcher(run.context);
  EXPECT_FALSE(watcher.tick());

  // A newer release with a later deadline replaces the offer; the old target must not fire.
  clock_.shift_wall(-24h);
  offer(run, ReleaseSpec().with_version("1.4.0").with_deadline("2025-02-01T05:00:00Z"));
  EXPECT_FALSE(watcher.tick()); // first seen 29 hours before its deadline (wall clock)
  clock_.advance(2h);
  EXPECT_FALSE(watcher.tick());
  clock_.advance(27h);
  EXPECT_TRUE(watcher.tick());
  EXPECT_EQ(read_high_water(file()).record->version, "1.4.0");
}

TEST_F(DeadlineWatcherTest, a_deadline_beyond_the_monotonic_range_is_left_to_the_wall_clock) {
  // A monotonic clock an hour from the end of its range cannot hold a target a month away.
  clock_.set_monotonic(std::chrono::steady_clock::time_point::max() - 1h);
  ProgramRun run(folder_.path(), signer_, clock_);
  offer(run);
  DeadlineWatcher watcher(run.context);
  EXPECT_FALSE(watcher.tick());
  clock_.set_wall(t::at("2025-02-28T23:00:00Z"));
  EXPECT_FALSE(watcher.tick());
  clock_.set_wall(t::at("2025-03-01T00:00:00Z"));
  EXPECT_TRUE(watcher.tick());
  EXPECT_TRUE(read_high_water(file()).record->mandatory_deadline_reached);
}

TEST_F(DeadlineWatcherTest, no_pending_release_or_no_deadline_means_nothing_is_due) {
  ProgramRun run(folder_.path(), signer_, clock_);
  DeadlineWatcher watcher(run.context);
  EXPECT_FALSE(watcher.tick());
  offer(run, {});
  clock_.advance(24h * 400);
  EXPECT_FALSE(watcher.tick());
  EXPECT_TRUE(run.sink.records().empty());
}

TEST_F(DeadlineWatcherTest, runs_as_a_task_on_the_runtime) {
  ProgramRun run(folder_.path(), signer_, clock_);
  offer(run, ReleaseSpec().with_deadline("2025-02-01T00:00:05Z"));
  qb::Runtime runtime;
  runtime.spawn(run_deadline_watcher(run.context, 5ms));
  EXPECT_FALSE(run.sink.wait_for(1, 50ms));
  clock_.advance(5s);
  EXPECT_TRUE(run.sink.wait_for(1, 5s));
  runtime.stop();
  EXPECT_TRUE(read_high_water(file()).record->mandatory_deadline_reached);
  EXPECT_EQ(runtime.failed_tasks(), 0u);
}

} // namespace
} // namespace qb::updates
