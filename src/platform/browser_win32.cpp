#include <string>

#include <windows.h>
// The headers below need windows.h before them.
#include <objbase.h>
#include <shellapi.h>

#include "platform/browser.h"
#include "platform/win32_text.h"

namespace qb::platform {
namespace {

class ShellBrowserOpener final : public BrowserOpener {
public:
  Result<void> open(std::string_view url) override {
    // Only web pages go to the browser; any other scheme could start an arbitrary handler.
    if (!url.starts_with("https://")) {
      return fail("only https URLs are opened in the browser");
    }
    // The shell may hand the request to COM components; it asks for an initialized apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring target = win32::widen(url);
    const auto* result = ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    const DWORD error = GetLastError();
    if (SUCCEEDED(com)) {
      CoUninitialize();
    }
    // ShellExecuteW answers a value above 32 when it started the handler.
    if (reinterpret_cast<INT_PTR>(result) <= 32) {
      return fail(win32::error_text("could not launch the default browser", error));
    }
    return {};
  }
};

} // namespace

std::unique_ptr<BrowserOpener> make_system_browser() {
  return std::make_unique<ShellBrowserOpener>();
}

} // namespace qb::platform
