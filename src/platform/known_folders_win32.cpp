#include <memory>

#include <windows.h>
// The headers below need windows.h before them.
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include "platform/known_folders.h"
#include "platform/win32_text.h"

namespace qb::platform {
namespace {

// The path of one of the current user's known folders, without creating it (flags 0, no
// access token). The system's buffer is released at once, also on failure.
Result<std::filesystem::path> known_folder(REFKNOWNFOLDERID id, std::string_view name) {
  PWSTR raw = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &raw);
  const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, &CoTaskMemFree);
  if (FAILED(result) || raw == nullptr || *raw == L'\0') {
    return fail(
        win32::error_text("the " + std::string(name) + " folder is unavailable", static_cast<DWORD>(result)));
  }
  return std::filesystem::path(raw);
}

} // namespace

Result<std::filesystem::path> app_data_dir() {
  QB_TRY(auto roaming, known_folder(FOLDERID_RoamingAppData, "roaming application data"));
  return roaming / std::filesystem::path(win32::widen(kAppIdentifier));
}

Result<std::filesystem::path> downloads_dir() {
  return known_folder(FOLDERID_Downloads, "Downloads");
}

} // namespace qb::platform
