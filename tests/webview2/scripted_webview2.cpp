#include "scripted_webview2.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>

#include <shlwapi.h>

#include "com_object.h"

namespace qb::scripted_webview2 {

using detail::make;
using detail::narrow;
using detail::Object;
using detail::out_string;
using detail::Ref;
using detail::wide;

// ---- object census and strings ----------------------------------------------------------------

namespace {

std::mutex& census_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, int>& census() {
  static std::map<std::string, int> c;
  return c;
}

} // namespace

void detail::object_born(const char* kind) {
  const std::lock_guard lock(census_mutex());
  ++census()[kind];
}

void detail::object_died(const char* kind) {
  const std::lock_guard lock(census_mutex());
  if (--census()[kind] == 0) {
    census().erase(kind);
  }
}

std::wstring detail::wide(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string detail::narrow(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string detail::narrow(const wchar_t* text) {
  return text == nullptr ? std::string() : narrow(std::wstring_view(text));
}

HRESULT detail::out_string(std::string_view text, LPWSTR* out) {
  if (out == nullptr) {
    return E_POINTER;
  }
  const std::wstring w = wide(text);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  std::copy(w.begin(), w.end(), copy);
  copy[w.size()] = L'\0';
  *out = copy;
  return S_OK;
}

namespace {

// Reads a string property through its getter and frees the runtime's copy.
template <typename Getter> std::string read_string(Getter&& getter) {
  LPWSTR value = nullptr;
  if (FAILED(getter(&value)) || value == nullptr) {
    return {};
  }
  std::string text = narrow(value);
  CoTaskMemFree(value);
  return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The SDK's filter patterns: "*" matches any run of characters (also none), "?" exactly one.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

const UINT kTaskMessage = WM_APP + 0x2a7;
const wchar_t kWindowClass[] = L"QbScriptedWebView2Queue";
const char kBrowserVersion[] = "131.0.2903.70";

std::atomic<std::int64_t> g_next_token{1};
std::atomic<bool> g_quit_seen{false};

} // namespace

// ---- the runtime's shared state ---------------------------------------------------------------

namespace {
class WebView;
} // namespace

struct ViewState {
  ViewRecord record;
  WebView* live = nullptr; // the view's object while it exists
};

struct NotificationState {
  NotificationRecord record;
};

struct Runtime::Impl {
  Availability availability = Availability::kInstalled;
  RuntimeAge age = RuntimeAge::kCurrent;
  EnvironmentRecord environment;
  std::vector<std::shared_ptr<ViewState>> views;
  std::atomic<HWND> window{nullptr};
  std::atomic<DWORD> ui_thread{0};
  std::atomic<bool> ui_finished{false};
  // Guards the state while no UI thread is bound yet (a test thread may read it meanwhile).
  std::recursive_mutex unbound;

  bool on_ui_thread() const { return GetCurrentThreadId() == ui_thread.load(); }

  void bind_ui_thread();
  // Queues a task on the UI thread; a task that cannot be queued is destroyed unrun.
  void post(std::function<void()> task) const {
    const HWND target = window.load();
    if (target == nullptr || ui_finished.load()) {
      return;
    }
    auto* raw = new std::function<void()>(std::move(task));
    if (PostMessageW(target, kTaskMessage, 0, reinterpret_cast<LPARAM>(raw)) == FALSE) {
      delete raw;
    }
  }
};

namespace {

Runtime::Impl* g_impl = nullptr;

void post(std::function<void()> task) {
  if (g_impl != nullptr) {
    g_impl->post(std::move(task));
  }
}

LRESULT CALLBACK queue_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kTaskMessage) {
    std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
    try {
      (*task)();
    } catch (...) { // NOLINT(bugprone-empty-catch): a script step must not unwind into the loop
    }
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

void Runtime::Impl::bind_ui_thread() {
  if (window.load() != nullptr) {
    return;
  }
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = queue_window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  RegisterClassExW(&wc); // a second registration fails harmlessly
  ui_thread = GetCurrentThreadId();
  window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

// ---- event handler lists ----------------------------------------------------------------------

namespace {

template <typename Handler> class Handlers {
public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) {
      return E_INVALIDARG;
    }
    token->value = g_next_token++;
    list_.emplace_back(token->value, Ref<Handler>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(list_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  // Each handler in the order added; a handler may add or remove handlers while it runs.
  template <typename... Args> void raise(Args... args) const {
    const auto snapshot = list_;
    for (const auto& entry : snapshot) {
      entry.second->Invoke(args...);
    }
  }
  void clear() { list_.clear(); }
  bool empty() const { return list_.empty(); }

private:
  std::vector<std::pair<std::int64_t, Ref<Handler>>> list_;
};

// A deferral: Complete runs the continuation once.
class Deferral final : public Object<ICoreWebView2Deferral> {
public:
  explicit Deferral(std::function<void()> done)
      : Object("Deferral", {&IID_ICoreWebView2Deferral}), done_(std::move(done)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!done_) {
      return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    }
    auto done = std::move(done_);
    done_ = nullptr;
    done();
    return S_OK;
  }

private:
  std::function<void()> done_;
};

// What an event's args share about deferrals: taken or not, and what to run when the event's
// outcome is settled (at once, or when the deferral completes).
class DeferrableEvent {
public:
  bool taken() const { return taken_; }
  // Called by the runtime after the handlers returned.
  void settle(std::function<void()> finish) {
    if (!taken_ || completed_) {
      finish();
    } else {
      finish_ = std::move(finish);
    }
  }
  // `self` is the args object, kept alive by the deferral until it completes.
  HRESULT get_deferral(IUnknown* self, ICoreWebView2Deferral** out) {
    if (out == nullptr) {
      return E_POINTER;
    }
    taken_ = true;
    auto deferral = make<Deferral>([this, keep = Ref<IUnknown>(self)] {
      completed_ = true;
      if (finish_) {
        auto finish = std::move(finish_);
        finish_ = nullptr;
        // The runtime goes on from its own queue, not inside the shell's Complete call.
        post(std::move(finish));
      }
    });
    return deferral.copy_to(out);
  }

private:
  bool taken_ = false;
  bool completed_ = false;
  std::function<void()> finish_;
};

// ---- headers, requests, responses ---------------------------------------------------------------

using HeaderList = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (equal_ignoring_case(n, name)) {
      return v;
    }
  }
  return std::nullopt;
}

// "Name: value" lines separated by CRLF, as CreateWebResourceResponse takes them.
HeaderList parse_header_lines(std::string_view text) {
  HeaderList headers;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

class RequestHeaders final : public Object<ICoreWebView2HttpRequestHeaders> {
public:
  explicit RequestHeaders(HeaderList headers)
      : Object("HttpRequestHeaders", {&IID_ICoreWebView2HttpRequestHeaders}), headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    const auto found = find_header(headers_, narrow(name));
    return found ? out_string(*found, value) : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    if (contains == nullptr) {
      return E_POINTER;
    }
    *contains = find_header(headers_, narrow(name)).has_value() ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }

private:
  HeaderList headers_;
};

class Request final : public Object<ICoreWebView2WebResourceRequest> {
public:
  Request(std::string uri, std::string method)
      : Object("WebResourceRequest", {&IID_ICoreWebView2WebResourceRequest}), uri_(std::move(uri)),
        method_(std::move(method)), headers_(make<RequestHeaders>(HeaderList{{"Accept", "*/*"}})) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return out_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return out_string(method_, method); }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    return Ref<ICoreWebView2HttpRequestHeaders>(headers_.get()).copy_to(headers);
  }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    if (content == nullptr) {
      return E_POINTER;
    }
    *content = nullptr; // a GET carries no body
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }

private:
  std::string uri_;
  std::string method_;
  Ref<RequestHeaders> headers_;
};

class ResponseHeaders final : public Object<ICoreWebView2HttpResponseHeaders> {
public:
  explicit ResponseHeaders(HeaderList headers)
      : Object("HttpResponseHeaders", {&IID_ICoreWebView2HttpResponseHeaders}), headers(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
    if (name == nullptr || value == nullptr) {
      return E_INVALIDARG;
    }
    headers.emplace_back(narrow(name), narrow(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    if (contains == nullptr) {
      return E_POINTER;
    }
    *contains = find_header(headers, narrow(name)).has_value() ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    const auto found = find_header(headers, narrow(name));
    return found ? out_string(*found, value) : HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR, ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }

  HeaderList headers;
};

class WebResourceResponse final : public Object<ICoreWebView2WebResourceResponse> {
public:
  WebResourceResponse(IStream* content, int status, std::string reason, HeaderList headers)
      : Object("WebResourceResponse", {&IID_ICoreWebView2WebResourceResponse}), content_(content),
        status_(status), reason_(std::move(reason)), headers_(make<ResponseHeaders>(std::move(headers))) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return content_.copy_to(content); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = Ref<IStream>(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
    return Ref<ICoreWebView2HttpResponseHeaders>(headers_.get()).copy_to(headers);
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    if (status == nullptr) {
      return E_POINTER;
    }
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return out_string(reason_, reason); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    reason_ = narrow(reason);
    return S_OK;
  }

  // What the runtime would hand to the page: the stream is read from its start.
  Response read() const {
    Response r;
    r.status = status_;
    r.reason = reason_;
    r.headers = headers_->headers;
    if (content_) {
      const LARGE_INTEGER start{};
      content_->Seek(start, STREAM_SEEK_SET, nullptr);
      char buffer[4096];
      ULONG got = 0;
      while (SUCCEEDED(content_->Read(buffer, sizeof(buffer), &got)) && got > 0) {
        r.body.append(buffer, got);
      }
    }
    return r;
  }

private:
  Ref<IStream> content_;
  int status_;
  std::string reason_;
  Ref<ResponseHeaders> headers_;
};

// ---- event args -------------------------------------------------------------------------------

class NavigationStartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
public:
  NavigationStartingArgs(std::string uri, bool user_initiated, std::uint64_t id)
      : Object("NavigationStartingEventArgs", {&IID_ICoreWebView2NavigationStartingEventArgs}),
        uri_(std::move(uri)), user_initiated_(user_initiated), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return out_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    return out_bool(user_initiated_, value);
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return out_bool(false, value); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** headers) override {
    return Ref<ICoreWebView2HttpRequestHeaders>(make<RequestHeaders>(HeaderList{}).get()).copy_to(headers);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return out_bool(cancel, value); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    if (id == nullptr) {
      return E_POINTER;
    }
    *id = id_;
    return S_OK;
  }

  static HRESULT out_bool(bool v, BOOL* out) {
    if (out == nullptr) {
      return E_POINTER;
    }
    *out = v ? TRUE : FALSE;
    return S_OK;
  }

  bool cancel = false;

private:
  std::string uri_;
  bool user_initiated_;
  std::uint64_t id_;
};

HRESULT out_bool(bool v, BOOL* out) {
  return NavigationStartingArgs::out_bool(v, out);
}

class ContentLoadingArgs final : public Object<ICoreWebView2ContentLoadingEventArgs> {
public:
  explicit ContentLoadingArgs(std::uint64_t id)
      : Object("ContentLoadingEventArgs", {&IID_ICoreWebView2ContentLoadingEventArgs}), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override { return out_bool(false, value); }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    if (id == nullptr) {
      return E_POINTER;
    }
    *id = id_;
    return S_OK;
  }

private:
  std::uint64_t id_;
};

class SourceChangedArgs final : public Object<ICoreWebView2SourceChangedEventArgs> {
public:
  explicit SourceChangedArgs(bool new_document)
      : Object("SourceChangedEventArgs", {&IID_ICoreWebView2SourceChangedEventArgs}),
        new_document_(new_document) {}
  HRESULT STDMETHODCALLTYPE get_IsNewDocument(BOOL* value) override { return out_bool(new_document_, value); }

private:
  bool new_document_;
};

class NavigationCompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs2> {
public:
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS error, std::uint64_t id, int status)
      : Object("NavigationCompletedEventArgs", {&IID_ICoreWebView2NavigationCompletedEventArgs,
                                                &IID_ICoreWebView2NavigationCompletedEventArgs2}),
        success_(success), error_(error), id_(id), status_(status) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override { return out_bool(success_, value); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* error) override {
    if (error == nullptr) {
      return E_POINTER;
    }
    *error = error_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    if (id == nullptr) {
      return E_POINTER;
    }
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* status) override {
    if (status == nullptr) {
      return E_POINTER;
    }
    *status = status_;
    return S_OK;
  }

private:
  bool success_;
  COREWEBVIEW2_WEB_ERROR_STATUS error_;
  std::uint64_t id_;
  int status_;
};

class WebMessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
public:
  WebMessageArgs(std::string source, std::string json, std::optional<std::string> text)
      : Object("WebMessageReceivedEventArgs", {&IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(std::move(source)), json_(std::move(json)), text_(std::move(text)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return out_string(source_, source); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override { return out_string(json_, json); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (text == nullptr) {
      return E_POINTER;
    }
    if (!text_) {
      *text = nullptr;
      return E_INVALIDARG; // the message was not a string
    }
    return out_string(*text_, text);
  }

private:
  std::string source_;
  std::string json_;
  std::optional<std::string> text_;
};

class NewWindowArgs final : public Object<ICoreWebView2NewWindowRequestedEventArgs>, public DeferrableEvent {
public:
  explicit NewWindowArgs(std::string uri)
      : Object("NewWindowRequestedEventArgs", {&IID_ICoreWebView2NewWindowRequestedEventArgs}),
        uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return out_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* view) override {
    new_window = Ref<ICoreWebView2>(view);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** view) override { return new_window.copy_to(view); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return out_bool(handled, value); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return out_bool(true, value); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return get_deferral(this, deferral);
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

  bool handled = false;
  Ref<ICoreWebView2> new_window;

private:
  std::string uri_;
};

class PermissionArgs final : public Object<ICoreWebView2PermissionRequestedEventArgs>,
                             public DeferrableEvent {
public:
  PermissionArgs(std::string uri, COREWEBVIEW2_PERMISSION_KIND kind)
      : Object("PermissionRequestedEventArgs", {&IID_ICoreWebView2PermissionRequestedEventArgs}),
        uri_(std::move(uri)), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return out_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    if (kind == nullptr) {
      return E_POINTER;
    }
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return out_bool(true, value); }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* state_out) override {
    if (state_out == nullptr) {
      return E_POINTER;
    }
    *state_out = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return get_deferral(this, deferral);
  }

  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;

private:
  std::string uri_;
  COREWEBVIEW2_PERMISSION_KIND kind_;
};

class StringCollection final : public Object<ICoreWebView2StringCollection> {
public:
  explicit StringCollection(std::vector<std::string> values)
      : Object("StringCollection", {&IID_ICoreWebView2StringCollection}), values_(std::move(values)) {}
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    if (count == nullptr) {
      return E_POINTER;
    }
    *count = static_cast<UINT32>(values_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, LPWSTR* value) override {
    if (index >= values_.size()) {
      return E_INVALIDARG;
    }
    return out_string(values_[index], value);
  }

private:
  std::vector<std::string> values_;
};

// The server's certificate (the chain's first) with its issuer chain.
class Certificate final : public Object<ICoreWebView2Certificate> {
public:
  explicit Certificate(std::vector<std::string> chain)
      : Object("Certificate", {&IID_ICoreWebView2Certificate}), chain_(std::move(chain)) {}
  HRESULT STDMETHODCALLTYPE get_Subject(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Issuer(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ValidFrom(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ValidTo(double*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DerEncodedSerialNumber(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DisplayName(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ToPemEncoding(LPWSTR* pem) override {
    return out_string(chain_.empty() ? std::string() : chain_.front(), pem);
  }
  HRESULT STDMETHODCALLTYPE
  get_PemEncodedIssuerCertificateChain(ICoreWebView2StringCollection** chain) override {
    return Ref<ICoreWebView2StringCollection>(make<StringCollection>(chain_).get()).copy_to(chain);
  }

private:
  std::vector<std::string> chain_;
};

class CertificateErrorArgs final : public Object<ICoreWebView2ServerCertificateErrorDetectedEventArgs>,
                                   public DeferrableEvent {
public:
  CertificateErrorArgs(std::string uri, std::vector<std::string> chain)
      : Object("ServerCertificateErrorDetectedEventArgs",
               {&IID_ICoreWebView2ServerCertificateErrorDetectedEventArgs}),
        uri_(std::move(uri)), certificate_(make<Certificate>(std::move(chain))) {}
  HRESULT STDMETHODCALLTYPE get_ErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    if (status == nullptr) {
      return E_POINTER;
    }
    *status = COREWEBVIEW2_WEB_ERROR_STATUS_CERTIFICATE_IS_INVALID;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RequestUri(LPWSTR* uri) override { return out_string(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_ServerCertificate(ICoreWebView2Certificate** certificate) override {
    return Ref<ICoreWebView2Certificate>(certificate_.get()).copy_to(certificate);
  }
  HRESULT STDMETHODCALLTYPE get_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION* value) override {
    if (value == nullptr) {
      return E_POINTER;
    }
    *value = action;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Action(COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION value) override {
    action = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return get_deferral(this, deferral);
  }

  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action = COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;

private:
  std::string uri_;
  Ref<Certificate> certificate_;
};

class ResourceRequestedArgs final : public Object<ICoreWebView2WebResourceRequestedEventArgs>,
                                    public DeferrableEvent {
public:
  ResourceRequestedArgs(std::string uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : Object("WebResourceRequestedEventArgs", {&IID_ICoreWebView2WebResourceRequestedEventArgs}),
        request_(make<Request>(std::move(uri), "GET")), context_(context) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return Ref<ICoreWebView2WebResourceRequest>(request_.get()).copy_to(request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response_out) override {
    return response.copy_to(response_out);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    response = Ref<ICoreWebView2WebResourceResponse>(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return get_deferral(this, deferral);
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    if (context == nullptr) {
      return E_POINTER;
    }
    *context = context_;
    return S_OK;
  }

  Ref<ICoreWebView2WebResourceResponse> response;

private:
  Ref<Request> request_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class DownloadArgs final : public Object<ICoreWebView2DownloadStartingEventArgs>, public DeferrableEvent {
public:
  DownloadArgs() : Object("DownloadStartingEventArgs", {&IID_ICoreWebView2DownloadStartingEventArgs}) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* value) override { return out_bool(cancel, value); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return out_bool(handled, value); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return get_deferral(this, deferral);
  }

  bool cancel = false;
  bool handled = false;
};

Response read_response(ICoreWebView2WebResourceResponse* response) {
  if (const auto* ours = dynamic_cast<const WebResourceResponse*>(response); ours != nullptr) {
    return ours->read();
  }
  Response r; // a response object the runtime did not make: only what its interface tells
  response->get_StatusCode(&r.status);
  r.reason = read_string([&](LPWSTR* v) { return response->get_ReasonPhrase(v); });
  return r;
}

} // namespace

// ---- settings, environment, controller, view --------------------------------------------------

namespace {

// Every boolean property reads its default until the shell sets it; what the shell set is kept
// in the view's record under the property's name.
#define QB_SCRIPTED_BOOL_SETTING(Name, Default)                                                              \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {                                               \
    return get_bool(#Name, Default, value);                                                                  \
  }                                                                                                          \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {                                                \
    return put_bool(#Name, value);                                                                           \
  }

class Settings final : public Object<ICoreWebView2Settings6> {
public:
  explicit Settings(std::shared_ptr<ViewState> state)
      : Object("Settings",
               {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6}),
        state_(std::move(state)) {}

  QB_SCRIPTED_BOOL_SETTING(IsScriptEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(IsWebMessageEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(AreDefaultScriptDialogsEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(IsStatusBarEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(AreDevToolsEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(AreDefaultContextMenusEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(AreHostObjectsAllowed, true)
  QB_SCRIPTED_BOOL_SETTING(IsZoomControlEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(IsBuiltInErrorPageEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(AreBrowserAcceleratorKeysEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(IsPasswordAutosaveEnabled, false)
  QB_SCRIPTED_BOOL_SETTING(IsGeneralAutofillEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(IsPinchZoomEnabled, true)
  QB_SCRIPTED_BOOL_SETTING(IsSwipeNavigationEnabled, true)

  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override {
    return out_string(
        state_->record.user_agent.value_or("Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/131.0"), value);
  }
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override {
    state_->record.user_agent = narrow(value);
    return S_OK;
  }

private:
  HRESULT get_bool(const char* name, bool fallback, BOOL* value) const {
    if (value == nullptr) {
      return E_POINTER;
    }
    const auto set = state_->record.setting(name);
    *value = set.value_or(fallback) ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT put_bool(const char* name, BOOL value) {
    state_->record.settings[name] = value != FALSE;
    return S_OK;
  }

  std::shared_ptr<ViewState> state_;
};

#undef QB_SCRIPTED_BOOL_SETTING

// The view's profile: its name and private mode as the controller was made, and the colour
// scheme the shell asks the pages' prefers-color-scheme to report.
class Profile final : public Object<ICoreWebView2Profile> {
public:
  explicit Profile(std::shared_ptr<ViewState> state)
      : Object("Profile", {&IID_ICoreWebView2Profile}), state_(std::move(state)) {}
  HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR* value) override {
    return out_string(state_->record.profile_name, value);
  }
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* value) override {
    return out_bool(state_->record.in_private, value);
  }
  HRESULT STDMETHODCALLTYPE get_ProfilePath(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadFolderPath(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadFolderPath(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME* value) override {
    if (value == nullptr) {
      return E_POINTER;
    }
    *value = state_->record.color_scheme.value_or(COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME value) override {
    state_->record.color_scheme = value;
    return S_OK;
  }

private:
  std::shared_ptr<ViewState> state_;
};

class ControllerOptions final : public Object<ICoreWebView2ControllerOptions> {
public:
  ControllerOptions() : Object("ControllerOptions", {&IID_ICoreWebView2ControllerOptions}) {}
  HRESULT STDMETHODCALLTYPE get_ProfileName(LPWSTR* value) override { return out_string(profile_, value); }
  HRESULT STDMETHODCALLTYPE put_ProfileName(LPCWSTR value) override {
    profile_ = narrow(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsInPrivateModeEnabled(BOOL* value) override {
    return out_bool(in_private_, value);
  }
  HRESULT STDMETHODCALLTYPE put_IsInPrivateModeEnabled(BOOL value) override {
    in_private_ = value != FALSE;
    return S_OK;
  }

private:
  std::string profile_;
  bool in_private_ = false;
};

// A view whose controller was closed answers every call with the runtime's error for that state.
#define QB_SCRIPTED_LIVE()                                                                                   \
  if (closed_) {                                                                                             \
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);                                                          \
  }
#define QB_SCRIPTED_EVENT(Name, Handler, list)                                                               \
  HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) override {           \
    QB_SCRIPTED_LIVE();                                                                                      \
    return list.add(handler, token);                                                                         \
  }                                                                                                          \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {                           \
    return list.remove(token);                                                                               \
  }

// One notification of a page: what the page gave it, and what the shell reports back. The page
// holds one reference while the notification is open; CloseRequested is the page's close().
class Notification final : public Object<ICoreWebView2Notification> {
public:
  explicit Notification(std::shared_ptr<NotificationState> state)
      : Object("Notification", {&IID_ICoreWebView2Notification}), state_(std::move(state)) {}

  QB_SCRIPTED_EVENT(CloseRequested, ICoreWebView2NotificationCloseRequestedEventHandler, close_requested_)
  HRESULT STDMETHODCALLTYPE ReportShown() override {
    ++state_->record.shown;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReportClicked() override {
    ++state_->record.clicked;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReportClosed() override {
    ++state_->record.closed_reported;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Body(LPWSTR* value) override {
    return out_string(state_->record.body, value);
  }
  HRESULT STDMETHODCALLTYPE get_Direction(COREWEBVIEW2_TEXT_DIRECTION_KIND* value) override {
    if (value == nullptr) {
      return E_POINTER;
    }
    *value = COREWEBVIEW2_TEXT_DIRECTION_KIND_DEFAULT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return out_string("", value); }
  HRESULT STDMETHODCALLTYPE get_Tag(LPWSTR* value) override { return out_string(state_->record.tag, value); }
  HRESULT STDMETHODCALLTYPE get_IconUri(LPWSTR* value) override { return out_string("", value); }
  HRESULT STDMETHODCALLTYPE get_Title(LPWSTR* value) override {
    return out_string(state_->record.title, value);
  }
  HRESULT STDMETHODCALLTYPE get_BadgeUri(LPWSTR* value) override { return out_string("", value); }
  HRESULT STDMETHODCALLTYPE get_BodyImageUri(LPWSTR* value) override { return out_string("", value); }
  HRESULT STDMETHODCALLTYPE get_ShouldRenotify(BOOL* value) override { return out_bool(false, value); }
  HRESULT STDMETHODCALLTYPE get_RequiresInteraction(BOOL* value) override { return out_bool(false, value); }
  HRESULT STDMETHODCALLTYPE get_IsSilent(BOOL* value) override { return out_bool(false, value); }
  HRESULT STDMETHODCALLTYPE get_Timestamp(double* value) override {
    if (value == nullptr) {
      return E_POINTER;
    }
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetVibrationPattern(UINT32* count, UINT64** pattern) override {
    if (count == nullptr || pattern == nullptr) {
      return E_POINTER;
    }
    *count = 0;
    *pattern = nullptr;
    return S_OK;
  }

  // The page's close(): the runtime asks whoever shows the notification to take it away.
  void close_by_page() {
    state_->record.open = false;
    close_requested_.raise(static_cast<ICoreWebView2Notification*>(this), static_cast<IUnknown*>(nullptr));
  }
  // The page is gone without closing it: nobody hears anything.
  void drop() {
    state_->record.open = false;
    close_requested_.clear();
  }
  NotificationState& state() { return *state_; }

private:
  std::shared_ptr<NotificationState> state_;
  bool closed_ = false; // a notification object never closes; QB_SCRIPTED_LIVE reads it
  Handlers<ICoreWebView2NotificationCloseRequestedEventHandler> close_requested_;
};

class NotificationArgs final : public Object<ICoreWebView2NotificationReceivedEventArgs>,
                               public DeferrableEvent {
public:
  NotificationArgs(std::string origin, Ref<Notification> notification)
      : Object("NotificationReceivedEventArgs", {&IID_ICoreWebView2NotificationReceivedEventArgs}),
        origin_(std::move(origin)), notification_(std::move(notification)) {}
  HRESULT STDMETHODCALLTYPE get_SenderOrigin(LPWSTR* value) override { return out_string(origin_, value); }
  HRESULT STDMETHODCALLTYPE get_Notification(ICoreWebView2Notification** value) override {
    return Ref<ICoreWebView2Notification>(notification_.get()).copy_to(value);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override { return out_bool(handled, value); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return get_deferral(this, deferral);
  }

  bool handled = false;

private:
  std::string origin_;
  Ref<Notification> notification_;
};

// The interfaces a view answers for: every version up to _24 on a current runtime, up to _4 on
// one that predates the notification events.
std::vector<const IID*> view_interfaces(RuntimeAge age) {
  std::vector<const IID*> answers{&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3,
                                  &IID_ICoreWebView2_4};
  if (age == RuntimeAge::kCurrent) {
    answers.insert(answers.end(), {&IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,
                                   &IID_ICoreWebView2_8,  &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10,
                                   &IID_ICoreWebView2_11, &IID_ICoreWebView2_12, &IID_ICoreWebView2_13,
                                   &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
                                   &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19,
                                   &IID_ICoreWebView2_20, &IID_ICoreWebView2_21, &IID_ICoreWebView2_22,
                                   &IID_ICoreWebView2_23, &IID_ICoreWebView2_24});
  }
  return answers;
}

class WebView final : public Object<ICoreWebView2_24> {
public:
  WebView(std::shared_ptr<ViewState> state, Ref<ICoreWebView2Environment> environment, RuntimeAge age)
      : Object("WebView", view_interfaces(age)), state_(std::move(state)),
        environment_(std::move(environment)), settings_(make<Settings>(state_)) {
    state_->record.alive = true;
    state_->record.uri = "about:blank";
    state_->live = this;
  }
  ~WebView() override {
    state_->record.alive = false;
    state_->live = nullptr;
  }

  // ---- what the shell calls
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    QB_SCRIPTED_LIVE();
    return Ref<ICoreWebView2Settings>(settings_.get()).copy_to(settings);
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override {
    QB_SCRIPTED_LIVE();
    return out_string(state_->record.uri, uri);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    QB_SCRIPTED_LIVE();
    if (uri == nullptr) {
      return E_INVALIDARG;
    }
    state_->record.navigate_calls.push_back(narrow(uri));
    navigate_top(narrow(uri), false, {});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    QB_SCRIPTED_LIVE();
    if (script == nullptr) {
      return E_INVALIDARG;
    }
    state_->record.document_scripts.push_back(narrow(script));
    const std::string id = std::to_string(state_->record.document_scripts.size());
    if (handler != nullptr) {
      post([handler = Ref(handler), id] { handler->Invoke(S_OK, wide(id).c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    return post_message(text, false);
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override { return post_message(json, true); }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    QB_SCRIPTED_LIVE();
    if (uri == nullptr) {
      return E_INVALIDARG;
    }
    state_->record.filters.push_back({narrow(uri), context});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    QB_SCRIPTED_LIVE();
    auto& filters = state_->record.filters;
    const std::string pattern = narrow(uri);
    const auto it = std::find_if(filters.begin(), filters.end(), [&](const ResourceFilter& f) {
      return f.uri == pattern && f.context == context;
    });
    if (it == filters.end()) {
      return E_INVALIDARG;
    }
    filters.erase(it);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** environment) override {
    QB_SCRIPTED_LIVE();
    return environment_.copy_to(environment);
  }
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override { return out_bool(false, value); }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override { return out_bool(false, value); }

  QB_SCRIPTED_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting_)
  QB_SCRIPTED_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                    frame_navigation_starting_)
  QB_SCRIPTED_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading_)
  QB_SCRIPTED_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler, source_changed_)
  QB_SCRIPTED_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed_)
  QB_SCRIPTED_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, web_message_received_)
  QB_SCRIPTED_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested_)
  QB_SCRIPTED_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_requested_)
  QB_SCRIPTED_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler,
                    web_resource_requested_)
  QB_SCRIPTED_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler,
                    window_close_requested_)
  QB_SCRIPTED_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_starting_)
  // Events this runtime accepts handlers for but never raises.
  QB_SCRIPTED_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler, idle_history_)
  QB_SCRIPTED_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                    idle_frame_completed_)
  QB_SCRIPTED_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler, idle_dialog_)
  QB_SCRIPTED_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, idle_process_failed_)
  QB_SCRIPTED_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler, idle_title_)
  QB_SCRIPTED_EVENT(ContainsFullScreenElementChanged,
                    ICoreWebView2ContainsFullScreenElementChangedEventHandler, idle_full_screen_)
  QB_SCRIPTED_EVENT(WebResourceResponseReceived, ICoreWebView2WebResourceResponseReceivedEventHandler,
                    idle_response_received_)
  QB_SCRIPTED_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler, idle_dom_content_loaded_)
  QB_SCRIPTED_EVENT(FrameCreated, ICoreWebView2FrameCreatedEventHandler, idle_frame_created_)
  QB_SCRIPTED_EVENT(NotificationReceived, ICoreWebView2NotificationReceivedEventHandler,
                    notification_received_)
  QB_SCRIPTED_EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler, idle_context_menu_)

  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  GetDevToolsProtocolEventReceiver(LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override { return E_NOTIMPL; }

  // The later versions' methods the shell does not use.
  // NOLINTBEGIN
  // ICoreWebView2_5
  HRESULT STDMETHODCALLTYPE add_ClientCertificateRequested(
      ICoreWebView2ClientCertificateRequestedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ClientCertificateRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_6
  HRESULT STDMETHODCALLTYPE OpenTaskManagerWindow() override { return E_NOTIMPL; }
  // ICoreWebView2_7
  HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR, ICoreWebView2PrintSettings*,
                                       ICoreWebView2PrintToPdfCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_8
  HRESULT STDMETHODCALLTYPE add_IsMutedChanged(ICoreWebView2IsMutedChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsMutedChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsMuted(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsMuted(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_IsDocumentPlayingAudioChanged(
      ICoreWebView2IsDocumentPlayingAudioChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsDocumentPlayingAudioChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsDocumentPlayingAudio(BOOL*) override { return E_NOTIMPL; }
  // ICoreWebView2_9
  HRESULT STDMETHODCALLTYPE add_IsDefaultDownloadDialogOpenChanged(
      ICoreWebView2IsDefaultDownloadDialogOpenChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_IsDefaultDownloadDialogOpenChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsDefaultDownloadDialogOpen(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDefaultDownloadDialog() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CloseDefaultDownloadDialog() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  get_DefaultDownloadDialogCornerAlignment(COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  put_DefaultDownloadDialogCornerAlignment(COREWEBVIEW2_DEFAULT_DOWNLOAD_DIALOG_CORNER_ALIGNMENT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultDownloadDialogMargin(POINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DefaultDownloadDialogMargin(POINT) override { return E_NOTIMPL; }
  // ICoreWebView2_10
  HRESULT STDMETHODCALLTYPE add_BasicAuthenticationRequested(
      ICoreWebView2BasicAuthenticationRequestedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_BasicAuthenticationRequested(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_11
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethodForSession(
      LPCWSTR, LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_12
  HRESULT STDMETHODCALLTYPE add_StatusBarTextChanged(ICoreWebView2StatusBarTextChangedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_StatusBarTextChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusBarText(LPWSTR*) override { return E_NOTIMPL; }
  // ICoreWebView2_13
  HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** profile) override {
    QB_SCRIPTED_LIVE();
    if (profile == nullptr) {
      return E_POINTER;
    }
    return Ref<ICoreWebView2Profile>(make<Profile>(state_).get()).copy_to(profile);
  }
  // ICoreWebView2_14
  QB_SCRIPTED_EVENT(ServerCertificateErrorDetected, ICoreWebView2ServerCertificateErrorDetectedEventHandler,
                    certificate_error_detected_)
  HRESULT STDMETHODCALLTYPE ClearServerCertificateErrorActions(
      ICoreWebView2ClearServerCertificateErrorActionsCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_15
  HRESULT STDMETHODCALLTYPE add_FaviconChanged(ICoreWebView2FaviconChangedEventHandler*,
                                               EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FaviconChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_FaviconUri(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFavicon(COREWEBVIEW2_FAVICON_IMAGE_FORMAT,
                                       ICoreWebView2GetFaviconCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_16
  HRESULT STDMETHODCALLTYPE Print(ICoreWebView2PrintSettings*, ICoreWebView2PrintCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE PrintToPdfStream(ICoreWebView2PrintSettings*,
                                             ICoreWebView2PrintToPdfStreamCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_17
  HRESULT STDMETHODCALLTYPE PostSharedBufferToScript(ICoreWebView2SharedBuffer*,
                                                     COREWEBVIEW2_SHARED_BUFFER_ACCESS, LPCWSTR) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_18
  HRESULT STDMETHODCALLTYPE add_LaunchingExternalUriScheme(
      ICoreWebView2LaunchingExternalUriSchemeEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_LaunchingExternalUriScheme(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_19
  HRESULT STDMETHODCALLTYPE get_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_MemoryUsageTargetLevel(COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_20
  HRESULT STDMETHODCALLTYPE get_FrameId(UINT32*) override { return E_NOTIMPL; }
  // ICoreWebView2_21
  HRESULT STDMETHODCALLTYPE
  ExecuteScriptWithResult(LPCWSTR, ICoreWebView2ExecuteScriptWithResultCompletedHandler*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_22
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_23
  HRESULT STDMETHODCALLTYPE
  PostWebMessageAsJsonWithAdditionalObjects(LPCWSTR, ICoreWebView2ObjectCollectionView*) override {
    return E_NOTIMPL;
  }
  // ICoreWebView2_24
  // NOLINTEND

  // ---- what the controller and the script do (on the UI thread)

  // The controller closed: the view answers no more calls and keeps no handlers.
  void close() {
    closed_ = true;
    state_->record.closed = true;
    navigation_starting_.clear();
    frame_navigation_starting_.clear();
    content_loading_.clear();
    source_changed_.clear();
    navigation_completed_.clear();
    web_message_received_.clear();
    new_window_requested_.clear();
    permission_requested_.clear();
    certificate_error_detected_.clear();
    web_resource_requested_.clear();
    window_close_requested_.clear();
    download_starting_.clear();
    idle_history_.clear();
    idle_frame_completed_.clear();
    idle_dialog_.clear();
    idle_process_failed_.clear();
    idle_title_.clear();
    idle_full_screen_.clear();
    idle_response_received_.clear();
    idle_dom_content_loaded_.clear();
    idle_frame_created_.clear();
    notification_received_.clear();
    idle_context_menu_.clear();
    drop_notifications();
  }
  bool closed() const { return closed_; }

  // new Notification(title, {body, tag}) in the page: NotificationReceived; unless a handler
  // took it, the runtime shows it itself. The page keeps the notification until it closes it or
  // its document goes.
  void raise_notification(const std::shared_ptr<NotificationState>& notification, const std::string& origin,
                          std::function<void(bool)> done) {
    auto object = make<Notification>(notification);
    notification->record.open = true;
    page_notifications_.push_back(object);
    auto args = make<NotificationArgs>(origin, object);
    notification_received_.raise(this, args.get());
    args->settle([args, notification, done = std::move(done)] {
      notification->record.handled = args->handled;
      notification->record.deferred = args->taken();
      done(true);
    });
  }

  // notification.close() in the page; false when the page no longer has it.
  bool close_notification(const std::shared_ptr<NotificationState>& notification) {
    const auto it =
        std::find_if(page_notifications_.begin(), page_notifications_.end(),
                     [&](const Ref<Notification>& n) { return &n->state() == notification.get(); });
    if (it == page_notifications_.end()) {
      return false;
    }
    const Ref<Notification> object = *it;
    page_notifications_.erase(it);
    object->close_by_page();
    return true;
  }

  // A top-frame navigation: NavigationStarting; unless cancelled, the document's request through
  // the resource filters, then SourceChanged and ContentLoading (the new document), then
  // NavigationCompleted. A cancelled one ends with a failed NavigationCompleted and leaves the
  // document as it was. Each step is its own turn of the UI thread's queue.
  void navigate_top(std::string url, bool user_initiated, std::function<void(NavigationOutcome)> done) {
    post([self = Ref<WebView>(this), url = std::move(url), user_initiated, done = std::move(done)]() mutable {
      if (self->closed_) {
        return;
      }
      NavigationOutcome outcome;
      outcome.navigation_id = ++self->navigation_ids_;
      auto args = make<NavigationStartingArgs>(url, user_initiated, outcome.navigation_id);
      self->navigation_starting_.raise(self.get(), args.get());
      if (args->cancel) {
        outcome.cancelled = true;
        self->complete(std::move(outcome), false, 0, std::move(done));
        return;
      }
      post([self, url, outcome, done = std::move(done)]() mutable {
        self->resource_request(url, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT,
                               [self, url, outcome, done = std::move(done)](ResourceOutcome served) mutable {
                                 outcome.response = served.response;
                                 post([self, url, outcome, done = std::move(done)]() mutable {
                                   self->commit(url, std::move(outcome), std::move(done));
                                 });
                               });
      });
    });
  }

  void navigate_fragment(std::string url, std::function<void(NavigationOutcome)> done) {
    post([self = Ref<WebView>(this), url = std::move(url), done = std::move(done)]() mutable {
      if (self->closed_) {
        return;
      }
      NavigationOutcome outcome;
      outcome.navigation_id = ++self->navigation_ids_;
      auto args = make<NavigationStartingArgs>(url, true, outcome.navigation_id);
      self->navigation_starting_.raise(self.get(), args.get());
      if (args->cancel) {
        outcome.cancelled = true;
        self->complete(std::move(outcome), false, 0, std::move(done));
        return;
      }
      self->state_->record.uri = url;
      auto changed = make<SourceChangedArgs>(false);
      self->source_changed_.raise(self.get(), changed.get());
      self->complete(std::move(outcome), true, 200, std::move(done));
    });
  }

  void navigate_frame(std::string url, std::function<void(NavigationOutcome)> done) {
    post([self = Ref<WebView>(this), url = std::move(url), done = std::move(done)]() mutable {
      if (self->closed_) {
        return;
      }
      NavigationOutcome outcome;
      outcome.navigation_id = ++self->navigation_ids_;
      auto args = make<NavigationStartingArgs>(url, true, outcome.navigation_id);
      self->frame_navigation_starting_.raise(self.get(), args.get());
      outcome.cancelled = args->cancel;
      outcome.document = self->state_->record.document;
      done(outcome);
    });
  }

  // A request through the resource filters; `done` gets what the shell answered.
  void resource_request(const std::string& url, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                        std::function<void(ResourceOutcome)> done) {
    const auto& filters = state_->record.filters;
    const bool matched = std::any_of(filters.begin(), filters.end(), [&](const ResourceFilter& f) {
      return (f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) &&
             wildcard_match(f.uri, url);
    });
    if (!matched || closed_) {
      done(ResourceOutcome{});
      return;
    }
    auto args = make<ResourceRequestedArgs>(url, context);
    web_resource_requested_.raise(this, args.get());
    args->settle([args, done = std::move(done)] {
      ResourceOutcome outcome;
      outcome.intercepted = true;
      outcome.deferred = args->taken();
      if (args->response) {
        outcome.response = read_response(args->response.get());
      }
      done(std::move(outcome));
    });
  }

  bool web_messages_enabled() const { return state_->record.setting("IsWebMessageEnabled").value_or(true); }

  bool raise_web_message(const std::string& source, const std::string& json,
                         std::optional<std::string> text) {
    if (closed_ || !web_messages_enabled()) {
      return false;
    }
    auto args = make<WebMessageArgs>(source, json, std::move(text));
    web_message_received_.raise(this, args.get());
    return true;
  }

  void raise_new_window(const std::string& url, std::function<void(NewWindowOutcome)> done) {
    auto args = make<NewWindowArgs>(url);
    new_window_requested_.raise(this, args.get());
    args->settle([args, done = std::move(done)] {
      done(NewWindowOutcome{args->handled, static_cast<bool>(args->new_window), args->taken()});
    });
  }

  void raise_download(std::function<void(DownloadOutcome)> done) {
    auto args = make<DownloadArgs>();
    download_starting_.raise(this, args.get());
    args->settle([args, done = std::move(done)] { done(DownloadOutcome{args->cancel, args->handled}); });
  }

  void raise_permission(const std::string& uri, COREWEBVIEW2_PERMISSION_KIND kind,
                        std::function<void(PermissionOutcome)> done) {
    auto args = make<PermissionArgs>(uri, kind);
    permission_requested_.raise(this, args.get());
    args->settle([args, done = std::move(done)] { done(PermissionOutcome{args->state, args->taken()}); });
  }

  void raise_certificate_error(const std::string& uri, std::vector<std::string> chain,
                               std::function<void(CertificateErrorOutcome)> done) {
    auto args = make<CertificateErrorArgs>(uri, std::move(chain));
    const bool heard = !certificate_error_detected_.empty();
    certificate_error_detected_.raise(this, args.get());
    args->settle([args, heard, done = std::move(done)] {
      done(CertificateErrorOutcome{heard, args->action, args->taken()});
    });
  }

  void raise_close_requested() { window_close_requested_.raise(this, static_cast<IUnknown*>(nullptr)); }

  ViewState& state() { return *state_; }

private:
  void commit(const std::string& url, NavigationOutcome outcome,
              std::function<void(NavigationOutcome)> done) {
    if (closed_) {
      return;
    }
    ViewRecord& record = state_->record;
    record.uri = url;
    ++record.document;
    // The previous document's notifications went with it, without a word to anyone.
    drop_notifications();
    outcome.new_document = true;
    auto changed = make<SourceChangedArgs>(true);
    source_changed_.raise(this, changed.get());
    auto loading = make<ContentLoadingArgs>(outcome.navigation_id);
    content_loading_.raise(this, loading.get());
    const int status = outcome.response ? outcome.response->status : 200;
    post([self = Ref<WebView>(this), outcome, status, done = std::move(done)]() mutable {
      self->complete(std::move(outcome), true, status, std::move(done));
    });
  }

  void complete(NavigationOutcome outcome, bool success, int status,
                std::function<void(NavigationOutcome)> done) {
    if (closed_) {
      return;
    }
    auto args = make<NavigationCompletedArgs>(success,
                                              success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                                      : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED,
                                              outcome.navigation_id, status);
    navigation_completed_.raise(this, args.get());
    outcome.document = state_->record.document;
    if (done) {
      done(std::move(outcome));
    }
  }

  void drop_notifications() {
    for (const auto& notification : page_notifications_) {
      notification->drop();
    }
    page_notifications_.clear();
  }

  HRESULT post_message(LPCWSTR text, bool as_json) {
    QB_SCRIPTED_LIVE();
    if (text == nullptr) {
      return E_INVALIDARG;
    }
    state_->record.posted.push_back(PostedMessage{state_->record.document, narrow(text), as_json});
    return S_OK;
  }

  std::shared_ptr<ViewState> state_;
  Ref<ICoreWebView2Environment> environment_;
  Ref<Settings> settings_;
  bool closed_ = false;
  std::uint64_t navigation_ids_ = 0;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting_;
  Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading_;
  Handlers<ICoreWebView2SourceChangedEventHandler> source_changed_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  Handlers<ICoreWebView2WebMessageReceivedEventHandler> web_message_received_;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested_;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_requested_;
  Handlers<ICoreWebView2ServerCertificateErrorDetectedEventHandler> certificate_error_detected_;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested_;
  Handlers<ICoreWebView2WindowCloseRequestedEventHandler> window_close_requested_;
  Handlers<ICoreWebView2DownloadStartingEventHandler> download_starting_;
  Handlers<ICoreWebView2HistoryChangedEventHandler> idle_history_;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> idle_frame_completed_;
  Handlers<ICoreWebView2ScriptDialogOpeningEventHandler> idle_dialog_;
  Handlers<ICoreWebView2ProcessFailedEventHandler> idle_process_failed_;
  Handlers<ICoreWebView2DocumentTitleChangedEventHandler> idle_title_;
  Handlers<ICoreWebView2ContainsFullScreenElementChangedEventHandler> idle_full_screen_;
  Handlers<ICoreWebView2WebResourceResponseReceivedEventHandler> idle_response_received_;
  Handlers<ICoreWebView2DOMContentLoadedEventHandler> idle_dom_content_loaded_;
  Handlers<ICoreWebView2FrameCreatedEventHandler> idle_frame_created_;
  Handlers<ICoreWebView2NotificationReceivedEventHandler> notification_received_;
  Handlers<ICoreWebView2ContextMenuRequestedEventHandler> idle_context_menu_;
  std::vector<Ref<Notification>> page_notifications_;
};

class Controller final : public Object<ICoreWebView2Controller2> {
public:
  Controller(std::shared_ptr<ViewState> state, Ref<ICoreWebView2Environment> environment)
      : Object("Controller", {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2}),
        state_(std::move(state)),
        view_(make<WebView>(state_, std::move(environment),
                            g_impl != nullptr ? g_impl->age : RuntimeAge::kCurrent)) {}

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
    return out_bool(state_->record.visible, value);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    QB_SCRIPTED_LIVE();
    state_->record.visible = value != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    if (bounds == nullptr) {
      return E_POINTER;
    }
    *bounds = state_->record.bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    QB_SCRIPTED_LIVE();
    state_->record.bounds = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override {
    if (zoom == nullptr) {
      return E_POINTER;
    }
    *zoom = zoom_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
    QB_SCRIPTED_LIVE();
    zoom_ = zoom;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
    QB_SCRIPTED_LIVE();
    state_->record.bounds = bounds;
    zoom_ = zoom;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    QB_SCRIPTED_LIVE();
    state_->record.focus_moves.push_back(reason);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    if (parent == nullptr) {
      return E_POINTER;
    }
    *parent = state_->record.parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
    QB_SCRIPTED_LIVE();
    state_->record.parent = parent;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    QB_SCRIPTED_LIVE();
    ++state_->record.parent_moves;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    QB_SCRIPTED_LIVE();
    closed_ = true;
    view_->close();
    zoom_changed_.clear();
    move_focus_requested_.clear();
    got_focus_.clear();
    lost_focus_.clear();
    accelerator_key_pressed_.clear();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    QB_SCRIPTED_LIVE();
    return Ref<ICoreWebView2>(view_.get()).copy_to(view);
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* color) override {
    if (color == nullptr) {
      return E_POINTER;
    }
    *color = state_->record.background.value_or(COREWEBVIEW2_COLOR{255, 255, 255, 255});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override {
    QB_SCRIPTED_LIVE();
    state_->record.background = color;
    return S_OK;
  }

  QB_SCRIPTED_EVENT(ZoomFactorChanged, ICoreWebView2ZoomFactorChangedEventHandler, zoom_changed_)
  QB_SCRIPTED_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler, move_focus_requested_)
  QB_SCRIPTED_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler, got_focus_)
  QB_SCRIPTED_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler, lost_focus_)
  QB_SCRIPTED_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler,
                    accelerator_key_pressed_)

private:
  std::shared_ptr<ViewState> state_;
  Ref<WebView> view_;
  bool closed_ = false;
  double zoom_ = 1.0;
  Handlers<ICoreWebView2ZoomFactorChangedEventHandler> zoom_changed_;
  Handlers<ICoreWebView2MoveFocusRequestedEventHandler> move_focus_requested_;
  Handlers<ICoreWebView2FocusChangedEventHandler> got_focus_;
  Handlers<ICoreWebView2FocusChangedEventHandler> lost_focus_;
  Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> accelerator_key_pressed_;
};

class Environment final : public Object<ICoreWebView2Environment10> {
public:
  Environment()
      : Object("Environment", {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment2,
                               &IID_ICoreWebView2Environment3, &IID_ICoreWebView2Environment4,
                               &IID_ICoreWebView2Environment5, &IID_ICoreWebView2Environment6,
                               &IID_ICoreWebView2Environment7, &IID_ICoreWebView2Environment8,
                               &IID_ICoreWebView2Environment9, &IID_ICoreWebView2Environment10}) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    return create_controller(parent, false, {}, handler);
  }
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2ControllerOptions(ICoreWebView2ControllerOptions** options) override {
    return Ref<ICoreWebView2ControllerOptions>(make<ControllerOptions>().get()).copy_to(options);
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2ControllerWithOptions(
      HWND parent, ICoreWebView2ControllerOptions* options,
      ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    BOOL in_private = FALSE;
    std::string profile;
    if (options != nullptr) {
      options->get_IsInPrivateModeEnabled(&in_private);
      profile = read_string([&](LPWSTR* v) { return options->get_ProfileName(v); });
    }
    return create_controller(parent, in_private != FALSE, profile, handler);
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override {
    auto made =
        make<WebResourceResponse>(content, status, narrow(reason), parse_header_lines(narrow(headers)));
    return Ref<ICoreWebView2WebResourceResponse>(made.get()).copy_to(response);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    return out_string(kBrowserVersion, version);
  }
  HRESULT STDMETHODCALLTYPE get_UserDataFolder(LPWSTR* folder) override {
    return out_string(g_impl != nullptr ? g_impl->environment.user_data_folder : std::string(), folder);
  }

  QB_SCRIPTED_EVENT(NewBrowserVersionAvailable, ICoreWebView2NewBrowserVersionAvailableEventHandler,
                    idle_version_)
  QB_SCRIPTED_EVENT(BrowserProcessExited, ICoreWebView2BrowserProcessExitedEventHandler, idle_exited_)
  QB_SCRIPTED_EVENT(ProcessInfosChanged, ICoreWebView2ProcessInfosChangedEventHandler, idle_infos_)

  HRESULT STDMETHODCALLTYPE CreateWebResourceRequest(LPCWSTR, LPCWSTR, IStream*, LPCWSTR,
                                                     ICoreWebView2WebResourceRequest**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionController(
      HWND, ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2PointerInfo(ICoreWebView2PointerInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetAutomationProviderForWindow(HWND, IUnknown**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetProcessInfos(ICoreWebView2ProcessInfoCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateContextMenuItem(LPCWSTR, IStream*, COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND,
                                                  ICoreWebView2ContextMenuItem**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2CompositionControllerWithOptions(
      HWND, ICoreWebView2ControllerOptions*,
      ICoreWebView2CreateCoreWebView2CompositionControllerCompletedHandler*) override {
    return E_NOTIMPL;
  }

private:
  // The controller arrives later, from the queue; a window that is gone by then gets none.
  HRESULT create_controller(HWND parent, bool in_private, std::string profile,
                            ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    if (handler == nullptr) {
      return E_INVALIDARG;
    }
    post([self = Ref<ICoreWebView2Environment>(this), parent, in_private, profile = std::move(profile),
          handler = Ref(handler)] {
      if (IsWindow(parent) == FALSE || g_impl == nullptr) {
        handler->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), nullptr);
        return;
      }
      auto state = std::make_shared<ViewState>();
      state->record.parent = parent;
      state->record.in_private = in_private;
      state->record.profile_name = profile;
      RECT client{};
      GetClientRect(parent, &client);
      state->record.bounds = client;
      g_impl->views.push_back(state);
      auto controller = make<Controller>(state, self);
      handler->Invoke(S_OK, controller.get());
    });
    return S_OK;
  }

  bool closed_ = false; // an environment never closes; QB_SCRIPTED_LIVE reads it
  Handlers<ICoreWebView2NewBrowserVersionAvailableEventHandler> idle_version_;
  Handlers<ICoreWebView2BrowserProcessExitedEventHandler> idle_exited_;
  Handlers<ICoreWebView2ProcessInfosChangedEventHandler> idle_infos_;
};

#undef QB_SCRIPTED_EVENT
#undef QB_SCRIPTED_LIVE

} // namespace

// ---- the loader's entry points ----------------------------------------------------------------

namespace {

HRESULT STDAPICALLTYPE scripted_create_environment(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  Runtime::Impl* impl = g_impl;
  if (impl == nullptr || impl->availability == Availability::kNoRuntime) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  if (handler == nullptr) {
    return E_INVALIDARG;
  }
  {
    const std::lock_guard lock(impl->unbound);
    impl->bind_ui_thread();
    EnvironmentRecord& record = impl->environment;
    record.browser_folder = narrow(browser_folder);
    record.user_data_folder = narrow(user_data_folder);
    if (options != nullptr) {
      record.additional_browser_arguments =
          read_string([&](LPWSTR* v) { return options->get_AdditionalBrowserArguments(v); });
      record.language = read_string([&](LPWSTR* v) { return options->get_Language(v); });
      record.target_compatible_browser_version =
          read_string([&](LPWSTR* v) { return options->get_TargetCompatibleBrowserVersion(v); });
    }
  }
  // The runtime makes the user data folder itself; one it cannot make fails the environment.
  HRESULT result = S_OK;
  if (user_data_folder != nullptr && *user_data_folder != L'\0') {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(user_data_folder), ec);
    if (ec || !std::filesystem::is_directory(std::filesystem::path(user_data_folder), ec)) {
      result = E_ACCESSDENIED;
    }
  }
  impl->post([impl, result, handler = Ref(handler)] {
    if (FAILED(result)) {
      handler->Invoke(result, nullptr);
      return;
    }
    impl->environment.created = true;
    ++impl->environment.environments_created;
    auto environment = make<Environment>();
    handler->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

HRESULT STDAPICALLTYPE scripted_browser_version(PCWSTR, LPWSTR* version) {
  if (version == nullptr) {
    return E_POINTER;
  }
  *version = nullptr;
  if (g_impl == nullptr || g_impl->availability == Availability::kNoRuntime) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  return out_string(kBrowserVersion, version);
}

} // namespace

// ---- records ----------------------------------------------------------------------------------

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

std::vector<PostedMessage> ViewRecord::posted_to(std::uint64_t document_number) const {
  std::vector<PostedMessage> out;
  std::copy_if(posted.begin(), posted.end(), std::back_inserter(out),
               [&](const PostedMessage& m) { return m.document == document_number; });
  return out;
}

std::optional<bool> ViewRecord::setting(const std::string& name) const {
  const auto it = settings.find(name);
  return it == settings.end() ? std::nullopt : std::optional<bool>(it->second);
}

// ---- the runtime ------------------------------------------------------------------------------

Runtime::Runtime(Availability availability, RuntimeAge age) : impl_(std::make_unique<Impl>()) {
  impl_->availability = availability;
  impl_->age = age;
  g_impl = impl_.get();
  g_quit_seen = false;
}

Runtime::~Runtime() {
  if (impl_->window.load() != nullptr && impl_->on_ui_thread()) {
    finish_ui_thread();
  }
  g_impl = nullptr;
}

webview2::Entry Runtime::entry() const {
  webview2::Entry entry;
  entry.create_environment = scripted_create_environment;
  entry.browser_version = scripted_browser_version;
  return entry;
}

bool Runtime::call(const std::function<void()>& task, std::chrono::milliseconds limit) {
  Impl& impl = *impl_;
  {
    // Directly on the UI thread, after it ended, or before one is bound (under the lock that the
    // binding takes, so that the check and the task see the same state).
    const std::lock_guard lock(impl.unbound);
    if (impl.window.load() == nullptr || impl.ui_finished.load() || impl.on_ui_thread()) {
      task();
      return true;
    }
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  impl.post([task, done] {
    task();
    done->set_value();
  });
  return finished.wait_for(limit) == std::future_status::ready;
}

void Runtime::pump_for(std::chrono::milliseconds span) {
  const auto deadline = std::chrono::steady_clock::now() + span;
  do {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      if (msg.message == WM_QUIT) {
        g_quit_seen = true;
        continue;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
  } while (std::chrono::steady_clock::now() < deadline);
}

bool Runtime::quit_seen() {
  return g_quit_seen.load();
}

bool Runtime::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool holds = false;
    if (!call([&] { holds = done(); }, limit)) {
      return false;
    }
    if (holds) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    if (impl_->on_ui_thread() || impl_->window.load() == nullptr) {
      pump_for(std::chrono::milliseconds(2));
    } else {
      Sleep(2);
    }
  }
}

void Runtime::finish_ui_thread() {
  Impl& impl = *impl_;
  const HWND window = impl.window.load();
  impl.ui_finished = true;
  if (window == nullptr) {
    return;
  }
  MSG msg;
  while (PeekMessageW(&msg, window, kTaskMessage, kTaskMessage, PM_REMOVE) != FALSE) {
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  DestroyWindow(window);
  impl.window = nullptr;
}

std::vector<View> Runtime::views() {
  std::vector<View> out;
  call([&] {
    for (const auto& state : impl_->views) {
      out.emplace_back(this, state);
    }
  });
  return out;
}

View Runtime::view_of(HWND parent) {
  View found;
  call([&] {
    for (const auto& state : impl_->views) {
      if (state->record.parent == parent) {
        found = View(this, state);
      }
    }
  });
  return found;
}

View Runtime::view_showing(std::string_view path) {
  View found;
  call([&] {
    for (const auto& state : impl_->views) {
      const std::string& uri = state->record.uri;
      const std::size_t scheme = uri.find("://");
      const std::size_t start = scheme == std::string::npos ? std::string::npos : uri.find('/', scheme + 3);
      if (state->live == nullptr || state->record.closed || start == std::string::npos) {
        continue;
      }
      const std::size_t end = uri.find_first_of("?#", start);
      if (uri.substr(start, end == std::string::npos ? std::string::npos : end - start) == path) {
        found = View(this, state);
      }
    }
  });
  return found;
}

EnvironmentRecord Runtime::environment() {
  EnvironmentRecord record;
  call([&] { record = impl_->environment; });
  return record;
}

int Runtime::live_objects() {
  const std::lock_guard lock(census_mutex());
  int total = 0;
  for (const auto& [kind, count] : census()) {
    total += count;
  }
  return total;
}

std::string Runtime::live_object_kinds() {
  const std::lock_guard lock(census_mutex());
  std::string out;
  for (const auto& [kind, count] : census()) {
    out += (out.empty() ? "" : ", ") + kind + " x" + std::to_string(count);
  }
  return out;
}

// ---- the script -------------------------------------------------------------------------------

namespace {

// Starts a script step on the UI thread and waits for its outcome; the step gets the live view
// and a function that settles the outcome. A view that is gone settles nothing.
template <typename Outcome>
std::optional<Outcome> run_step(Runtime* runtime, const std::shared_ptr<ViewState>& state,
                                const std::function<void(WebView&, std::function<void(Outcome)>)>& step) {
  auto result = std::make_shared<std::optional<Outcome>>();
  bool started = false;
  if (runtime == nullptr || !state) {
    return std::nullopt;
  }
  runtime->call([&] {
    if (state->live == nullptr || state->live->closed()) {
      return;
    }
    started = true;
    post([state, step, result] {
      if (state->live != nullptr && !state->live->closed()) {
        step(*state->live, [result](Outcome outcome) { *result = std::move(outcome); });
      }
    });
  });
  if (!started || !runtime->wait_until([result] { return result->has_value(); })) {
    return std::nullopt;
  }
  std::optional<Outcome> out;
  runtime->call([&] { out = *result; });
  return out;
}

} // namespace

ViewRecord View::record() const {
  ViewRecord record;
  if (!state_) {
    return record;
  }
  runtime_->call([&] { record = state_->record; });
  return record;
}

NavigationOutcome View::navigate(const std::string& url) const {
  return run_step<NavigationOutcome>(runtime_, state_,
                                     [url](WebView& view, auto done) { view.navigate_top(url, true, done); })
      .value_or(NavigationOutcome{});
}

NavigationOutcome View::navigate_frame(const std::string& url) const {
  return run_step<NavigationOutcome>(runtime_, state_,
                                     [url](WebView& view, auto done) { view.navigate_frame(url, done); })
      .value_or(NavigationOutcome{});
}

NavigationOutcome View::navigate_to_fragment(const std::string& fragment) const {
  return run_step<NavigationOutcome>(runtime_, state_,
                                     [fragment](WebView& view, auto done) {
                                       std::string url = view.state().record.uri;
                                       url = url.substr(0, url.find('#')) + "#" + fragment;
                                       view.navigate_fragment(url, done);
                                     })
      .value_or(NavigationOutcome{});
}

ResourceOutcome View::request(const std::string& url, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
  return run_step<ResourceOutcome>(
             runtime_, state_,
             [url, context](WebView& view, auto done) { view.resource_request(url, context, done); })
      .value_or(ResourceOutcome{});
}

namespace {

// The JSON text of a string, as chrome.webview.postMessage("…") reports it.
std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
        out += escaped;
      } else {
        out += c;
      }
    }
  }
  return out + "\"";
}

} // namespace

bool View::send(const std::string& text, std::optional<std::string> source) const {
  return run_step<bool>(
             runtime_, state_,
             [text, source](WebView& view, auto done) {
               done(view.raise_web_message(source.value_or(view.state().record.uri), json_quote(text), text));
             })
      .value_or(false);
}

bool View::send_json(const std::string& json, std::optional<std::string> source) const {
  return run_step<bool>(
             runtime_, state_,
             [json, source](WebView& view, auto done) {
               done(view.raise_web_message(source.value_or(view.state().record.uri), json, std::nullopt));
             })
      .value_or(false);
}

NewWindowOutcome View::request_new_window(const std::string& url) const {
  return run_step<NewWindowOutcome>(runtime_, state_,
                                    [url](WebView& view, auto done) { view.raise_new_window(url, done); })
      .value_or(NewWindowOutcome{});
}

DownloadOutcome View::request_download(const std::string&) const {
  return run_step<DownloadOutcome>(runtime_, state_,
                                   [](WebView& view, auto done) { view.raise_download(done); })
      .value_or(DownloadOutcome{});
}

PermissionOutcome View::request_permission(COREWEBVIEW2_PERMISSION_KIND kind,
                                           std::optional<std::string> uri) const {
  return run_step<PermissionOutcome>(runtime_, state_,
                                     [kind, uri](WebView& view, auto done) {
                                       view.raise_permission(uri.value_or(view.state().record.uri), kind,
                                                             done);
                                     })
      .value_or(PermissionOutcome{});
}

CertificateErrorOutcome View::certificate_error(const std::string& url,
                                                std::vector<std::string> chain) const {
  return run_step<CertificateErrorOutcome>(runtime_, state_,
                                           [url, chain = std::move(chain)](WebView& view, auto done) {
                                             view.raise_certificate_error(url, chain, done);
                                           })
      .value_or(CertificateErrorOutcome{});
}

PageNotification View::notify(const std::string& title, const std::string& body, const std::string& tag,
                              std::optional<std::string> origin) const {
  auto notification = std::make_shared<NotificationState>();
  notification->record.title = title;
  notification->record.body = body;
  notification->record.tag = tag;
  const bool raised = run_step<bool>(runtime_, state_, [notification, origin](WebView& view, auto done) {
                        const std::string& uri = view.state().record.uri;
                        const std::size_t scheme = uri.find("://");
                        const std::size_t path =
                            scheme == std::string::npos ? scheme : uri.find('/', scheme + 3);
                        view.raise_notification(notification, origin.value_or(uri.substr(0, path)), done);
                      }).value_or(false);
  return raised ? PageNotification(runtime_, state_, notification) : PageNotification();
}

NotificationRecord PageNotification::record() const {
  NotificationRecord record;
  if (state_) {
    runtime_->call([&] { record = state_->record; });
  }
  return record;
}

bool PageNotification::close() const {
  return run_step<bool>(runtime_, view_,
                        [notification = state_](WebView& view, auto done) {
                          done(view.close_notification(notification));
                        })
      .value_or(false);
}

bool View::request_close() const {
  return run_step<bool>(runtime_, state_,
                        [](WebView& view, auto done) {
                          view.raise_close_requested();
                          done(true);
                        })
      .value_or(false);
}

std::optional<PostedMessage> View::wait_for_post(const std::string& prefix,
                                                 std::chrono::milliseconds limit) const {
  std::optional<PostedMessage> found;
  if (!state_) {
    return found;
  }
  runtime_->wait_until(
      [&] {
        for (const auto& message : state_->record.posted) {
          if (message.text.rfind(prefix, 0) == 0) {
            found = message;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

} // namespace qb::scripted_webview2
