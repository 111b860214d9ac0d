// The program the Windows installer tests pack as quenbrastile.exe: the real program (the
// shell's `run_with`, its setup step, commands, windows and updater) with the scripted web view
// in place of the WebView2 loader, because the runtime cannot run under Wine. It is linked once
// per version (like the Linux update test's second program). Its pages are played from this
// entry point, which is the only code here that is not the program's own:
//
//   quenbrastile.exe                       records its start, waits for the start-up window and
//                                          closes it, so the program ends as a user's would
//   quenbrastile.exe --hold-until <file>   the same, but the window stays until <file> exists
//                                          (at most two minutes), so a test can keep an old
//                                          version running while an update waits for it
//
// A start is one JSON line appended to the file that the environment variable
// QB_TEST_START_LOG names: {"version", "pid", "arguments" (their count), "note", "codePage",
// "dpiAwareness"}. "note" is what the real updates library makes of the installer's failure
// note at start-up (restore_install_failure, as the setup step runs it): the sentence the About
// and Update windows would show, or null. "codePage" and "dpiAwareness" show that the
// application manifest took effect. The installer starts the new version without arguments,
// and the variables reach it through the installer's environment.
//
// The updater's road: when QB_TEST_ROAD_VERSION names this program's version, the pages play a
// user who updates. The start-up page asks to go on (the real setup step against the service
// the build talks to), the setup step's check opens the Update window, whose page reads the
// status and sends "Update and restart". The program then ends by itself when the installer
// has started; after a failed installation the user puts the update off and closes it. What
// the pages saw is appended as one JSON line to the file QB_TEST_ROAD_LOG names, when the
// program has ended (a version that the installer starts again after a failure plays once more).
// Any other version started with these variables (the new version the installer starts) plays
// the start-up page's hand-over to the workspace, through the real setup step, and is closed.

#include <atomic>
#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <qb/settings.h>

#include "lib/webview2_entry.h"
#include "scripted_webview2.h"
#include "updates/high_water.h"
#include "updates/install_failure.h"
#include "updates/updater_state.h"

// <shellapi.h> needs the declarations of <windows.h> before it, an order the include sorting
// would undo.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace {

using namespace std::chrono_literals;
namespace sw = qb::scripted_webview2;

std::wstring environment(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 || length >= value.size()) {
    return {};
  }
  value.resize(length);
  return value;
}

// The failure note as the program reads it at start-up, from the real application data folder.
// Reading it here changes nothing the program's own reading would not: a note about a newer
// version stays, any other note is removed either way.
nlohmann::json failure_note() {
  qb::updates::UpdaterState state;
  const auto context = qb::updates::HighWaterContext::for_build(state, [] {});
  qb::updates::restore_install_failure(context);
  auto locked = state.lock_state();
  if (!locked || !(*locked)->install_failure) {
    return nullptr;
  }
  return qb::updates::install_failure_sentence(*(*locked)->install_failure).text();
}

// What the manifest's DPI settings gave the process: "per-monitor-v2" where Windows has it,
// "per-monitor" where only the first version exists (Wine 8), else the awareness level (0 is
// the "unaware" of a program without a manifest).
nlohmann::json dpi_awareness() {
  const DPI_AWARENESS_CONTEXT context = GetThreadDpiAwarenessContext();
  if (AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) != 0) {
    return "per-monitor-v2";
  }
  const DPI_AWARENESS awareness = GetAwarenessFromDpiAwarenessContext(context);
  if (awareness == DPI_AWARENESS_PER_MONITOR_AWARE) {
    return "per-monitor";
  }
  return static_cast<int>(awareness);
}

// One whole line per start, written with FILE_APPEND_DATA so two programs starting at once
// cannot overwrite each other's line.
bool record_start(int argument_count) {
  const std::wstring log = environment(L"QB_TEST_START_LOG");
  if (log.empty()) {
    return true;
  }
  const nlohmann::json start = {
      {"version", std::string(qb::settings::kVersion)},
      {"pid", GetCurrentProcessId()},
      {"arguments", argument_count},
      {"note", failure_note()},
      {"codePage", GetACP()},
      {"dpiAwareness", dpi_awareness()},
  };
  const std::string line = start.dump() + "\n";
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) != 0 &&
                  written == line.size() && FlushFileBuffers(file) != 0;
  CloseHandle(file);
  return ok;
}

bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string invoke(int id, std::string_view command) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + std::string(command) + R"(","args":{}})";
}

// The program on its UI thread, and what the pages need to know of it.
class Program {
public:
  explicit Program(sw::Runtime& scripted) : scripted_(scripted) {
    thread_ = std::thread([this] {
      std::string name = "quenbrastile";
      char* argv[] = {name.data(), nullptr};
      status_ = qb::webview2::run_with(1, argv, scripted_.entry());
      scripted_.finish_ui_thread();
      ended_ = true;
    });
  }
  ~Program() {
    if (!ended_) {
      // A program that never ended has already failed its test; nothing is left to wait for.
      ExitProcess(4);
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool ended() const { return ended_; }

  // The newest live view showing `path`, once there is one; nothing when the program ended
  // first (a start handed over to the running instance shows no window) or after `limit`.
  std::optional<sw::View> wait_for_view(const char* path, std::chrono::milliseconds limit = 60s) {
    sw::View found;
    const bool seen = wait_in_slices(
        [&] {
          found = scripted_.view_showing(path);
          return static_cast<bool>(found) || ended_;
        },
        limit);
    if (!seen || !found) {
      return std::nullopt;
    }
    return found;
  }

  // The first text beginning with `prefix` that the shell posted to the view; nothing when the
  // program ended first or after `limit`.
  std::optional<std::string> wait_for_post(const sw::View& view, const std::string& prefix,
                                           std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    (void)wait_in_slices(
        [&] {
          for (const auto& message : view.record().posted) {
            if (message.text.starts_with(prefix)) {
              found = message.text;
              return true;
            }
          }
          return ended_.load();
        },
        limit);
    return found;
  }

  // Closes every window that is still open, as the user would, until the program has ended: a
  // window may open while others close (the Update window after a check), and the Update
  // window's close is its "Later", which the updater may refuse while it is busy.
  int close_all() {
    for (int round = 0; round < 240 && !ended_; ++round) {
      for (const auto& view : scripted_.views()) {
        const sw::ViewRecord record = view.record();
        if (!record.closed && record.parent != nullptr) {
          PostMessageW(record.parent, WM_CLOSE, 0, 0);
        }
      }
      Sleep(500);
    }
    return wait_for_end();
  }

  // The program's exit status; 4 when it did not end within two minutes.
  int wait_for_end() {
    for (int waited = 0; waited < 1200 && !ended_; ++waited) {
      Sleep(100);
    }
    if (!ended_) {
      return 4;
    }
    thread_.join();
    return status_;
  }

private:
  // Waits for `done` in short slices. Each check runs on the program's UI thread; one posted
  // just as that thread ends is never run, and its wait lasts its whole limit, so a slice bounds
  // what such a check costs once the program has ended (after an installer start, a wait of the
  // whole limit would keep this process past the installer's wait for it).
  bool wait_in_slices(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (scripted_.wait_until(done, std::chrono::milliseconds(250))) {
        return true;
      }
      if (ended_ || std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
    }
  }

  sw::Runtime& scripted_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  int status_ = -1;
};

// The texts the shell posted to a view: replies and events, in order.
nlohmann::json posted_texts(const sw::View& view) {
  nlohmann::json texts = nlohmann::json::array();
  for (const auto& message : view.record().posted) {
    texts.push_back(message.text);
  }
  return texts;
}

// A user who updates: see the comment at the top.
int play_update(Program& program, const std::wstring& log_file) {
  nlohmann::json road = {{"version", std::string(qb::settings::kVersion)}, {"pid", GetCurrentProcessId()}};
  int status = 0;
  if (auto startup = program.wait_for_view("/index.html")) {
    startup->send(invoke(1, "retry_connection"));
    // With an update on offer the start-up window hands over to the Update window (or the
    // workspace, when the automatic check had not answered yet, and the Update window follows).
    auto update = program.wait_for_view("/update.html");
    road["startupClosed"] = startup->record().closed;
    if (update) {
      update->send(invoke(2, "get_update_status"));
      const auto answer = program.wait_for_post(*update, R"({"id":2,)", 10s);
      road["updateStatus"] = answer ? nlohmann::json(*answer) : nlohmann::json(nullptr);
      update->send(invoke(3, "install_pending_update"));
      // Either the program ends because the installer started, or the page gets an answer.
      const auto installed = program.wait_for_post(*update, R"({"id":3,)", 120s);
      road["install"] = installed ? nlohmann::json(*installed) : nlohmann::json(nullptr);
      // The answer may come before the end: the program still ends by itself once the
      // installer has started.
      const bool refused = installed && installed->find(R"("ok":false)") != std::string::npos;
      for (int waited = 0; waited < 300 && !refused && !program.ended(); ++waited) {
        Sleep(100);
      }
      road["updatePosts"] = posted_texts(*update);
      if (refused) {
        // The user puts the update off before closing the program.
        update->send(invoke(4, "dismiss_update"));
        const auto later = program.wait_for_post(*update, R"({"id":4,)", 10s);
        road["later"] = later ? nlohmann::json(*later) : nlohmann::json(nullptr);
      }
      road["endedByItself"] = program.ended();
    }
  }
  status = program.ended() ? program.wait_for_end() : program.close_all();
  road["status"] = status;
  std::ofstream(std::filesystem::path(log_file), std::ios::binary | std::ios::app) << road.dump() << '\n';
  return status;
}

// A version that is not the one updating, started while the road is played (the new version
// the installer starts): the start-up page asks to go on, the real setup step answers against
// the service, and the start-up window hands over to the workspace. Then the user closes it.
int play_hand_over(Program& program, const std::wstring& log_file) {
  nlohmann::json road = {{"version", std::string(qb::settings::kVersion)}, {"pid", GetCurrentProcessId()}};
  if (auto startup = program.wait_for_view("/index.html")) {
    startup->send(invoke(1, "retry_connection"));
    const auto workspace = program.wait_for_view("/client.html");
    road["workspace"] = workspace.has_value();
    road["startupClosed"] = startup->record().closed;
  }
  const int status = program.ended() ? program.wait_for_end() : program.close_all();
  road["status"] = status;
  std::ofstream(std::filesystem::path(log_file), std::ios::binary | std::ios::app) << road.dump() << '\n';
  return status;
}

// A plain start: the start-up window shows, then closes (when the held file exists).
int play_start(Program& program, const std::optional<std::wstring>& hold_until) {
  if (program.wait_for_view("/index.html") && hold_until) {
    for (int waited = 0; waited < 1200 && !exists(*hold_until) && !program.ended(); ++waited) {
      Sleep(100);
    }
  }
  return program.ended() ? program.wait_for_end() : program.close_all();
}

} // namespace

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) {
    return 2;
  }
  std::optional<std::wstring> hold_until;
  if (count == 3 && std::wcscmp(arguments[1], L"--hold-until") == 0) {
    hold_until = arguments[2];
  }
  const bool recorded = record_start(count - 1);
  LocalFree(static_cast<HLOCAL>(arguments));
  if (!recorded) {
    return 3;
  }

  const std::wstring road_version = environment(L"QB_TEST_ROAD_VERSION");
  const std::wstring road_log = environment(L"QB_TEST_ROAD_LOG");
  const std::wstring version(qb::settings::kVersion.begin(), qb::settings::kVersion.end());
  sw::Runtime scripted;
  Program program(scripted);
  int status = 0;
  if (!road_log.empty()) {
    status = road_version == version ? play_update(program, road_log) : play_hand_over(program, road_log);
  } else {
    status = play_start(program, hold_until);
  }
  return status;
}
