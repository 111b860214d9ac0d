#include "lib/setup_step.h"

#include <utility>

#include "updates/deadline_watcher.h"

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
  return [config = std::move(config), manage = std::move(manage)]() -> Result<void> {
    auto state = api::build_api_state(config);
    if (!state) {
      return fail(state.error().text());
    }
    manage(std::move(*state));
    return {};
  };
}

SetupSteps placeholder_setup_steps() {
  SetupSteps steps;
  // ApiState arrives with the service client; until then there is nothing to build.
  steps.build_api_state = [] { return Result<void>{}; };
  steps.start_session_probe = [] {};
  // No high-water record is kept yet, so there is never a pending mandatory update to show.
  steps.restore_high_water = [] { return Result<bool>(false); };
  steps.present_update_over_main = [] { return Result<void>{}; };
  steps.start_deadline_watcher = [] {};
  steps.start_automatic_check = [] {};
  return steps;
}

void install_updater_steps(SetupSteps& steps, std::shared_ptr<const updates::UpdaterContext> context,
                           Runtime& runtime) {
  steps.restore_high_water = [context] {
    return Result<bool>(updates::restore_at_startup(context->high_water));
  };
  steps.start_deadline_watcher = [context, &runtime] {
    runtime.spawn(updates::run_deadline_watcher(context->high_water));
  };
  steps.start_automatic_check = [context, &runtime] { updates::start_automatic_check(context, runtime); };
}

Result<void> run_setup(const SetupSteps& steps) {
  if (auto built = steps.build_api_state(); !built) {
    return built;
  }
  steps.start_session_probe();
  if (auto restored = steps.restore_high_water(); restored && *restored) {
    (void)steps.present_update_over_main();
  }
  steps.start_deadline_watcher();
  steps.start_automatic_check();
  return {};
}

} // namespace qb
