#pragma once

// The helper program (helper_win32.cpp), built beside the platform tests.

#include <filesystem>
#include <string>

#include <windows.h>

namespace qb::platform::testing {

inline std::filesystem::path helper_program() {
  std::wstring self(MAX_PATH, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  self.resize(length);
  return std::filesystem::path(self).parent_path() / "qb_platform_helper.exe";
}

} // namespace qb::platform::testing
