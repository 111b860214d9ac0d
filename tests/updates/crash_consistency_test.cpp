#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "high_water_fixture.h"
#include "updates/high_water.h"

namespace qb::updates {
namespace {

namespace t = qb::updates::testing;

// A writer killed at any moment leaves the old record or the new one, never a part of either.
// A child process writes two records in turn for as long as it lives; the parent kills it with
// SIGKILL after a random short time, many times over, and reads the file after each death.
TEST(HighWaterCrashConsistency, a_killed_writer_leaves_the_old_or_the_new_record) {
  t::TempFolder folder;
  const auto file = folder.path() / kHighWaterFileName;
  const t::TestSigningKey signer = t::make_signing_key(11);
  const HighWaterRecord small =
      t::record_of(t::verified_release(signer, t::ReleaseSpec(), t::at("2025-02-01T00:00:00Z")));
  // Much larger than the other, so a torn or mixed file could not pass for either.
  HighWaterRecord large = small;
  large.version = "1.4.0+" + std::string(60000, 'x');
  large.mandatory_deadline_reached = true;
  ASSERT_TRUE(write_high_water(file, small));

  // The kills are spread over about three writes, measured here, because a write's cost is
  // mostly the flush to the disk and varies a lot between machines. A hundred runs keep the
  // test within seconds; each run is a fresh chance to land inside a write.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(write_high_water(file, i % 2 == 0 ? large : small));
  }
  const auto write_time =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 4;
  int spread_us = static_cast<int>(std::clamp<std::int64_t>(3 * write_time.count(), 2000, 40000));

  constexpr int kRuns = 100;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, spread_us);
  int saw_small = 0;
  int saw_large = 0;
  // A forked writer can be far slower than the parent's measurement (sanitizer builds, a busy
  // machine); when the kills keep landing on the same side, widen the spread and go on, so
  // the runs still reach both records.
  constexpr int kMaxRuns = 300;
  for (int run = 0; run < kRuns || ((saw_small == 0 || saw_large == 0) && run < kMaxRuns); ++run) {
    if (run >= 20 && run % 10 == 0 && (saw_small == 0 || saw_large == 0) && spread_us < 1000000) {
      spread_us *= 2;
      delay_us = std::uniform_int_distribution<int>(0, spread_us);
    }
    // The child says when its first write is done, so the random delay falls among the writes
    // of its loop. That first write is much slower than the others (a forked process pays for
    // its first touches of memory), and its cost varies with the machine's load.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      const char go = 'w';
      if (!write_high_water(file, small) || ::write(ready[1], &go, 1) != 1) {
        ::_exit(4);
      }
      for (bool next_large = true;; next_large = !next_large) {
        if (!write_high_water(file, next_large ? large : small)) {
          ::_exit(3);
        }
      }
    }
    ::close(ready[1]);
    char go = 0;
    ASSERT_EQ(::read(ready[0], &go, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself (a write failed), seed " << seed;

    const HighWaterRead read = read_high_water(file);
    ASSERT_EQ(read.kind, HighWaterReadKind::kValid)
        << "run " << run << ", seed " << seed << ": " << read.detail;
    if (*read.record == large) {
      ++saw_large;
    } else {
      ASSERT_EQ(*read.record, small) << "run " << run << ", seed " << seed;
      ++saw_small;
    }
  }
  // Both records were seen, so the kills really landed between and inside the writes.
  EXPECT_GT(saw_small, 0);
  EXPECT_GT(saw_large, 0);
  RecordProperty("runs_ending_with_the_large_record", saw_large);
  RecordProperty("kill_spread_us", spread_us);
}

} // namespace
} // namespace qb::updates
