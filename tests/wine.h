#pragma once

// Whether this Windows test program runs under Wine rather than on Windows. A test whose
// premise Wine does not hold skips itself there only, saying why in one line.

#if defined(_WIN32)
#include <windows.h>

namespace qb::testing {

inline bool running_under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace qb::testing
#endif
