// The program the Windows installer tests pack in place of quenbrastile.exe, which needs the
// WebView2 shell that these machines cannot build. It is linked once per version (like the
// Linux update test's second program) and does only what the tests need to see from outside:
//
//   quenbrastile.exe                       records its start and ends
//   quenbrastile.exe --hold-until <file>   records its start, then runs until <file> exists
//                                          (at most two minutes), so a test can keep an old
//                                          version running while an update waits for it
//
// A start is one line "<version> <process id> <argument count>" appended to the file that the
// environment variable QB_TEST_START_LOG names; the installer starts the new version without
// arguments, and the variable reaches it through the installer's environment.

#include <cwchar>
#include <string>

#include <qb/settings.h>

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

// One whole line per start, written with FILE_APPEND_DATA so two programs starting at once
// cannot overwrite each other's line.
bool record_start(int argument_count) {
  const std::wstring log = environment(L"QB_TEST_START_LOG");
  if (log.empty()) {
    return true;
  }
  const std::string line = std::string(qb::settings::kVersion) + " " + std::to_string(GetCurrentProcessId()) +
                           " " + std::to_string(argument_count) + "\n";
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
