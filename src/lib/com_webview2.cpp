/*
 * Supplies the strings and the options object that a WebView2 environment is created with. Text
 * converts between UTF-16 and UTF-8 by measuring first and then filling a string of that size, and
 * text handed out through COM is copied into CoTaskMemAlloc memory that the receiver frees. The
 * options object counts its references, starts with one owned by its creator and deletes itself
 * when the last one goes.
 */
#include "lib/com_webview2.h"

#include <cstring>
#include <string>

namespace qb::webview2 {
namespace {

// The runtime version the pinned SDK was built against: the loader uses it to pick a runtime
// that has every interface the header declares as part of the base set.
constexpr std::wstring_view kTargetBrowserVersion = L"144.0.3719.77";

// The string getters below all end here. When the allocation fails, the caller's slot holds
// nullptr rather than an old pointer.
HRESULT copy_out(std::wstring_view text, LPWSTR* value) {
  if (value == nullptr) {
    return E_POINTER;
  }
  *value = co_task_copy(text);
  return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

} // namespace

// With both flags set the result is "--disable-gpu --remote-debugging-port=9222"; with neither it
// is empty. The space goes in only before a second argument, so none leads or trails.
std::wstring browser_arguments(bool no_gpu, bool automation) {
  std::wstring arguments;
  const auto add = [&arguments](std::wstring_view argument) {
    if (!arguments.empty()) {
      arguments += L' ';
    }
    arguments += argument;
  };
  if (no_gpu) {
    add(L"--disable-gpu");
  }
  if (automation) {
    add(L"--remote-debugging-port=" + std::to_wstring(kAutomationPort));
  }
  return arguments;
}

std::string to_utf8(std::wstring_view text) {
  // The Windows conversion treats a length of zero as an error, so empty text is answered before
  // the call.
  if (text.empty()) {
    return {};
  }
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                       nullptr, nullptr);
  // The explicit length means no terminator is counted: a lone U+00E9 measures 2 bytes. A failed
  // measurement is 0 and ends as an empty string.
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) {
    (void)WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                              nullptr, nullptr);
  }
  return out;
}

std::wstring to_wide(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) {
    (void)MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  }
  return out;
}

LPWSTR co_task_copy(std::wstring_view text) {
  // Room for the terminator is included and counted in bytes: two characters need (2 + 1) * 2 = 6
  // on Windows.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy != nullptr) {
    std::memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
    copy[text.size()] = L'\0';
  }
  return copy;
}

EnvironmentOptions::EnvironmentOptions(std::wstring additional_arguments, std::wstring language)
    : additional_arguments_(std::move(additional_arguments)), language_(std::move(language)),
      target_version_(kTargetBrowserVersion) {}

// A new object already counts one reference, so adopt takes that one over; share would add a
// second that nobody releases.
ComRef<ICoreWebView2EnvironmentOptions> EnvironmentOptions::make(std::wstring additional_arguments,
                                                                 std::wstring language) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the object counts its own references
  return ComRef<ICoreWebView2EnvironmentOptions>::adopt(
      new EnvironmentOptions(std::move(additional_arguments), std::move(language)));
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions)) {
    *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE EnvironmentOptions::AddRef() {
  return ++count_;
}

ULONG STDMETHODCALLTYPE EnvironmentOptions::Release() {
  // The count is kept in a local because the member no longer exists after the delete.
  const ULONG left = --count_;
  if (left == 0) {
    delete this; // NOLINT(cppcoreguidelines-owning-memory): COM objects own themselves
  }
  return left;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_AdditionalBrowserArguments(LPWSTR* value) {
  return copy_out(additional_arguments_, value);
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_AdditionalBrowserArguments(LPCWSTR value) {
  // A null pointer clears the text. The assignment copies, so the caller's buffer may go
  // afterwards.
  additional_arguments_ = value != nullptr ? value : L"";
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_Language(LPWSTR* value) {
  return copy_out(language_, value);
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_Language(LPCWSTR value) {
  language_ = value != nullptr ? value : L"";
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_TargetCompatibleBrowserVersion(LPWSTR* value) {
  return copy_out(target_version_, value);
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_TargetCompatibleBrowserVersion(LPCWSTR value) {
  target_version_ = value != nullptr ? value : L"";
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) {
  if (allow == nullptr) {
    return E_POINTER;
  }
  *allow = single_sign_on_;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) {
  single_sign_on_ = allow;
  return S_OK;
}

} // namespace qb::webview2
