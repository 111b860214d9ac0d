#include "lib/setup_step.h"

namespace qb {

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
