#pragma once

// Helpers shared by the Windows implementations in this folder (only *_win32.cpp files include
// this header): UTF-8 and UTF-16 conversion and the text of a system error code.

#include <string>
#include <string_view>

#include <windows.h>

namespace qb::platform::win32 {

// UTF-16 from UTF-8. Invalid sequences become U+FFFD, as MultiByteToWideChar makes them.
std::wstring widen(std::string_view text);

// UTF-8 from UTF-16. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

// "<what>: <the system's message> (<code>)" for a GetLastError or HRESULT-free error code.
std::string error_text(std::string_view what, DWORD code);

} // namespace qb::platform::win32
