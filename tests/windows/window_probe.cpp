// Looks at the first dialog window an installer shows, as a person at the screen would, and
// answers a message box with "No".
//
//   qb_window_probe.exe <report file> <text> <seconds>
//
// Waits up to <seconds> for a visible top-level dialog window (class "#32770", which both
// NSIS's wizard and a message box are). When one of its texts contains <text>, it is taken for
// the message box the test waits for: the report file gets "box" and the window's texts, one a
// line, and the box is answered with "No". A dialog without <text> is the installer's wizard:
// the report gets "wizard" and its texts. Exit status 0 with a report, 1 for a wrong command
// line, 2 when no dialog appeared in time.

#include <cwchar>
#include <string>
#include <vector>

// <shellapi.h> needs the declarations of <windows.h> before it, an order the include sorting
// would undo.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace {

std::wstring text_of(HWND window) {
  std::wstring text(1024, L'\0');
  const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return text;
}

BOOL CALLBACK collect_child(HWND child, LPARAM texts) {
  auto* found = reinterpret_cast<std::vector<std::wstring>*>(texts); // NOLINT(performance-no-int-to-ptr)
  if (auto text = text_of(child); !text.empty()) {
    found->push_back(std::move(text));
  }
  return TRUE;
}

BOOL CALLBACK find_dialog(HWND window, LPARAM result) {
  wchar_t name[64] = {};
  if (IsWindowVisible(window) != 0 && GetClassNameW(window, name, 64) > 0 &&
      std::wcscmp(name, L"#32770") == 0) {
    *reinterpret_cast<HWND*>(result) = window; // NOLINT(performance-no-int-to-ptr)
    return FALSE;
  }
  return TRUE;
}

std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                      nullptr);
  return out;
}

bool write_report(const wchar_t* path, const std::string& report) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD written = 0;
  const bool ok = WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr) != 0;
  CloseHandle(file);
  return ok && written == report.size();
}

} // namespace

int main() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr || count != 4) {
    return 1;
  }
  const std::wstring wanted = arguments[2];
  const int tenths = 10 * _wtoi(arguments[3]);
  int status = 2;
  for (int waited = 0; waited < tenths && status == 2; ++waited) {
    HWND dialog = nullptr;
    EnumWindows(find_dialog, reinterpret_cast<LPARAM>(&dialog));
    std::vector<std::wstring> texts;
    if (dialog != nullptr) {
      texts.push_back(text_of(dialog));
      EnumChildWindows(dialog, collect_child, reinterpret_cast<LPARAM>(&texts));
    }
    // A dialog still being built has no texts in its children yet: look again.
    if (texts.size() < 2) {
      Sleep(100);
      continue;
    }
    bool is_box = false;
    std::string report;
    for (const auto& text : texts) {
      is_box = is_box || text.find(wanted) != std::wstring::npos;
      report += utf8(text) + "\n";
    }
    report = (is_box ? "box\n" : "wizard\n") + report;
    if (is_box) {
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
    }
    status = write_report(arguments[1], report) ? 0 : 1;
  }
  LocalFree(static_cast<HLOCAL>(arguments));
  return status;
}
