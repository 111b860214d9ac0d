/*
 * Tests the updater's shared state: the status record and its JSON form, the queries that decide
 * what the user is shown, the event sink and the two locks. Tests change the fields through the
 * guard returned by lock_state and let it go before they call a query, because the queries take
 * the same lock. Where both locks are held, the persistence lock is taken before the state lock.
 */
#include "updates/updater_state.h"

#include <vector>

#include <gtest/gtest.h>

namespace qb::updates {
namespace {

// Builds a record with fixed fields, so that rows differ only in version and in being forced.
// Forcing goes through add_forced_reason, which is what makes update_blocks_workspace answer true
// below.
ReleaseRecord release(std::string version, bool forced) {
  ReleaseRecord record;
  record.version = std::move(version);
  record.current_version = "0.2.0-beta.2";
  record.notes = "Notes.";
  record.pub_date = "2026-01-02T03:04:05Z";
  record.minimum_supported_version = "0.1.0";
  if (forced) {
    add_forced_reason(record, ForcedReason::kMandatoryDeadline);
  }
  return record;
}

TEST(UpdateStatusRecord, starts_idle_and_serialises_in_the_published_order) {
  UpdaterState state;
  const auto record = state.status_copy();
  ASSERT_TRUE(record.has_value());
  // Comparing the dumped text pins the order of the keys as well as their values, and shows that
  // absent values are written as null instead of being left out.
  EXPECT_EQ(to_json(*record).dump(),
            R"({"status":"idle","update":null,"error":null,"downloaded":0,"total":null,"canInstall":false})");
}

TEST(UpdateStatusRecord, carries_the_release_and_progress) {
  UpdateStatusRecord record;
  record.status = UpdateStatus::kInstalling;
  record.update = release("1.4.0", false);
  record.error = UserSentence("The update could not be installed. Please try again.");
  record.downloaded = 1024;
  record.total = 4096;
  record.can_install = true;
  const auto json = to_json(record);
  // The keys are collected in iteration order, since looking up json["status"] and the rest would
  // succeed in any order.
  std::vector<std::string> keys;
  for (const auto& item : json.items()) {
    keys.push_back(item.key());
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"status", "update", "error", "downloaded", "total", "canInstall"}));
  EXPECT_EQ(json["status"], "installing");
  EXPECT_EQ(json["update"], to_json(*record.update));
  EXPECT_EQ(json["downloaded"], 1024);
  EXPECT_EQ(json["total"], 4096);
  EXPECT_EQ(json["canInstall"], true);
}

TEST(UpdateStatusRecord, names_every_status) {
  const std::pair<UpdateStatus, std::string_view> cases[] = {
      {UpdateStatus::kIdle, "idle"},           {UpdateStatus::kChecking, "checking"},
      {UpdateStatus::kAvailable, "available"}, {UpdateStatus::kUpToDate, "upToDate"},
      {UpdateStatus::kFailed, "failed"},       {UpdateStatus::kInstalling, "installing"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(update_status_text(status), text);
  }
}

TEST(UpdaterQueries, follow_the_release_on_offer_and_what_was_put_off) {
  struct Case {
    const char* name;
    std::optional<ReleaseRecord> update;
    std::optional<std::string> dismissed;
    Busy busy;
    bool offered, blocks, running;
  };
  // A release is offered unless the dismissed version is exactly the same text: 1.3.0 or 1.4.0+b
  // does not hide 1.4.0. A forced release ignores the dismissal and also blocks the workspace. The
  // running column follows Busy::kCheck alone, so an install does not count as a check.
  const Case cases[] = {
      {"idle", std::nullopt, std::nullopt, Busy::kNone, false, false, false},
      {"checking", std::nullopt, std::nullopt, Busy::kCheck, false, false, true},
      {"installing", release("1.4.0", false), std::nullopt, Busy::kInstall, true, false, false},
      {"offered", release("1.4.0", false), std::nullopt, Busy::kNone, true, false, false},
      {"put off", release("1.4.0", false), "1.4.0", Busy::kNone, false, false, false},
      {"older one put off", release("1.4.0", false), "1.3.0", Busy::kNone, true, false, false},
      {"put off differs in build", release("1.4.0", false), "1.4.0+b", Busy::kNone, true, false, false},
      {"forced", release("1.4.0", true), std::nullopt, Busy::kNone, true, true, false},
      {"forced and put off", release("1.4.0", true), "1.4.0", Busy::kCheck, true, true, true},
      {"put off, nothing on offer", std::nullopt, "1.4.0", Busy::kNone, false, false, false},
  };
  for (const auto& c : cases) {
    // A new state for each row keeps a dismissal or busy value from carrying over to the next.
    UpdaterState state;
    {
      // The guard lives in this inner block so that the lock is free before the queries run.
      auto locked = state.lock_state();
      ASSERT_TRUE(locked.has_value());
      (*locked)->status.update = c.update;
      (*locked)->dismissed_version = c.dismissed;
      (*locked)->busy = c.busy;
    }
    EXPECT_EQ(state.update_should_be_offered(), c.offered) << c.name;
    EXPECT_EQ(state.update_blocks_workspace(), c.blocks) << c.name;
    EXPECT_EQ(state.update_check_running(), c.running) << c.name;
  }
}

class RecordingSink final : public UpdateEventSink {
public:
  // Stores a copy, so the test can still compare the record after the call has returned.
  void emit_update_status(const UpdateStatusRecord& record) override { records.push_back(record); }
  std::vector<UpdateStatusRecord> records;
};

TEST(UpdaterEvents, reach_the_sink_once_it_is_set) {
  UpdaterState state;
  UpdateStatusRecord record;
  record.status = UpdateStatus::kChecking;
  state.emit_update_status(record); // no sink yet: dropped, not a crash
  RecordingSink sink;
  state.set_event_sink(&sink);
  state.emit_update_status(record);
  // One record, not two: the status emitted before the sink was set is not kept and delivered
  // later.
  ASSERT_EQ(sink.records.size(), 1U);
  EXPECT_EQ(sink.records[0], record);
}

TEST(UpdaterLocks, are_taken_persistence_first_and_released_with_their_guards) {
  UpdaterState state;
  {
    // Guards are released in reverse order of declaration, so the state lock goes first and the
    // persistence lock last.
    auto persistence = state.lock_persistence();
    ASSERT_TRUE(persistence.has_value());
    auto locked = state.lock_state();
    ASSERT_TRUE(locked.has_value());
    (*locked)->busy = Busy::kCheck;
  }
  // Both guards are gone, so a query can take the state lock again.
  EXPECT_TRUE(state.update_check_running());
  // Taking the persistence lock a second time shows that its first guard gave it back too.
  EXPECT_TRUE(state.lock_persistence().has_value());
}

} // namespace
} // namespace qb::updates
