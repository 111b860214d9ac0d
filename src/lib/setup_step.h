#pragma once

// The setup step: what runs once on the GTK thread right after the startup window exists.
// Its order is fixed here; each step is a hook that the part owning it fills in. The step
// never waits for the network: everything that talks to it runs as a task it starts.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/api_state.h"
#include "support/result.h"
#include "support/runtime.h"
#include "updates/updater.h"

namespace qb {

struct SetupSteps {
  // Builds ApiState (reads the session file, prepares the HTTP client) and puts it under
  // management. Its failure ends the process. The program starts the build here and finishes
  // it off the GTK thread, since reading the session file may wait on the user's key store;
  // a build that fails later ends the process the same way.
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

// The message of a fatal failure of the startup window or the setup step; the error's
// description follows it on the same line.
inline constexpr std::string_view kSetupFailure = "Quenbrastile could not finish starting";

// The one line written to the standard error stream when start-up fails.
std::string fatal_startup_line(std::string_view message, std::string_view detail = {});

// The first two steps: build ApiState from `config` and hand it to `manage`, which keeps it
// for the life of the process. A failure carries the state's sentence as its description and
// manages nothing. Building may wait briefly for the user's key store, once, at start-up.
std::function<Result<void>()> api_state_step(api::ApiStateConfig config,
                                             std::function<void(std::unique_ptr<api::ApiState>)> manage);

// The updater's three steps: restore the high-water record (true when the release it shows is
// forced), start the deadline watcher and start the automatic check, both on `runtime`.
void install_updater_steps(SetupSteps& steps, const std::shared_ptr<const updates::UpdaterContext>& context,
                           Runtime& runtime);

// Runs the steps in their order. Fails when a hook is missing (before running any step, so a
// forgotten hook never passes for a step that succeeded) and when ApiState cannot be built; a
// failed restore of the high-water record is reported by its owner as update status, not here.
Result<void> run_setup(const SetupSteps& steps);

} // namespace qb
