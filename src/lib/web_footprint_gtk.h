#pragma once

// The web engine's settings that decide how much memory the program's web processes take: the
// context's cache model and memory-pressure limits, and each view's hardware-acceleration
// policy, chosen once per process from the machine's OpenGL renderer.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include "lib/acceleration_policy.h"

namespace qb::footprint {

// How the renderer probe is started: the program, its whole argument list and its whole
// environment, fixed when the command is made, and how long the probe may take.
struct ProbeCommand {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::chrono::milliseconds limit{5000};
};

// A view's wait for the probe's answer: a frame's worth, so a probe that hangs in its driver
// never holds up a window.
inline constexpr std::chrono::milliseconds kProbeWait{16};

// The machine's acceleration policy: the user's choice, or what a probe process (a short-lived
// copy of the program that asks the GL driver for its renderer) reports. The probe runs beside
// start-up. A view made before it answers draws without the GPU for the moment and gets the
// answer when it arrives. Everything here happens on the GTK thread; the answer arrives through
// the default main context.
class AccelerationProbe {
public:
  // No command: the policy follows from the user's choice alone (no probe is needed, or no GL
  // device exists to ask).
  AccelerationProbe(AccelerationOverride user_choice, std::optional<ProbeCommand> command);
  // Ends a probe that is still running.
  ~AccelerationProbe();
  AccelerationProbe(const AccelerationProbe&) = delete;
  AccelerationProbe& operator=(const AccelerationProbe&) = delete;

  // Sets the policy on the view settings: the answer if it is there within kProbeWait,
  // otherwise "never" now and the answer once it arrives.
  void apply(WebKitSettings* settings);

  // The policy, once known.
  [[nodiscard]] const std::optional<Acceleration>& answer() const noexcept { return answer_; }

private:
  static gboolean on_output(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_reap(gpointer self);
  static gboolean on_deadline(gpointer self);

  // Reads what the probe wrote so far; true once its output is complete or unusable.
  bool read_output();
  // The output has ended (or become unusable): collects the probe, or kills it.
  void output_ended();
  // After the output ended: true once the probe has been reaped and the answer settled.
  bool try_reap();
  void settle(std::optional<std::string> renderer);
  // Kills a probe still running and leaves its reaping to GLib.
  void abandon_child();
  void remove_sources();

  AccelerationOverride user_choice_;
  std::optional<Acceleration> answer_;
  pid_t child_ = -1;
  int output_fd_ = -1;
  std::string output_;
  bool output_usable_ = true;
  std::chrono::steady_clock::time_point deadline_;
  guint output_source_ = 0;
  guint reap_source_ = 0;
  guint deadline_source_ = 0;
  // Views waiting for the answer, each with a reference held and the policy the settings had
  // before the provisional one: the answer is applied over that, as it would have been at once
  // (WebKit reads "on demand" differently over "never" than over its own default).
  struct Waiting {
    WebKitSettings* settings;
    WebKitHardwareAccelerationPolicy before;
  };
  std::vector<Waiting> waiting_;
};

// The program's probe command: this executable, started again in probe mode with a copy of the
// environment as it is now.
ProbeCommand probe_command_for_this_program();

// Reads the user's choice and the environment and starts the program's probe. The program
// calls it first thing, before any thread exists, so no other thread can be changing the
// environment meanwhile (GTK and WebKit set variables as they start). Later calls do nothing.
void start_acceleration_probe();

// Ends the program's probe if it is still running, so a probe stuck in its driver does not
// outlive the program. The answer, if any, is forgotten. On the GTK thread.
void stop_acceleration_probe();

// The one web context of the program, over `manager`, with the cache model and the
// memory-pressure limits set. Also sets the network process's limits, which WebKit reads when
// it starts that process, so this runs before the first web view exists. Null on failure.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager);

// Sets the view settings' hardware-acceleration policy for this machine (see
// AccelerationProbe::apply).
void apply_view_settings(WebKitSettings* settings);

} // namespace qb::footprint
