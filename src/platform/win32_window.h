#pragma once

// The object a window of ours works for, for the window procedures of the Windows
// implementations (only *_win32.cpp and *_webview2.cpp files include this header).

#include <windows.h>

namespace qb::platform::win32 {

// The window's owner: the creation parameter CreateWindowExW was given, kept in the window's
// user data from WM_NCCREATE on. Null before that message, and after the owner cleared the user
// data on its way out.
template <typename Owner> Owner* window_owner(HWND window, UINT message, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam); // NOLINT: the message's own type
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams)); // NOLINT
  }
  return reinterpret_cast<Owner*>(GetWindowLongPtrW(window, GWLP_USERDATA)); // NOLINT
}

} // namespace qb::platform::win32
