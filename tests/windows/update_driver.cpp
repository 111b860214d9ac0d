// The updater's Windows road without a shell: the real update check (endpoint, signed manifest
// with its "windows-x86_64" member, high-water record), then the real installation (download,
// size, digest and signature checks, the Windows installer start with "/P" "/UPDATE" "/PID="),
// exactly as the Update window's "Install" runs them, against the dev build's settings.
//
//   qb_update_driver.exe <data folder> <log file>
//
// The data folder takes the high-water record (a test's own folder, not the user's). Every
// update-status record the updater emits is appended to the log file as one JSON line, then a
// last line {"result": ...}. The log is a file rather than the standard output because the
// started installer must not inherit a pipe that a test waits on.
//
// Exit status: 0 when the installer was started and this program is ending (as the real
// program ends), 2 when the check offered no update, 3 when the installation failed (the
// record says "failed"), 4 when the installer started but the program was not told to end,
// 1 for a wrong command line.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http_client.h"
#include "platform/installer.h"
#include "support/runtime.h"
#include "updates/updater.h"
#include "updates/updater_state.h"

// <shellapi.h> needs the declarations of <windows.h> before it, an order the include sorting
// would undo; both come after asio's headers, which need <winsock2.h> before <windows.h>.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace {

// No windows: the updater's window moves have nothing to move.
class NoWindows final : public qb::updates::UpdaterWindows {
public:
  void open_update_window_over_main() override {}
  void open_update_window() override {}
  void return_to_workspace() override {}
  qb::Result<void> close_update_window() override { return {}; }
};

// Keeps every emitted record; the updater emits from the runtime's threads.
class RecordLog final : public qb::updates::UpdateEventSink {
public:
  void emit_update_status(const qb::updates::UpdateStatusRecord& record) override {
    const std::scoped_lock lock(mutex_);
    lines_.push_back(qb::updates::to_json(record).dump());
  }

  std::vector<std::string> lines() const {
    const std::scoped_lock lock(mutex_);
    return lines_;
  }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::vector<std::filesystem::path> arguments() {
  int count = 0;
  wchar_t** raw = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::filesystem::path> found;
  if (raw == nullptr) {
    return found;
  }
  for (int i = 1; i < count; ++i) {
    found.emplace_back(raw[i]);
  }
  LocalFree(static_cast<HLOCAL>(raw));
  return found;
}

int finish(const std::filesystem::path& log_file, const RecordLog& log, const nlohmann::json& result,
           int status) {
  std::ofstream out(log_file, std::ios::binary | std::ios::trunc);
  for (const auto& line : log.lines()) {
    out << line << '\n';
  }
  out << nlohmann::json{{"result", result}}.dump() << '\n';
  out.flush();
  return out ? status : 1;
}

} // namespace

int main() {
  const auto args = arguments();
  if (args.size() != 2) {
    return 1;
  }
  const std::filesystem::path data_dir = args[0];
  const std::filesystem::path log_file = args[1];
  if (!qb::http::ensure_tls_provider()) {
    return 1;
  }

  qb::updates::UpdaterState state;
  RecordLog log;
  state.set_event_sink(&log);
  NoWindows windows;
  bool told_to_end = false;
  const auto installer = qb::platform::make_update_installer([&told_to_end] {
    told_to_end = true;
    return true;
  });
  auto context = qb::updates::UpdaterContext::for_build(state, windows, *installer);
  context.high_water.data_dir = [data_dir]() -> qb::Result<std::filesystem::path> { return data_dir; };

  int status = 0;
  nlohmann::json result;
  {
    qb::Runtime runtime;
    auto checked = runtime.spawn_future(qb::updates::check_for_updates(context)).get();
    if (!checked || checked->status != qb::updates::UpdateStatus::kAvailable) {
      result = {{"check", checked ? nlohmann::json(qb::updates::to_json(*checked))
                                  : nlohmann::json(checked.error().text())}};
      status = 2;
    } else {
      auto installed = runtime.spawn_future(qb::updates::install_pending_update(context)).get();
      if (!installed) {
        result = {{"install", installed.error().text()}};
        status = 3;
      } else if (*installed == qb::updates::InstallAnswer::kProgramEnding && told_to_end) {
        result = {{"install", "installer started"}};
      } else {
        result = {{"install", "installer started, program kept"}};
        status = 4;
      }
    }
    runtime.stop();
  }
  // The installer waits for this process to end; nothing in flight is worth waiting for.
  if (auto network = qb::http::Network::shared()) {
    (*network)->cancel_all();
  }
  state.set_event_sink(nullptr);
  return finish(log_file, log, result, status);
}
