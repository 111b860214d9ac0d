/*
 * Builds some of the start-up hooks and runs the full set. api_state_step and
 * install_updater_steps only make closures; nothing happens until run_setup calls them in its
 * fixed order. A missing hook or a failed account state stops the run, while the outcome of the
 * restore only decides whether the update window is presented.
 */
#include "lib/setup_step.h"

#include <array>
#include <utility>

#include "updates/deadline_watcher.h"
#include "updates/install_failure.h"

namespace qb {

std::string fatal_startup_line(std::string_view message, std::string_view detail) {
  std::string line(message);
  if (!detail.empty()) {
    line += ": ";
    line += detail;
  }
  return line;
}

std::function<Result<void>()> api_state_step(api::ApiStateConfig config,
                                             std::function<void(std::unique_ptr<api::ApiState>)> manage) {
  // The closure owns both config and manage, so it can run after the caller's own are gone.
  return [config = std::move(config), manage = std::move(manage)]() -> Result<void> {
    auto state = api::build_api_state(config);
    if (!state) {
      return fail(state.error().text());
    }
    manage(std::move(*state));
    return {};
  };
}

// Each hook shares ownership of the context, but runtime is captured by reference and must outlive
// the hooks that use it.
void install_updater_steps(SetupSteps& steps, const std::shared_ptr<const updates::UpdaterContext>& context,
                           Runtime& runtime) {
  steps.restore_high_water = [context] {
    updates::restore_install_failure(context->high_water);
    return Result<bool>(updates::restore_at_startup(context->high_water));
  };
  steps.start_deadline_watcher = [context, &runtime] {
    runtime.spawn(updates::run_deadline_watcher(context->high_water));
  };
  steps.start_automatic_check = [context, &runtime] { updates::start_automatic_check(context, runtime); };
}

Result<void> run_setup(const SetupSteps& steps) {
  const std::array<std::pair<bool, std::string_view>, 6> hooks{{
      {static_cast<bool>(steps.build_api_state), "building the account state"},
      {static_cast<bool>(steps.start_session_probe), "starting the session probe"},
      {static_cast<bool>(steps.restore_high_water), "restoring the update record"},
      {static_cast<bool>(steps.present_update_over_main), "presenting a required update"},
      {static_cast<bool>(steps.start_deadline_watcher), "starting the update deadline watcher"},
      {static_cast<bool>(steps.start_automatic_check), "starting the automatic update check"},
  }};
  // Calling an empty std::function would throw halfway through start-up, so all six are checked
  // before the first one runs.
  for (const auto& [set, step] : hooks) {
    if (!set) {
      return fail("the setup step has no hook for " + std::string(step));
    }
  }
  if (auto built = steps.build_api_state(); !built) {
    return built;
  }
  steps.start_session_probe();
  // The first test asks whether the restore succeeded, the second what it returned; a failure and
  // a plain false both skip the window, and start-up goes on.
  if (auto restored = steps.restore_high_water(); restored && *restored) {
    (void)steps.present_update_over_main();
  }
  steps.start_deadline_watcher();
  steps.start_automatic_check();
  return {};
}

} // namespace qb
