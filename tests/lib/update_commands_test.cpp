#include "lib/update_commands.h"

#include <gtest/gtest.h>

#include "lib/setup_step.h"
#include "updates/updater_fixture.h"

namespace qb::commands {
namespace {

namespace t = qb::updates::testing;

Caller caller(std::string label) {
  return Caller{std::move(label), "qb://localhost/" + label + ".html"};
}

std::optional<std::string> refusal_of(const CommandResult& result) {
  if (result) {
    return std::nullopt;
  }
  return result.error().text();
}

TEST(UpdateCommands, each_checks_its_calling_window_before_anything_else) {
  struct Case {
    const char* label;
    std::optional<std::string_view> status_and_check;
    std::optional<std::string_view> install_and_dismiss;
  };
  const Case cases[] = {
      {"startup", kTrustedLocalWindowOnly, kUpdateWindowOnly},
      {"main", kTrustedLocalWindowOnly, kUpdateWindowOnly},
      {"about", std::nullopt, kUpdateWindowOnly},
      {"update", std::nullopt, std::nullopt},
      {"Update", kTrustedLocalWindowOnly, kUpdateWindowOnly},
  };
  const auto as_text = [](std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    t::UpdaterRig rig;
    // Nothing is on offer and the endpoint fails, so every command that passes its check
    // answers with the updater's own outcome, never with a caller refusal.
    rig.check->answer = fail("offline");
    EXPECT_EQ(refusal_of(get_update_status(caller(c.label), rig.state())), as_text(c.status_and_check));
    const auto checked = rig.runtime.spawn_future(check_for_updates(caller(c.label), rig.context)).get();
    EXPECT_EQ(refusal_of(checked),
              c.status_and_check ? as_text(c.status_and_check)
                                 : std::optional<std::string>(std::string(updates::kCheckFailedMessage)));
    EXPECT_EQ(refusal_of(dismiss_update(caller(c.label), rig.context)), as_text(c.install_and_dismiss));
    const auto installed =
        rig.runtime.spawn_future(install_pending_update(caller(c.label), rig.context)).get();
    EXPECT_EQ(refusal_of(installed),
              c.install_and_dismiss ? as_text(c.install_and_dismiss)
                                    : std::optional<std::string>(std::string(updates::kNothingToInstall)));
    if (c.status_and_check) {
      EXPECT_TRUE(rig.check->seen_versions.empty()) << "a refused caller sends nothing";
    }
  }
}

TEST(UpdateCommands, the_status_answers_the_record_as_json) {
  t::UpdaterRig rig;
  const auto status = get_update_status(caller("about"), rig.state());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(),
            R"({"status":"idle","update":null,"error":null,"downloaded":0,"total":null,"canInstall":false})");
}

TEST(UpdaterSetupSteps, present_a_recorded_forced_release_then_start_the_watcher_and_the_check) {
  t::UpdaterRig rig;
  // A forced release recorded by an earlier run, newer than the running program.
  const auto recorded =
      t::verified_release(rig.signer, t::ReleaseSpec{}.with_minimum("1.0.0"), rig.clock.wall_now());
  ASSERT_TRUE(
      updates::write_high_water(rig.folder.path() / updates::kHighWaterFileName, t::record_of(recorded)));
  rig.answer_release(t::ReleaseSpec{}.with_minimum("1.0.0"));

  int presented = 0;
  SetupSteps steps;
  steps.build_api_state = [] { return Result<void>{}; };
  steps.start_session_probe = [] {};
  steps.present_update_over_main = [&]() -> Result<void> {
    ++presented;
    return {};
  };
  install_updater_steps(steps, std::shared_ptr<const updates::UpdaterContext>(&rig.context, [](auto*) {}),
                        rig.runtime);
  ASSERT_TRUE(run_setup(steps));
  EXPECT_EQ(presented, 1);

  // The restored release, then the automatic check's "checking" and its result.
  ASSERT_TRUE(rig.run.sink.wait_for(3, std::chrono::seconds(30)));
  const auto events = rig.run.sink.records();
  EXPECT_EQ(events[0].status, updates::UpdateStatus::kAvailable);
  EXPECT_FALSE(events[0].can_install) << "a restored release is installable only after a check";
  EXPECT_EQ(events[1].status, updates::UpdateStatus::kChecking);
  EXPECT_EQ(events[2].status, updates::UpdateStatus::kAvailable);
  EXPECT_TRUE(events[2].can_install);
  EXPECT_EQ(rig.check->seen_versions.size(), 1U);
}

} // namespace
} // namespace qb::commands
