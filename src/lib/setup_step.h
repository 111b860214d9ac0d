#pragma once

// The setup step: what runs once on the GTK thread right after the startup window exists.
// Its order is fixed here; each step is a hook that the part owning it fills in. The step
// never waits for the network: everything that talks to it runs as a task it starts.

#include <functional>

#include "support/result.h"

namespace qb {

struct SetupSteps {
  // Builds ApiState (reads the session file, prepares the HTTP client) and puts it under
  // management. Its failure ends the process.
  std::function<Result<void>()> build_api_state;
  // Starts the start-up session probe as a task; fire and forget.
  std::function<void()> start_session_probe;
  // Restores the high-water record; true when a pending mandatory update must be presented.
  std::function<Result<bool>()> restore_high_water;
  // Presents the update window over the workspace; a failure is ignored here.
  std::function<Result<void>()> present_update_over_main;
  // Starts the mandatory-deadline watcher as a task; fire and forget.
  std::function<void()> start_deadline_watcher;
  // Starts the one automatic update check as a task.
  std::function<void()> start_automatic_check;
};

// Hooks for the steps whose owners have not been wired in yet: each succeeds and does nothing.
SetupSteps placeholder_setup_steps();

// Runs the steps in their order. Fails only when ApiState cannot be built; a failed restore
// of the high-water record is reported by its owner as update status, not here.
Result<void> run_setup(const SetupSteps& steps);

} // namespace qb
