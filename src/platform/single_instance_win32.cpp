#include <algorithm>
#include <chrono>
#include <utility>

#include <windows.h>
// The header below needs windows.h before it.
#include <shellapi.h>

#include "platform/single_instance.h"
#include "platform/win32_text.h"
#include "platform/win32_window.h"

namespace qb::platform {
namespace {

// Marks our WM_COPYDATA messages; any other sender's message is refused unread.
constexpr ULONG_PTR kForwardedStartTag = 0x51425354; // "QBST"
constexpr const wchar_t* kWindowClass = L"QuenbrastileSingleInstanceWindow";
// How long a later start keeps trying to reach the running instance: it may itself be starting
// (the mutex is owned, its window not there yet) or ending (then this start becomes the first).
constexpr auto kReachTimeout = std::chrono::seconds(5);
constexpr DWORD kRetryPauseMs = 25;
// How long one hand-over waits for the running instance's answer. A running instance answers
// within milliseconds while its loop turns. One that does not read its messages (busy, or
// ending while it still holds the claim) is asked again after this, and in between this start
// waits on the mutex, so it takes over as soon as the claim is released or its owner dies. A
// hand-over answered late may arrive twice; the instance only comes forward again.
constexpr UINT kAnswerTimeoutMs = 500;

bool is_plain_name(std::string_view name) {
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
  });
}

// The claim owns the named mutex: a later start that finds it owned hands its start over, and
// one that finds it free (released, or abandoned by a process that died) becomes the instance.
// Ownership belongs to the thread that claimed, so the claim must end on that thread, as its
// window must; if it ends elsewhere, the mutex counts as abandoned once that thread is gone.
class WindowsInstanceClaim final : public InstanceClaim {
public:
  WindowsInstanceClaim(HANDLE mutex, std::function<void(ForwardedStart)> on_start)
      : mutex_(mutex), on_start_(std::move(on_start)) {}
  ~WindowsInstanceClaim() override {
    if (window_ != nullptr) {
      DestroyWindow(window_);
    }
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  WindowsInstanceClaim(const WindowsInstanceClaim&) = delete;
  WindowsInstanceClaim& operator=(const WindowsInstanceClaim&) = delete;
  WindowsInstanceClaim(WindowsInstanceClaim&&) = delete;
  WindowsInstanceClaim& operator=(WindowsInstanceClaim&&) = delete;

  void set_window(HWND window) { window_ = window; }

  // A message-only window (never shown, no taskbar entry) whose name is the instance's name.
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = win32::window_owner<WindowsInstanceClaim>(window, message, lparam);
    if (message == WM_COPYDATA) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      if (self == nullptr || data == nullptr || data->dwData != kForwardedStartTag ||
          data->cbData > kMaxForwardedBytes || (data->cbData > 0 && data->lpData == nullptr)) {
        return FALSE;
      }
      auto start =
          decode_forwarded_start(std::string_view(static_cast<const char*>(data->lpData), data->cbData));
      if (!start) {
        return FALSE;
      }
      if (self->on_start_) {
        self->on_start_(std::move(*start));
      }
      return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

private:
  HANDLE mutex_;
  HWND window_ = nullptr;
  std::function<void(ForwardedStart)> on_start_;
};

Result<void> register_window_class() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = &WindowsInstanceClaim::window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0) {
    if (const DWORD error = GetLastError(); error != ERROR_CLASS_ALREADY_EXISTS) {
      return fail(win32::error_text("the single-instance window class could not be registered", error));
    }
  }
  return {};
}

// Sends the start to the running instance's window; true when it took it.
bool forward_to(HWND window, const std::string& message) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // The user started this process, so it may bring windows forward; it passes that right on,
  // since the running instance is the one that shows its window.
  AllowSetForegroundWindow(owner);
  COPYDATASTRUCT data{};
  data.dwData = kForwardedStartTag;
  data.cbData = static_cast<DWORD>(message.size());
  data.lpData = const_cast<char*>(message.data()); // Sent by copy; the receiver only reads it.
  DWORD_PTR answer = FALSE;
  const LRESULT sent = SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                                           SMTO_ABORTIFHUNG | SMTO_BLOCK, kAnswerTimeoutMs, &answer);
  return sent != 0 && answer == TRUE;
}

} // namespace

ForwardedStart current_start() {
  ForwardedStart start;
  int count = 0;
  if (LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count); arguments != nullptr) {
    for (int i = 1; i < count; ++i) {
      start.arguments.push_back(win32::narrow(arguments[i]));
    }
    LocalFree(arguments);
  }
  std::wstring folder(MAX_PATH, L'\0');
  DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
  if (length > folder.size()) {
    folder.resize(length);
    length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
  }
  folder.resize(length <= folder.size() ? length : 0);
  start.working_folder = win32::narrow(folder);
  return start;
}

std::string encode_forwarded_start(const ForwardedStart& start) {
  std::string out;
  // A zero byte inside a text would split it; Windows command lines cannot hold one anyway.
  const auto append = [&out](std::string_view text) {
    out.append(text.substr(0, text.find('\0')));
    out += '\0';
  };
  append(start.working_folder);
  for (const auto& argument : start.arguments) {
    append(argument);
  }
  return out;
}

std::optional<ForwardedStart> decode_forwarded_start(std::string_view message) {
  if (message.empty() || message.size() > kMaxForwardedBytes || message.back() != '\0') {
    return std::nullopt;
  }
  ForwardedStart start;
  bool first = true;
  while (!message.empty()) {
    const std::size_t end = message.find('\0');
    std::string text(message.substr(0, end));
    message.remove_prefix(end + 1);
    if (first) {
      start.working_folder = std::move(text);
      first = false;
    } else {
      start.arguments.push_back(std::move(text));
    }
  }
  return start;
}

Result<ClaimOutcome> claim_single_instance(std::string_view name, const ForwardedStart& start,
                                           std::function<void(ForwardedStart)> on_start) {
  if (!is_plain_name(name)) {
    return fail("the single-instance name must be a plain name");
  }
  std::string message = encode_forwarded_start(start);
  if (message.size() > kMaxForwardedBytes) {
    return fail("the command line is too long to hand to the running instance");
  }
  QB_TRY_VOID(register_window_class());
  // "Local\" keeps the name inside this user's logon session: another session (another user
  // signed in at the same time) runs its own instance.
  const std::wstring wide_name = win32::widen(name);
  const std::wstring mutex_name = L"Local\\" + wide_name + L".single-instance";
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
  if (mutex == nullptr) {
    return fail(win32::error_text("the single-instance mutex could not be created", GetLastError()));
  }

  // Owning the mutex makes this process the instance; a released or abandoned mutex is free.
  const auto owned = [](DWORD waited) { return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED; };
  const auto deadline = std::chrono::steady_clock::now() + kReachTimeout;
  DWORD waited = WaitForSingleObject(mutex, 0);
  while (!owned(waited)) {
    if (waited != WAIT_TIMEOUT) {
      const DWORD error = GetLastError();
      CloseHandle(mutex);
      return fail(win32::error_text("the single-instance mutex could not be waited for", error));
    }
    if (HWND window = FindWindowExW(HWND_MESSAGE, nullptr, kWindowClass, wide_name.c_str());
        window != nullptr && forward_to(window, message)) {
      CloseHandle(mutex);
      return ClaimOutcome(ForwardedToRunningInstance{});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(mutex);
      return fail("the running instance did not answer");
    }
    // The owner may be starting (no window yet), busy, or ending; the mutex wakes this wait as
    // soon as it is released or its owner dies.
    waited = WaitForSingleObject(mutex, kRetryPauseMs);
  }

  // A mutex is owned again by the thread that owns it already: a second claim on the thread
  // that holds the instance is a later start like any other, handed to the window it made.
  if (HWND mine = FindWindowExW(HWND_MESSAGE, nullptr, kWindowClass, wide_name.c_str()); mine != nullptr) {
    DWORD owner = 0;
    if (GetWindowThreadProcessId(mine, &owner) == GetCurrentThreadId()) {
      ReleaseMutex(mutex);
      CloseHandle(mutex);
      if (forward_to(mine, message)) {
        return ClaimOutcome(ForwardedToRunningInstance{});
      }
      return fail("the running instance did not answer");
    }
  }

  auto claim = std::make_unique<WindowsInstanceClaim>(mutex, std::move(on_start));
  SetLastError(ERROR_SUCCESS);
  HWND window = CreateWindowExW(0, kWindowClass, wide_name.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), claim.get());
  if (window == nullptr) {
    // The claim releases the mutex again, so a later start is not kept waiting on a dead claim.
    const DWORD error = GetLastError();
    if (error == ERROR_SUCCESS) {
      // The system refuses windows without saying why when this process has no desktop to put
      // them on (Wine, when the session's desktop program failed to start for it).
      return fail("the single-instance window could not be created: the session's desktop is not available");
    }
    return fail(win32::error_text("the single-instance window could not be created", error));
  }
  claim->set_window(window);
  return ClaimOutcome(std::unique_ptr<InstanceClaim>(std::move(claim)));
}

} // namespace qb::platform
