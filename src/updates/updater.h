#pragma once

// The updater's behaviour on UpdaterState: starting and failing a check, the check itself
// (endpoint, signed manifest, high-water record, then offer / up to date / failure), putting
// an update off, and installing the offered release (download, verify, hand to the install
// facility). The pages see only the fixed sentences below; every other reason stays internal.
// Window moves go through a small interface the shell implements, so all of this runs in
// tests without a window system.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/http_client.h"
#include "platform/installer.h"
#include "support/result.h"
#include "support/runtime.h"
#include "updates/artifact_download.h"
#include "updates/high_water.h"
#include "updates/update_check.h"
#include "updates/updater_state.h"

namespace qb::updates {

inline constexpr std::string_view kStateNotChanged = "The updater state could not be changed.";
inline constexpr std::string_view kStateNotRead = "The updater state could not be read.";
inline constexpr std::string_view kCheckInProgress = "An update check is already in progress.";
inline constexpr std::string_view kInstallInProgress = "An update installation is already in progress.";
inline constexpr std::string_view kNothingToInstall = "There is no update ready to install.";
inline constexpr std::string_view kCannotDefer = "This required update cannot be deferred.";
inline constexpr std::string_view kUpdateWindowNotClosed = "The update window could not be closed.";
inline constexpr std::string_view kInstallNotPrepared = "The pending update could not be prepared.";
inline constexpr std::string_view kNoPublicKey = "Update checking is not available in this build.";
inline constexpr std::string_view kInstallFailed = "The update could not be installed. Please try again.";
// kCheckFailedMessage (high_water.h) is the generic sentence of every other failed check.

// The window moves the updater asks for. The shell implements them on the GTK thread.
class UpdaterWindows {
public:
  virtual ~UpdaterWindows() = default;
  // Safe from any thread; the work happens on the window thread later and its failure is ignored.
  virtual void open_update_window_over_main() = 0;
  virtual void open_update_window() = 0;
  virtual void return_to_workspace() = 0;
  // Called on the window thread (dismissing runs there): closes the Update window without
  // passing through its close-request handling.
  virtual Result<void> close_update_window() = 0;
};

enum class CheckKind : std::uint8_t { kAutomatic, kManual };

// Everything the updater needs from the running program. for_build() gives the build's
// endpoint, key and hosts; tests point it at their own server, key, folder and clocks.
struct UpdaterContext {
  // The state, the public key (trimmed; empty disables the updater), the manifest settings,
  // the running version, the clocks and the data folder of the high-water record.
  HighWaterContext high_water;
  // Configures the update-check facility for one check.
  std::function<Result<std::shared_ptr<UpdateCheckFacility>>()> configure_check;
  // The network layer the installer client is made on.
  std::function<Result<std::shared_ptr<http::Network>>()> network;
  DownloadSettings download;
  platform::UpdateInstaller* installer = nullptr;
  UpdaterWindows* windows = nullptr;

  [[nodiscard]] UpdaterState& state() const { return *high_water.state; }

  static UpdaterContext for_build(UpdaterState& state, UpdaterWindows& windows,
                                  platform::UpdateInstaller& installer);
};

using StatusResult = Result<UpdateStatusRecord, UserSentence>;

// Marks the updater busy with a check ("checking") and emits the record; refuses while a check
// or an installation runs.
Result<void, UserSentence> begin_check(UpdaterState& state);

// Ends a check as "failed" with message; the release on offer and its installability stay.
UpdateStatusRecord fail_check(UpdaterState& state, std::string_view message);

// The check after begin_check succeeded: the record it left, or the failure's sentence (the
// "failed" record has been emitted as well).
asio::awaitable<StatusResult> run_update_check(const UpdaterContext& context, CheckKind kind);

// Once at start-up: begin_check, then the check as a task of the runtime (its result is
// dropped). When a check is refused the current record is emitted instead.
void start_automatic_check(std::shared_ptr<const UpdaterContext> context, Runtime& runtime);

// The `check_for_updates` command after its caller check.
asio::awaitable<StatusResult> check_for_updates(const UpdaterContext& context);

// The `get_update_status` command after its caller check.
StatusResult get_update_status(const UpdaterState& state);

// "Later" on the Update window, from the `dismiss_update` command or the window's close
// request: refuses while busy or for a forced release, otherwise remembers the version, closes
// the window and returns to the workspace. Runs on the window thread.
Result<void, UserSentence> dismiss_update_core(const UpdaterContext& context);

// The first part of `install_pending_update`: marks the updater busy installing and hands out
// a copy of what the download needs.
Result<PendingInstall, UserSentence> begin_install(const UpdaterContext& context);

enum class InstallAnswer : std::uint8_t {
  // The installer runs and the program is ending: the command gives no answer.
  kProgramEnding,
  // The installer was started but the program goes on: the command answers null.
  kStartedWithoutExit,
};

// Download, verify and hand to the install facility (after begin_install).
asio::awaitable<Result<InstallAnswer, UserSentence>> download_and_install(const UpdaterContext& context,
                                                                          PendingInstall pending);

// The `install_pending_update` command after its caller check: begin_install, then
// download_and_install.
asio::awaitable<Result<InstallAnswer, UserSentence>> install_pending_update(const UpdaterContext& context);

// The installer's file name: the last segment of its download URL.
std::string installer_file_name(std::string_view download_url);

} // namespace qb::updates
