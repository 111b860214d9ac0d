#pragma once

// Small COM helpers of the Windows shell: a reference that releases what it holds, and
// event and completion handlers whose Invoke calls a C++ function. The SDK's own helpers need
// WRL, which mingw-w64 does not have. Only the Windows shell and its tests include this.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <winsock2.h>
// After Winsock 2, which asio needs instead of the old Winsock that windows.h brings.
#include <objbase.h>
#include <windows.h>

#include "WebView2.h"

namespace qb::webview2 {

// Holds one reference to a COM object and releases it when it goes.
template <typename T> class ComRef {
public:
  ComRef() = default;
  // Takes over a reference the caller owns (a fresh object, an out parameter).
  static ComRef adopt(T* raw) noexcept {
    ComRef ref;
    ref.ptr_ = raw;
    return ref;
  }
  // Adds a reference of its own.
  static ComRef share(T* raw) noexcept {
    if (raw != nullptr) {
      raw->AddRef();
    }
    return adopt(raw);
  }
  ComRef(const ComRef& other) noexcept : ptr_(other.ptr_) {
    if (ptr_ != nullptr) {
      ptr_->AddRef();
    }
  }
  ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() noexcept {
    if (T* old = std::exchange(ptr_, nullptr)) {
      old->Release();
    }
  }
  [[nodiscard]] T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // For out parameters: releases what it held and lends its slot.
  T** put() noexcept {
    reset();
    return &ptr_;
  }
  // The same object through another of its interfaces; empty when it has none such.
  template <typename U> ComRef<U> query(REFIID iid) const noexcept {
    ComRef<U> other;
    if (ptr_ != nullptr &&
        FAILED(ptr_->QueryInterface(iid, reinterpret_cast<void**>(other.put())))) { // NOLINT
      other.reset();
    }
    return other;
  }

private:
  T* ptr_ = nullptr;
};

// A string the callee allocated with CoTaskMemAlloc, freed when it goes.
class CoString {
public:
  CoString() = default;
  CoString(const CoString&) = delete;
  CoString& operator=(const CoString&) = delete;
  ~CoString() { CoTaskMemFree(text_); }
  LPWSTR* put() noexcept {
    CoTaskMemFree(text_);
    text_ = nullptr;
    return &text_;
  }
  [[nodiscard]] std::wstring_view view() const noexcept {
    return text_ != nullptr ? std::wstring_view(text_) : std::wstring_view();
  }

private:
  LPWSTR text_ = nullptr;
};

// UTF-16 to UTF-8 and back; invalid sequences become U+FFFD.
std::string to_utf8(std::wstring_view text);
std::wstring to_wide(std::string_view text);

// A copy of `text` in memory from CoTaskMemAlloc, as COM getters hand out strings; nullptr when
// memory runs out.
LPWSTR co_task_copy(std::wstring_view text);

// COM interfaces have no virtual destructors by design: an object ends itself in Release, so
// the warning about deleting through a base pointer does not apply to the classes below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace detail {
template <typename Method> struct InvokeArgs;
template <typename C, typename... A> struct InvokeArgs<HRESULT (C::*)(A...)> {
  using type = std::tuple<A...>;
};
} // namespace detail

// A COM object implementing a handler interface (one with a single Invoke method besides
// IUnknown) by calling a function. An exception the function throws ends there: the caller is
// the runtime, which must never see one, and Invoke returns S_OK either way.
template <typename Interface, typename Args = typename detail::InvokeArgs<decltype(&Interface::Invoke)>::type>
class Handler;

template <typename Interface, typename... A>
class Handler<Interface, std::tuple<A...>> final : public Interface {
public:
  using Function = std::function<HRESULT(A...)>;
  Handler(REFIID iid, Function function) : iid_(iid), function_(std::move(function)) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  virtual ~Handler() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --count_;
    if (left == 0) {
      delete this; // NOLINT(cppcoreguidelines-owning-memory): COM objects own themselves
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
    try {
      (void)function_(args...);
    } catch (...) {
      // Nothing may cross into the runtime.
    }
    return S_OK;
  }

private:
  IID iid_;
  Function function_;
  std::atomic<ULONG> count_{1};
};

// A handler for `Interface` (whose IID is `iid`) that calls `function`.
template <typename Interface, typename F> ComRef<Interface> make_handler(REFIID iid, F function) {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the object counts its own references
  return ComRef<Interface>::adopt(new Handler<Interface>(iid, std::move(function)));
}

// The port the runtime's DevTools protocol listens on in a run with --automation, on the loopback
// address only: a WebDriver (msedgedriver) attaches to the running program there through its
// "debuggerAddress" capability.
inline constexpr unsigned kAutomationPort = 9222;

// The runtime's additional command-line arguments: no GPU when the user turned hardware
// acceleration off, and the DevTools port when the program runs for automation. Nothing else:
// these arguments reach every window, and release builds never run with --automation.
std::wstring browser_arguments(bool no_gpu, bool automation);

// The options the program creates its environment with; the SDK's own class needs WRL.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions {
public:
  EnvironmentOptions(std::wstring additional_arguments, std::wstring language);
  EnvironmentOptions(const EnvironmentOptions&) = delete;
  EnvironmentOptions& operator=(const EnvironmentOptions&) = delete;
  virtual ~EnvironmentOptions() = default;
  static ComRef<ICoreWebView2EnvironmentOptions> make(std::wstring additional_arguments,
                                                      std::wstring language);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override;
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override;

private:
  std::atomic<ULONG> count_{1};
  std::wstring additional_arguments_;
  std::wstring language_;
  std::wstring target_version_;
  BOOL single_sign_on_ = FALSE;
};

#pragma GCC diagnostic pop

} // namespace qb::webview2
