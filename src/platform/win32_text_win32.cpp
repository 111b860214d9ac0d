/*
 * Converts text between UTF-8 and UTF-16 and builds a readable reason from a system error code.
 * Both conversions ask the system twice, first for the needed size and then to fill a string of
 * exactly that size. `error_text` passes the system's wide message through `narrow` before joining
 * it to the caller's words.
 */
#include <climits>

#include "platform/win32_text.h"

namespace qb::platform::win32 {

std::wstring widen(std::string_view text) {
  // The system calls take the length as an int and treat zero as an error, so an empty text and
  // one above INT_MAX both give an empty result.
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
  if (needed > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed);
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
  if (needed > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
  }
  return out;
}

std::string error_text(std::string_view what, DWORD code) {
  wchar_t* message = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer in `message`, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
  // arguments are passed.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring_view text =
      length > 0 && message != nullptr ? std::wstring_view(message, length) : std::wstring_view();
  // The system's messages end with a line break and often a full stop, which the reason's
  // own punctuation follows.
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.')) {
    text.remove_suffix(1);
  }
  std::string out(what);
  out += ": ";
  // `text` views the system's buffer, so it is copied before that is freed.
  out += text.empty() ? std::string("system error") : narrow(text);
  out += " (" + std::to_string(code) + ")";
  if (message != nullptr) {
    LocalFree(message);
  }
  return out;
}

} // namespace qb::platform::win32
