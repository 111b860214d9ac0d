#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "api/session_vault.h"
#include "kill_harness.h"
#include "platform/data_protection.h"

namespace qb::api {
namespace {

namespace fs = std::filesystem;

// A save killed at any moment leaves the session file holding the old token or the new one,
// whole and openable, never a torn blob that the next start would have to throw away.
TEST(SessionFileCrashConsistency, a_killed_save_leaves_the_old_or_the_new_session) {
  std::string pattern = (fs::temp_directory_path() / "qb-session-crash-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  // The key is made here, before any fork, so every writer and the reader share it.
  const auto protection = platform::make_key_protection(
      nullptr, platform::make_key_file_source(platform::key_file_path(root / "keys")));
  const SessionVault vault(session_path(root / "data"), *protection);
  // The two tokens differ in size by a lot, so a torn or mixed file could not pass for either.
  const std::string small = "short-token-1";
  const std::string large(kSessionTokenMaxBytes, 'L');
  ASSERT_TRUE(vault.save(small));

  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(vault.save(i % 2 == 0 ? large : small));
  }
  crash::KillPlan plan;
  plan.write_time =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 4;
  plan.prepare = [&] { return vault.save(small).has_value(); };
  plan.write = [&](std::uint64_t i) { return vault.save(i % 2 == 0 ? large : small).has_value(); };
  plan.judge = [&](int run) {
    const auto loaded = vault.load();
    if (!loaded || !*loaded) {
      ADD_FAILURE() << "run " << run << ": " << (loaded ? std::string("no file") : loaded.error().text);
      return crash::KillOutcome::kDamaged;
    }
    if (**loaded == large) {
      return crash::KillOutcome::kAfter;
    }
    return **loaded == small ? crash::KillOutcome::kBefore : crash::KillOutcome::kDamaged;
  };
  const crash::KillCounts counts = crash::run_kills(plan, crash::kills_per_kind(), "session file");
  EXPECT_EQ(counts.damaged, 0);
  EXPECT_GT(counts.before, 0);
  EXPECT_GT(counts.after, 0);
  fs::remove_all(root);
}

} // namespace
} // namespace qb::api
