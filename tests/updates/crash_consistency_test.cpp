#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "high_water_fixture.h"
#include "kill_harness.h"
#include "updates/high_water.h"

namespace qb::updates {
namespace {

namespace t = qb::updates::testing;

// A writer killed at any moment leaves the old record or the new one, never a part of either.
// The child writes two records in turn for as long as it lives.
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

  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(write_high_water(file, i % 2 == 0 ? large : small));
  }
  crash::KillPlan plan;
  plan.write_time =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 4;
  plan.prepare = [&] { return write_high_water(file, small).has_value(); };
  plan.write = [&](std::uint64_t i) {
    return write_high_water(file, i % 2 == 0 ? large : small).has_value();
  };
  plan.judge = [&](int run) {
    const HighWaterRead read = read_high_water(file);
    if (read.kind != HighWaterReadKind::kValid) {
      ADD_FAILURE() << "run " << run << ": " << read.detail;
      return crash::KillOutcome::kDamaged;
    }
    if (*read.record == large) {
      return crash::KillOutcome::kAfter;
    }
    return *read.record == small ? crash::KillOutcome::kBefore : crash::KillOutcome::kDamaged;
  };
  const crash::KillCounts counts = crash::run_kills(plan, crash::kills_per_kind(), "high-water record");
  EXPECT_EQ(counts.damaged, 0);
  // Both records were seen, so the kills really landed between and inside the writes.
  EXPECT_GT(counts.before, 0);
  EXPECT_GT(counts.after, 0);
}

} // namespace
} // namespace qb::updates
