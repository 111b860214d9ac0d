#include "lib/setup_step.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/app.h"
#include "test_protection.h"

namespace qb {
namespace {

struct Recorder {
  std::vector<std::string> calls;
  SetupSteps steps(bool api_ok, Result<bool> restored, bool present_ok = true) {
    SetupSteps s;
    s.build_api_state = [this, api_ok]() -> Result<void> {
      calls.emplace_back("api");
      if (!api_ok) {
        return fail("session file unreadable");
      }
      return {};
    };
    s.start_session_probe = [this] { calls.emplace_back("probe"); };
    s.restore_high_water = [this, restored] {
      calls.emplace_back("restore");
      return restored;
    };
    s.present_update_over_main = [this, present_ok]() -> Result<void> {
      calls.emplace_back("present");
      if (!present_ok) {
        return fail("no window");
      }
      return {};
    };
    s.start_deadline_watcher = [this] { calls.emplace_back("watcher"); };
    s.start_automatic_check = [this] { calls.emplace_back("check"); };
    return s;
  }
};

TEST(SetupStep, runs_its_steps_in_order) {
  struct Case {
    const char* name;
    Result<bool> restored;
    bool present_ok;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"nothing pending", false, true, {"api", "probe", "restore", "watcher", "check"}},
      {"mandatory update pending", true, true, {"api", "probe", "restore", "present", "watcher", "check"}},
      {"presenting fails", true, false, {"api", "probe", "restore", "present", "watcher", "check"}},
      {"restore fails", fail("bad record"), true, {"api", "probe", "restore", "watcher", "check"}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    EXPECT_TRUE(run_setup(recorder.steps(true, c.restored, c.present_ok)).has_value()) << c.name;
    EXPECT_EQ(recorder.calls, c.calls) << c.name;
  }
}

TEST(SetupStep, stops_when_api_state_cannot_be_built) {
  Recorder recorder;
  const auto result = run_setup(recorder.steps(false, false));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason(), "session file unreadable");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"api"}));
}

TEST(SetupStep, an_invalid_service_origin_ends_start_up_with_its_sentence) {
  api::ApiStateConfig config;
  config.origin_setting = "http://quenbrastile.com";
  bool managed = false;
  Recorder recorder;
  SetupSteps steps = recorder.steps(true, false);
  steps.build_api_state = api_state_step(config, [&](std::unique_ptr<api::ApiState>) { managed = true; });
  const auto result = run_setup(steps);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(fatal_startup_line(kSetupFailure, result.error().reason()),
            "Quenbrastile could not finish starting: The Quenbrastile API origin is invalid.");
  EXPECT_EQ(kFatalStartupExit, 101);
  EXPECT_FALSE(managed);
  EXPECT_TRUE(recorder.calls.empty()) << "a later step ran after ApiState failed";
}

TEST(SetupStep, manages_the_api_state_it_built) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qb-setup-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path root = pattern;
  api::ApiStateConfig config;
  config.origin_setting = "https://127.0.0.1:47831";
  config.app_data_dir = root / "app";
  config.protection = qb::testing::test_protection(root / "keys");
  std::unique_ptr<api::ApiState> managed;
  const auto built =
      api_state_step(config, [&](std::unique_ptr<api::ApiState> state) { managed = std::move(state); })();
  EXPECT_TRUE(built.has_value());
  ASSERT_NE(managed, nullptr);
  EXPECT_EQ(managed->origin().href(), "https://127.0.0.1:47831/");
  EXPECT_EQ(managed->session_path(), root / "app" / "desktop-auth-session.bin");
  std::filesystem::remove_all(root);
}

TEST(SetupStep, refuses_to_run_with_a_missing_hook_before_any_step_runs) {
  const std::pair<const char*, void (*)(SetupSteps&)> cases[] = {
      {"api", [](SetupSteps& s) { s.build_api_state = nullptr; }},
      {"probe", [](SetupSteps& s) { s.start_session_probe = nullptr; }},
      {"restore", [](SetupSteps& s) { s.restore_high_water = nullptr; }},
      {"present", [](SetupSteps& s) { s.present_update_over_main = nullptr; }},
      {"watcher", [](SetupSteps& s) { s.start_deadline_watcher = nullptr; }},
      {"check", [](SetupSteps& s) { s.start_automatic_check = nullptr; }},
  };
  for (const auto& [name, forget] : cases) {
    Recorder recorder;
    SetupSteps steps = recorder.steps(true, true);
    forget(steps);
    EXPECT_FALSE(run_setup(steps).has_value()) << name;
    EXPECT_TRUE(recorder.calls.empty()) << name;
  }
}

} // namespace
} // namespace qb
