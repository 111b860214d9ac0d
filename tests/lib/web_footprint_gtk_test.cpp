#include "lib/web_footprint_gtk.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

namespace qb::footprint {
namespace {

// Spins the default main context, where the probe's answer arrives, until `done` holds.
template <typename Predicate> bool spin_until(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// A probe that is a shell script; the renderer text reaches it through the environment the
// command carries, which is all the probe gets.
ProbeCommand script_probe(const std::string& script, std::vector<std::string> environment = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return ProbeCommand{"/bin/sh", {"sh", "-c", script}, std::move(environment), limit};
}

// View settings with a reference of their own, as a web view holds them.
class Settings {
public:
  Settings() : settings_(webkit_settings_new()) {}
  ~Settings() { g_object_unref(settings_); }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
  [[nodiscard]] WebKitSettings* get() const { return settings_; }
  [[nodiscard]] WebKitHardwareAccelerationPolicy policy() const {
    return webkit_settings_get_hardware_acceleration_policy(settings_);
  }

private:
  WebKitSettings* settings_;
};

constexpr const char* kGpu = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";

TEST(AccelerationProbe, a_probe_that_hangs_holds_up_no_window_and_is_ended_at_its_limit) {
  const auto folder = std::filesystem::temp_directory_path() / ("qb-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto pid_file = folder / "pid";
  // Writes its process id where the test can see it, then hangs as a driver stuck in the
  // kernel would (the process keeps its id through exec).
  AccelerationProbe probe(AccelerationOverride::kAuto,
                          script_probe("echo $$ > \"$PID_FILE\"; exec sleep 600",
                                       {"PID_FILE=" + pid_file.string()}, std::chrono::seconds(2)));
  Settings first;
  probe.apply(first.get());
  // The window is made with a policy of its own, not after the probe.
  EXPECT_FALSE(probe.answer().has_value()) << "the view waited for the hanging probe";
  EXPECT_EQ(first.policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  ASSERT_TRUE(spin_until(
      [&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; }));
  pid_t child = 0;
  std::ifstream(pid_file) >> child;
  ASSERT_GT(child, 0);

  // At its limit the probe counts as no GPU, and it is killed and collected.
  ASSERT_TRUE(spin_until([&] { return probe.answer().has_value(); }));
  EXPECT_EQ(*probe.answer(), Acceleration::kNever);
  EXPECT_TRUE(spin_until([&] { return ::kill(child, 0) != 0 && errno == ESRCH; }))
      << "the probe outlived its limit, or was left unreaped";
  std::filesystem::remove_all(folder);
}

TEST(AccelerationProbe, a_late_gpu_answer_reaches_the_views_made_before_it) {
  AccelerationProbe probe(AccelerationOverride::kAuto, script_probe("sleep 0.3; printf '%s' \"$RENDERER\"",
                                                                    {std::string("RENDERER=") + kGpu}));
  auto early = std::make_unique<Settings>();
  Settings kept;
  probe.apply(early->get());
  probe.apply(kept.get());
  EXPECT_EQ(kept.policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A view that went away meanwhile is no concern of the answer.
  early.reset();

  ASSERT_TRUE(spin_until([&] { return probe.answer().has_value(); }));
  EXPECT_EQ(*probe.answer(), Acceleration::kOnDemand);
  // The early view ends up exactly as a view made after the answer, which is what WebKit's
  // default terms give a view that is asked for "on demand".
  Settings later;
  probe.apply(later.get());
  Settings direct;
  webkit_settings_set_hardware_acceleration_policy(direct.get(),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
  EXPECT_NE(kept.policy(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_EQ(kept.policy(), direct.policy());
  EXPECT_EQ(later.policy(), direct.policy());
}

TEST(AccelerationProbe, only_a_probe_that_names_a_gpu_and_exits_cleanly_turns_the_gpu_on) {
  struct Case {
    const char* what;
    std::string script;
    Acceleration expected;
  };
  const std::string long_name(600, 'x');
  const std::vector<Case> cases = {
      {"a GPU", "printf '%s' \"$RENDERER\"", Acceleration::kOnDemand},
      {"a processor renderer", "printf 'llvmpipe (LLVM 15.0.6, 256 bits)'", Acceleration::kNever},
      {"nothing", "exit 0", Acceleration::kNever},
      {"a GPU, then a failure", "printf '%s' \"$RENDERER\"; exit 1", Acceleration::kNever},
      {"a GPU, then a crash", "printf '%s' \"$RENDERER\"; kill -SEGV $$", Acceleration::kNever},
      {"more than a renderer name", "printf '%s' '" + long_name + "'; exec sleep 600", Acceleration::kNever},
      {"a GPU, its output closed early, then a hang", "printf '%s' \"$RENDERER\"; exec >&-; exec sleep 600",
       Acceleration::kNever},
  };
  for (const auto& c : cases) {
    AccelerationProbe probe(
        AccelerationOverride::kAuto,
        script_probe(c.script, {std::string("RENDERER=") + kGpu}, std::chrono::seconds(3)));
    ASSERT_TRUE(spin_until([&] { return probe.answer().has_value(); })) << c.what;
    EXPECT_EQ(*probe.answer(), c.expected) << c.what;
  }
}

TEST(AccelerationProbe, the_users_choice_needs_no_probe) {
  struct Case {
    AccelerationOverride choice;
    WebKitHardwareAccelerationPolicy expected;
  };
  for (const auto& c : {Case{AccelerationOverride::kAlways, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS},
                        Case{AccelerationOverride::kNever, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER},
                        Case{AccelerationOverride::kAuto, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER}}) {
    AccelerationProbe probe(c.choice, std::nullopt);
    Settings settings;
    probe.apply(settings.get());
    EXPECT_EQ(settings.policy(), c.expected);
  }
}

} // namespace
} // namespace qb::footprint
