
#include "lib/notice_area_win32.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <winsock2.h>
// After Winsock 2, which asio needs instead of the old Winsock that windows.h brings.
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "platform/win32_window.h"

namespace qb {

namespace {

constexpr const wchar_t* kWindowClass = L"QuenbrastileNoticeArea";
constexpr const wchar_t* kTip = L"Quenbrastile";
// The icon's messages to its window, and the one icon the program shows.
constexpr UINT kIconMessage = WM_APP + 5;
constexpr UINT kIconId = 1;
// The program's icon resource (packaging/windows/program.rc.in).
constexpr WORD kProductIcon = 1;

class Win32NoticeArea final : public NoticeArea {
public:
  explicit Win32NoticeArea(NoticeOutcomeHandler on_outcome) : on_outcome_(std::move(on_outcome)) {}
  Win32NoticeArea(const Win32NoticeArea&) = delete;
  Win32NoticeArea& operator=(const Win32NoticeArea&) = delete;
  ~Win32NoticeArea() override {
    remove();
    if (hwnd_ != nullptr) {
      SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      (void)DestroyWindow(hwnd_);
    }
    if (balloon_icon_ != nullptr) {
      (void)DestroyIcon(balloon_icon_);
    }
  }

  bool start() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = kWindowClass;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return false;
    }
    // A hidden top-level window rather than a message-only one: only top-level windows hear the
    // taskbar's "TaskbarCreated" broadcast after Explorer restarts.
    hwnd_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, kTip, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            instance, this);
    if (hwnd_ == nullptr) {
      return false;
    }
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    // The small icon for the notification area; the balloon takes the large one. Without the
    // program's resource (the shell's tests) the system's application icon stands in.
    icon_ = LoadIconW(instance, MAKEINTRESOURCEW(kProductIcon)); // NOLINT: the resource id macro
    if (icon_ == nullptr) {
      icon_ = LoadIconW(nullptr, MAKEINTRESOURCEW(32512)); // NOLINT: IDI_APPLICATION, in its wide form
    }
    balloon_icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kProductIcon), // NOLINT
                                                  IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                                  GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    return true;
  }

  bool show(const DesktopNotice& notice) override {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags |= NIF_INFO;
    const std::wstring title = balloon_text(notice.title, std::size(data.szInfoTitle));
    const std::wstring body = balloon_text(notice.body, std::size(data.szInfo));
    title.copy(data.szInfoTitle, title.size());
    body.copy(data.szInfo, body.size());
    // The program's own mark in the balloon when it has one; the balloon then also stays
    // silent only if the user's settings say so.
    data.dwInfoFlags = balloon_icon_ != nullptr ? (NIIF_USER | NIIF_LARGE_ICON) : NIIF_INFO;
    data.hBalloonIcon = balloon_icon_;
    if (!added_) {
      if (Shell_NotifyIconW(NIM_ADD, &data) == FALSE) {
        return false;
      }
      added_ = true;
      // Version 4: the icon's messages name the event in the low word of lParam, and a click
      // on the balloon arrives as NIN_BALLOONUSERCLICK.
      NOTIFYICONDATAW version = icon_data();
      version.uVersion = NOTIFYICON_VERSION_4;
      (void)Shell_NotifyIconW(NIM_SETVERSION, &version);
      last_ = data;
      return true;
    }
    last_ = data;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  void remove() override {
    if (!added_) {
      return;
    }
    added_ = false;
    NOTIFYICONDATAW data = icon_data();
    (void)Shell_NotifyIconW(NIM_DELETE, &data);
  }

private:
  [[nodiscard]] NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd_;
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kIconMessage;
    data.hIcon = icon_;
    std::wstring_view(kTip).copy(data.szTip, std::size(data.szTip) - 1);
    return data;
  }

  void on_icon_message(UINT event) {
    if (!added_) {
      return;
    }
    switch (event) {
    case NIN_BALLOONUSERCLICK:
    case NIN_SELECT:
    case NIN_KEYSELECT:
      finish(NoticeOutcome::kClicked);
      break;
    case NIN_BALLOONTIMEOUT:
      // Timed out, or closed with its own button: the notice has been seen or set aside.
      finish(NoticeOutcome::kGone);
      break;
    default:
      // NIN_BALLOONHIDE and the mouse's comings and goings change nothing.
      break;
    }
  }

  void finish(NoticeOutcome outcome) {
    remove();
    if (on_outcome_) {
      on_outcome_(outcome);
    }
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = platform::win32::window_owner<Win32NoticeArea>(hwnd, message, lparam);
    if (message == WM_NCCREATE || self == nullptr) {
      return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    try {
      if (message == kIconMessage && HIWORD(lparam) == kIconId) {
        self->on_icon_message(LOWORD(lparam));
        return 0;
      }
      if (message == self->taskbar_created_ && self->taskbar_created_ != 0 && self->added_) {
        // Explorer restarted and forgot the icon: the notice still stands, so it comes back.
        self->added_ = false;
        NOTIFYICONDATAW data = self->last_;
        if (Shell_NotifyIconW(NIM_ADD, &data) != FALSE) {
          self->added_ = true;
          NOTIFYICONDATAW version = self->icon_data();
          version.uVersion = NOTIFYICON_VERSION_4;
          (void)Shell_NotifyIconW(NIM_SETVERSION, &version);
        }
        return 0;
      }
    } catch (...) {
      // Nothing may cross into the system's message dispatch.
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }

  NoticeOutcomeHandler on_outcome_;
  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;         // shared, never destroyed
  HICON balloon_icon_ = nullptr; // loaded at its size, ours to destroy
  UINT taskbar_created_ = 0;
  bool added_ = false;
  NOTIFYICONDATAW last_{};
};

} // namespace

std::unique_ptr<NoticeArea> make_notice_area(NoticeOutcomeHandler on_outcome) {
  auto area = std::make_unique<Win32NoticeArea>(std::move(on_outcome));
  if (!area->start()) {
    return nullptr;
  }
  return area;
}

std::wstring balloon_text(std::string_view text, std::size_t capacity) {
  // The notice's texts are well-formed UTF-8 already (desktop_notice made them so).
  std::wstring wide;
  if (!text.empty()) {
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    wide.resize(static_cast<std::size_t>(std::max(length, 0)));
    (void)MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  }
  if (capacity == 0) {
    return {};
  }
  const std::size_t room = capacity - 1; // the terminating zero
  if (wide.size() <= room) {
    return wide;
  }
  if (room == 0) {
    return {};
  }
  // One unit is kept for the ellipsis; a high surrogate left alone at the cut goes too.
  std::size_t cut = room - 1;
  if (cut > 0 && wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF) {
    --cut;
  }
  wide.resize(cut);
  wide.push_back(L'\u2026');
  return wide;
}

} // namespace qb
