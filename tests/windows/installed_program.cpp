// The program the Windows installer tests pack in place of quenbrastile.exe. It is linked once
// per version (like the Linux update test's second program) and does only what the tests need
// to see from outside:
//
//   quenbrastile.exe                       records its start and ends
//   quenbrastile.exe --hold-until <file>   records its start, then runs until <file> exists
//                                          (at most two minutes), so a test can keep an old
//                                          version running while an update waits for it
//
// A start is one JSON line appended to the file that the environment variable
// QB_TEST_START_LOG names: {"version", "pid", "arguments" (their count), "note", "codePage",
// "dpiAwareness"}. "note" is what the real updates library makes of the installer's failure
// note at start-up (restore_install_failure, as the program runs it): the sentence the About
// and Update windows would show, or null. "codePage" and "dpiAwareness" show that the
// application manifest took effect. The installer starts the new version without arguments,
// and the variable reaches it through the installer's environment.

#include <cwchar>
#include <string>

#include <nlohmann/json.hpp>
#include <qb/settings.h>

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

bool exists(const wchar_t* path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

} // namespace

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) {
    return 2;
  }
  const int status = record_start(count - 1) ? 0 : 3;
  if (status == 0 && count == 3 && std::wcscmp(arguments[1], L"--hold-until") == 0) {
    for (int waited = 0; waited < 1200 && !exists(arguments[2]); ++waited) {
      Sleep(100);
    }
  }
  LocalFree(static_cast<HLOCAL>(arguments));
  return status;
}
