#include "updates/updater.h"

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "updater_fixture.h"
#include "updates/sha256.h"

namespace qb::updates {
namespace {

namespace t = qb::updates::testing;
using t::ReleaseSpec;
using t::UpdaterRig;

ReleaseRecord release_record(std::string version, bool forced) {
  ReleaseRecord record;
  record.version = std::move(version);
  record.current_version = t::kHwRunning;
  record.notes = "Notes.";
  record.pub_date = "2025-01-31T12:00:00Z";
  record.minimum_supported_version = "0.1.0";
  if (forced) {
    add_forced_reason(record, ForcedReason::kBelowMinimumVersion);
  }
  return record;
}

PendingInstall pending_install() {
  return PendingInstall{t::release_url("1.3.0"), "sig", {}, {}, std::string(64, 'a'), 4096};
}

// Givens of the state table.
void offered(UpdaterFields& f, bool forced = false) {
  f.status = UpdateStatusRecord{
      UpdateStatus::kAvailable, release_record("1.3.0", forced), std::nullopt, 0, std::nullopt, true};
  f.pending_install = pending_install();
}
void restored_only(UpdaterFields& f) {
  f.status = UpdateStatusRecord{
      UpdateStatus::kAvailable, release_record("1.3.0", false), std::nullopt, 0, std::nullopt, false};
}
void failed_installable(UpdaterFields& f) {
  offered(f);
  f.status.status = UpdateStatus::kFailed;
  f.status.error = UserSentence(std::string(kInstallFailed));
  f.status.downloaded = 100;
  f.status.total = 4096;
}
void checking(UpdaterFields& f) {
  f.busy = Busy::kCheck;
  f.status.status = UpdateStatus::kChecking;
}
void checking_with_offer(UpdaterFields& f) {
  offered(f);
  checking(f);
  f.status.can_install = false;
}
void installing(UpdaterFields& f) {
  offered(f);
  f.busy = Busy::kInstall;
  f.status.status = UpdateStatus::kInstalling;
  f.status.can_install = false;
}

enum class Event { kBeginCheck, kFailCheck, kBeginInstall, kDismiss };

TEST(UpdaterStateTable, moves_between_statuses_as_described) {
  struct Case {
    const char* name;
    std::function<void(UpdaterFields&)> given;
    Event event;
    std::optional<std::string_view> refusal;
    UpdateStatus status;
    bool can_install;
    std::optional<std::string> error;
    bool has_update;
    Busy busy;
    std::size_t events;
  };
  const auto none = [](UpdaterFields&) {};
  const Case cases[] = {
      {"idle: check begins",
       none,
       Event::kBeginCheck,
       {},
       UpdateStatus::kChecking,
       false,
       {},
       false,
       Busy::kCheck,
       1},
      {"available: check keeps the release",
       [](UpdaterFields& f) { offered(f); },
       Event::kBeginCheck,
       {},
       UpdateStatus::kChecking,
       false,
       {},
       true,
       Busy::kCheck,
       1},
      {"failed: check clears the error",
       failed_installable,
       Event::kBeginCheck,
       {},
       UpdateStatus::kChecking,
       false,
       {},
       true,
       Busy::kCheck,
       1},
      {"checking: second check refused",
       checking,
       Event::kBeginCheck,
       kCheckInProgress,
       UpdateStatus::kChecking,
       false,
       {},
       false,
       Busy::kCheck,
       0},
      {"installing: check refused",
       installing,
       Event::kBeginCheck,
       kInstallInProgress,
       UpdateStatus::kInstalling,
       false,
       {},
       true,
       Busy::kInstall,
       0},
      {"checking with offer: failure keeps it installable",
       checking_with_offer,
       Event::kFailCheck,
       {},
       UpdateStatus::kFailed,
       true,
       "boom.",
       true,
       Busy::kNone,
       1},
      {"checking without offer: failure",
       checking,
       Event::kFailCheck,
       {},
       UpdateStatus::kFailed,
       false,
       "boom.",
       false,
       Busy::kNone,
       1},
      {"available: install begins",
       [](UpdaterFields& f) { offered(f); },
       Event::kBeginInstall,
       {},
       UpdateStatus::kInstalling,
       false,
       {},
       true,
       Busy::kInstall,
       1},
      {"failed but installable: install begins",
       failed_installable,
       Event::kBeginInstall,
       {},
       UpdateStatus::kInstalling,
       false,
       {},
       true,
       Busy::kInstall,
       1},
      {"restored without a check: nothing to install",
       restored_only,
       Event::kBeginInstall,
       kNothingToInstall,
       UpdateStatus::kAvailable,
       false,
       {},
       true,
       Busy::kNone,
       0},
      {"idle: nothing to install",
       none,
       Event::kBeginInstall,
       kNothingToInstall,
       UpdateStatus::kIdle,
       false,
       {},
       false,
       Busy::kNone,
       0},
      {"checking: install refused",
       checking_with_offer,
       Event::kBeginInstall,
       kCheckInProgress,
       UpdateStatus::kChecking,
       false,
       {},
       true,
       Busy::kCheck,
       0},
      {"installing: second install refused",
       installing,
       Event::kBeginInstall,
       kInstallInProgress,
       UpdateStatus::kInstalling,
       false,
       {},
       true,
       Busy::kInstall,
       0},
      {"available: dismissed without an event",
       [](UpdaterFields& f) { offered(f); },
       Event::kDismiss,
       {},
       UpdateStatus::kAvailable,
       true,
       {},
       true,
       Busy::kNone,
       0},
      {"forced: dismiss refused",
       [](UpdaterFields& f) { offered(f, true); },
       Event::kDismiss,
       kCannotDefer,
       UpdateStatus::kAvailable,
       true,
       {},
       true,
       Busy::kNone,
       0},
      {"checking: dismiss refused",
       checking_with_offer,
       Event::kDismiss,
       kCheckInProgress,
       UpdateStatus::kChecking,
       false,
       {},
       true,
       Busy::kCheck,
       0},
      {"installing: dismiss refused",
       installing,
       Event::kDismiss,
       kInstallInProgress,
       UpdateStatus::kInstalling,
       false,
       {},
       true,
       Busy::kInstall,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRig rig;
    {
      auto locked = rig.state().lock_state();
      c.given(**locked);
    }
    std::optional<std::string> refused;
    switch (c.event) {
    case Event::kBeginCheck:
      if (auto r = begin_check(rig.state()); !r) {
        refused = r.error().text();
      }
      break;
    case Event::kFailCheck:
      (void)fail_check(rig.state(), "boom.");
      break;
    case Event::kBeginInstall:
      if (auto r = begin_install(rig.context); !r) {
        refused = r.error().text();
      }
      break;
    case Event::kDismiss:
      if (auto r = dismiss_update_core(rig.context); !r) {
        refused = r.error().text();
      }
      break;
    }
    EXPECT_EQ(refused, c.refusal ? std::optional<std::string>(std::string(*c.refusal)) : std::nullopt);
    const auto after = rig.fields();
    EXPECT_EQ(after.status.status, c.status);
    EXPECT_EQ(after.status.can_install, c.can_install);
    EXPECT_EQ(after.status.error,
              c.error ? std::optional<UserSentence>(UserSentence(*c.error)) : std::nullopt);
    EXPECT_EQ(after.status.update.has_value(), c.has_update);
    EXPECT_EQ(after.busy, c.busy);
    ASSERT_EQ(rig.run.sink.records().size(), c.events);
    if (c.events > 0) {
      EXPECT_EQ(rig.run.sink.records().back(), after.status) << "the event carries the whole new record";
    }
    if (!c.refusal && c.event != Event::kDismiss) {
      EXPECT_EQ(after.status.downloaded, 0U);
      EXPECT_EQ(after.status.total, std::nullopt);
    }
  }
}

TEST(Updater, dismissing_remembers_the_version_closes_the_window_and_returns_to_the_workspace) {
  UpdaterRig rig;
  offered(*rig.state().lock_state().value());
  ASSERT_TRUE(dismiss_update_core(rig.context));
  EXPECT_EQ(rig.fields().dismissed_version, "1.3.0");
  EXPECT_EQ(rig.windows.moves(), (std::vector<std::string>{"close-update", "workspace"}));
  EXPECT_FALSE(rig.state().update_should_be_offered());

  // A window that will not close changes nothing: the release is not put off, so it is still
  // offered, and the workspace is not asked for.
  UpdaterRig stuck;
  offered(*stuck.state().lock_state().value());
  const UpdaterFields before = stuck.fields();
  stuck.windows.close_succeeds = false;
  const auto refused = dismiss_update_core(stuck.context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kUpdateWindowNotClosed);
  EXPECT_EQ(stuck.windows.moves(), (std::vector<std::string>{"close-update"}));
  EXPECT_EQ(stuck.fields().dismissed_version, before.dismissed_version);
  EXPECT_EQ(stuck.fields().status, before.status);
  EXPECT_TRUE(stuck.state().update_should_be_offered());
}

TEST(Updater, get_update_status_answers_the_idle_record_before_any_check) {
  UpdaterRig rig;
  const auto record = get_update_status(rig.state());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, UpdateStatusRecord{});
}

// ---- The check -----------------------------------------------------------------------------

TEST(UpdaterCheck, a_newer_release_is_offered_recorded_and_made_installable) {
  UpdaterRig rig;
  rig.answer_release(ReleaseSpec{});
  const auto record = rig.check_now(CheckKind::kAutomatic);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->status, UpdateStatus::kAvailable);
  EXPECT_TRUE(record->can_install);
  ASSERT_TRUE(record->update);
  EXPECT_EQ(record->update->version, "1.3.0");
  EXPECT_EQ(record->update->current_version, t::kHwRunning);

  const auto fields = rig.fields();
  EXPECT_EQ(fields.busy, Busy::kNone);
  ASSERT_TRUE(fields.pending_install);
  EXPECT_EQ(fields.pending_install->download_url, t::release_url("1.3.0"));
  EXPECT_EQ(fields.pending_install->installer_size, 4096U);
  EXPECT_EQ(fields.pending_install->installer_sha256, *sha256_hex_of("MZ installer 1.3.0"));
  ASSERT_TRUE(fields.pending_high_water);
  EXPECT_EQ(fields.pending_high_water->version.to_string(), "1.3.0");
  EXPECT_TRUE(std::filesystem::exists(rig.folder.path() / kHighWaterFileName));
  EXPECT_EQ(rig.check->seen_versions, (std::vector<std::string>{t::kHwRunning}));

  const auto events = rig.run.sink.records();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].status, UpdateStatus::kChecking);
  EXPECT_EQ(events[1], *record);
}

TEST(UpdaterCheck, moves_the_windows_by_what_was_found_and_what_the_user_put_off) {
  struct Case {
    const char* name;
    bool forced;
    std::optional<std::string> dismissed;
    bool previously_forced;
    CheckKind kind;
    std::vector<std::string> moves;
  };
  const Case cases[] = {
      {"forced release", true, {}, false, CheckKind::kAutomatic, {"over-main"}},
      {"forced release, even when put off", true, "1.3.0", false, CheckKind::kAutomatic, {"over-main"}},
      {"new release", false, {}, false, CheckKind::kAutomatic, {"open-update"}},
      {"put off at this version", false, "1.3.0", false, CheckKind::kAutomatic, {}},
      {"put off at another version", false, "1.2.0", false, CheckKind::kAutomatic, {"open-update"}},
      {"put off, but asked for by hand", false, "1.3.0", false, CheckKind::kManual, {"open-update"}},
      {"no longer forced", false, "1.3.0", true, CheckKind::kAutomatic, {"workspace"}},
      {"no longer forced, asked for by hand",
       false,
       "1.3.0",
       true,
       CheckKind::kManual,
       {"workspace", "open-update"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRig rig;
    {
      auto locked = rig.state().lock_state();
      (*locked)->dismissed_version = c.dismissed;
      if (c.previously_forced) {
        (*locked)->status.update = release_record("1.2.0", true);
      }
    }
    rig.answer_release(ReleaseSpec{}.with_minimum(c.forced ? "1.0.0" : "0.1.0"));
    const auto record = rig.check_now(c.kind);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->update->forced, c.forced);
    EXPECT_EQ(rig.windows.moves(), c.moves);
  }
}

TEST(UpdaterCheck, the_running_version_is_current_only_through_a_verified_manifest) {
  for (const CheckKind kind : {CheckKind::kAutomatic, CheckKind::kManual}) {
    UpdaterRig rig;
    rig.context.high_water.running_version = "1.3.0";
    offered(*rig.state().lock_state().value());
    rig.answer_release(ReleaseSpec{});
    const auto record = rig.check_now(kind);
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(*record, (UpdateStatusRecord{UpdateStatus::kUpToDate, std::nullopt, std::nullopt, 0,
                                           std::nullopt, false}));
    const auto fields = rig.fields();
    EXPECT_FALSE(fields.pending_install);
    EXPECT_FALSE(fields.pending_high_water);
    // The manifest of the running version is recorded too.
    EXPECT_TRUE(std::filesystem::exists(rig.folder.path() / kHighWaterFileName));
    EXPECT_EQ(rig.windows.moves(), kind == CheckKind::kAutomatic ? std::vector<std::string>{"workspace"}
                                                                 : std::vector<std::string>{});
  }
}

TEST(UpdaterCheck, every_failure_reaches_the_page_as_the_one_generic_sentence) {
  const auto other_signer = t::make_signing_key(9);
  struct Case {
    const char* name;
    std::function<void(UpdaterRig&)> arrange;
  };
  const Case cases[] = {
      {"no update answer (204)", [](UpdaterRig& r) { r.check->answer = std::optional<FacilityUpdate>(); }},
      {"the request failed", [](UpdaterRig& r) { r.check->answer = fail("connection refused"); }},
      {"the facility cannot be configured",
       [](UpdaterRig& r) {
         r.context.configure_check = []() -> Result<std::shared_ptr<UpdateCheckFacility>> {
           return fail("the compile-time update endpoint must be valid");
         };
       }},
      {"signed by another key",
       [&](UpdaterRig& r) {
         r.check->answer = std::optional<FacilityUpdate>(
             t::facility_answer(t::signed_response(other_signer, ReleaseSpec{}), t::kHwRunning));
       }},
      {"older than the running program",
       [](UpdaterRig& r) {
         r.context.high_water.running_version = "1.4.0";
         r.answer_release(ReleaseSpec{});
       }},
      {"older than the high-water record",
       [](UpdaterRig& r) {
         auto newer = t::verified_release(r.signer, ReleaseSpec{}.with_version("1.4.0"), r.clock.wall_now());
         ASSERT_TRUE(write_high_water(r.folder.path() / kHighWaterFileName, t::record_of(newer)));
         r.answer_release(ReleaseSpec{});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRig rig;
    c.arrange(rig);
    const auto file = rig.folder.path() / kHighWaterFileName;
    const bool existed = std::filesystem::exists(file);
    const auto before = existed ? std::filesystem::last_write_time(file) : std::filesystem::file_time_type{};
    const auto result = rig.check_now();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kCheckFailedMessage);
    const auto fields = rig.fields();
    EXPECT_EQ(fields.status.status, UpdateStatus::kFailed);
    EXPECT_EQ(fields.status.error, UserSentence(std::string(kCheckFailedMessage)));
    EXPECT_EQ(fields.busy, Busy::kNone);
    EXPECT_FALSE(fields.status.update);
    EXPECT_FALSE(fields.pending_install);
    EXPECT_TRUE(rig.windows.moves().empty());
    ASSERT_EQ(std::filesystem::exists(file), existed) << "a refused release never creates the record";
    if (existed) {
      EXPECT_EQ(std::filesystem::last_write_time(file), before)
          << "a refused release never touches the record";
    }
    EXPECT_EQ(rig.run.sink.records().back(), fields.status);
  }
}

TEST(UpdaterCheck, a_failed_check_after_an_offer_keeps_the_release_installable) {
  UpdaterRig rig;
  rig.answer_release(ReleaseSpec{});
  ASSERT_TRUE(rig.check_now());
  rig.check->answer = fail("offline");
  ASSERT_FALSE(rig.check_now());
  const auto fields = rig.fields();
  EXPECT_EQ(fields.status.status, UpdateStatus::kFailed);
  ASSERT_TRUE(fields.status.update);
  EXPECT_EQ(fields.status.update->version, "1.3.0");
  EXPECT_TRUE(fields.status.can_install);
  EXPECT_TRUE(fields.pending_install);
  EXPECT_TRUE(fields.pending_high_water);
}

TEST(UpdaterCheck, without_a_public_key_neither_checks_nor_installs) {
  UpdaterRig rig;
  rig.context.high_water.public_key.clear();
  rig.answer_release(ReleaseSpec{});
  const auto checked = rig.check_now();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), kNoPublicKey);
  EXPECT_EQ(rig.fields().status.error, UserSentence(std::string(kNoPublicKey)));
  EXPECT_TRUE(rig.check->seen_versions.empty()) << "nothing was sent";

  offered(*rig.state().lock_state().value());
  const auto installed = rig.install_now();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), kNoPublicKey);
}

TEST(UpdaterCheck, a_second_check_while_one_runs_is_refused_without_an_event) {
  UpdaterRig rig;
  ASSERT_TRUE(begin_check(rig.state()));
  const auto events = rig.run.sink.records().size();
  const auto second = rig.runtime.spawn_future(check_for_updates(rig.context)).get();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), kCheckInProgress);
  EXPECT_EQ(rig.run.sink.records().size(), events);
}

TEST(UpdaterCheck, the_automatic_check_runs_as_a_task_or_reports_the_current_record) {
  UpdaterRig rig;
  rig.answer_release(ReleaseSpec{});
  auto shared = std::shared_ptr<const UpdaterContext>(&rig.context, [](const UpdaterContext*) {});
  start_automatic_check(shared, rig.runtime);
  ASSERT_TRUE(rig.run.sink.wait_for(2, std::chrono::seconds(30)));
  EXPECT_EQ(rig.run.sink.records()[1].status, UpdateStatus::kAvailable);

  // While something else keeps the updater busy, the pages get the record as it is.
  UpdaterRig busy;
  installing(*busy.state().lock_state().value());
  start_automatic_check(std::shared_ptr<const UpdaterContext>(&busy.context, [](const UpdaterContext*) {}),
                        busy.runtime);
  ASSERT_EQ(busy.run.sink.records().size(), 1U);
  EXPECT_EQ(busy.run.sink.records()[0].status, UpdateStatus::kInstalling);
  EXPECT_TRUE(busy.check->seen_versions.empty());
}

TEST(UpdaterCheck, a_reached_deadline_carries_over_when_the_record_is_lost_and_the_clock_set_back) {
  UpdaterRig rig;
  const ReleaseSpec wanted = ReleaseSpec{}.with_deadline("2025-02-01T00:00:00Z");
  rig.answer_release(wanted);
  auto first = rig.check_now();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->update->forced) << "the fixture's clock stands at the deadline";
  EXPECT_TRUE(rig.fields().pending_high_water->deadline_committed);

  // The record is damaged and the clock set back a day: only the offered release remembers.
  std::ofstream(rig.folder.path() / kHighWaterFileName, std::ios::trunc) << "{";
  rig.clock.shift_wall(-std::chrono::hours(24));
  auto second = rig.check_now();
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(second->update->forced);
  EXPECT_EQ(second->update->forced_reasons, (std::vector<ForcedReason>{ForcedReason::kMandatoryDeadline}));
  EXPECT_TRUE(rig.fields().pending_high_water->deadline_committed);
  EXPECT_EQ(rig.windows.moves().back(), "over-main");
}

// ---- Installing ----------------------------------------------------------------------------

TEST(UpdaterInstall, the_file_name_is_the_last_segment_of_the_download_url) {
  EXPECT_EQ(installer_file_name("https://dl.example.test/1.3.0/quenbrastile_1.3.0_x64-setup.exe"),
            "quenbrastile_1.3.0_x64-setup.exe");
  EXPECT_EQ(installer_file_name("https://dl.example.test/"), "");
}

} // namespace
} // namespace qb::updates
