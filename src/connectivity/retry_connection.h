#pragma once

// The startup page's "open the workspace" step: `retry_connection` gives the automatic update
// check a short moment to finish, then replaces the startup window with the Update window
// (when an update should be offered) or the workspace, and closes the startup window.

#include <chrono>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "support/result.h"
#include "updates/updater_state.h"

namespace qb::connectivity {

inline constexpr std::chrono::milliseconds kWaitLimit{1200};
inline constexpr std::chrono::milliseconds kPollInterval{40};

inline constexpr std::string_view kStartupWindowOnly =
    "This action is available only from the startup window.";
inline constexpr std::string_view kUpdateWindowFailed = "Quenbrastile could not open its update window.";
inline constexpr std::string_view kMainWindowFailed = "Quenbrastile could not open its main window.";
inline constexpr std::string_view kStartupCloseFailed = "The startup window could not be closed.";

// The window work the hand-over needs. The shell forwards each call to the GTK thread and
// completes it with the result; the waiting task never blocks a thread.
class HandOverWindows {
public:
  virtual ~HandOverWindows() = default;
  virtual asio::awaitable<Result<void>> open_update_window() = 0;
  virtual asio::awaitable<Result<void>> open_main_window() = 0;
  // A normal close of the calling (startup) window.
  virtual asio::awaitable<Result<void>> close_startup_window() = 0;
};

// Runs on the runtime. `caller_label` is the calling window's label as the shell holds it;
// `updater` and `windows` must outlive the task.
asio::awaitable<Result<void, UserSentence>>
retry_connection(std::string caller_label, const updates::UpdaterState& updater, HandOverWindows& windows);

} // namespace qb::connectivity
