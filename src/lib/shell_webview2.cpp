#include "lib/shell_webview2.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dwmapi.h>
#include <shellscalingapi.h>
#include <shlwapi.h>

#include "api/certificate_bytes.h"
#include "lib/app_commands.h"
#include "lib/caller_checks.h"
#include "lib/desktop_notice.h"
#include "lib/ui_thread.h"
#include "lib/window_fit.h"
#include "platform/files.h"
#include "platform/page_origin.h"
#include "platform/win32_window.h"
#include "support/url.h"

namespace qb {

using commands::WindowLabel;
using webview2::ComRef;
using webview2::CoString;
using webview2::make_handler;
using webview2::to_utf8;
using webview2::to_wide;

namespace {

constexpr const wchar_t* kWindowClass = L"QuenbrastileWindow";

// The relay between the page's DOM events and the web view's message channel. WebView2 runs it
// before any script of every document, in every frame and for every origin, so it returns at
// once unless it is in the top frame of our own origin. The texts pass through as they are:
// the page writes {"id":N,...} with the id first and the native side reads it there; the
// native side sends replies with the id in front and events as {"event":...}, which the relay
// dispatches without parsing them.
constexpr std::wstring_view kRelayScript = LR"JS((() => {
  "use strict";
  if (window !== window.top || location.origin !== "http://quenbrastile.localhost") return;
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const head = /^\{"id":(0|[1-9][0-9]{0,15}),/;
  const send = (type, text) => window.dispatchEvent(new CustomEvent(type, { detail: text }));
  window.addEventListener("quenbrastile:probe", (event) => event.preventDefault());
  window.addEventListener("quenbrastile:invoke", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const found = head.exec(text);
    if (found === null || !Number.isSafeInteger(Number(found[1]))) return;
    webview.postMessage(text);
  });
  webview.addEventListener("message", (event) => {
    const text = event.data;
    if (typeof text !== "string") return;
    if (text.startsWith('{"id":')) send("quenbrastile:reply", text);
    else if (text.startsWith('{"event":')) send("quenbrastile:event", text);
  });
})();)JS";

// The pages' own dark background (their stylesheets' --background), shown until the first
// paint so that a window never flashes white.
constexpr COREWEBVIEW2_COLOR kPageBackground{255, 0x07, 0x06, 0x0e};

// DWMWA_USE_IMMERSIVE_DARK_MODE, which older SDK headers do not name.
constexpr DWORD kDarkModeAttribute = 20;

constexpr UINT kBaseDpi = 96;

// A window's private message: its view could not even be asked for.
constexpr UINT kViewFailed = WM_APP + 3;

// The workspace window's timer that takes a notice away once the page has closed its
// notification and no newer one took its place.
constexpr UINT_PTR kNoticeCloseTimer = 1;

std::string page_url(std::string_view page) {
  return std::string(platform::kPageUrlPrefix) + std::string(page.substr(page.starts_with('/') ? 1 : 0));
}

// The leading `{"id":N,` of a page message, as the relay checked it: N is 0 or a number of up
// to sixteen digits without a leading zero that is a safe integer. Returns the id's text and
// the length of the head, or nothing.
std::optional<std::pair<std::string, std::size_t>> read_message_id(std::string_view text) {
  constexpr std::string_view kHead = "{\"id\":";
  constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53U) - 1;
  if (!text.starts_with(kHead)) {
    return std::nullopt;
  }
  std::size_t end = kHead.size();
  while (end < text.size() && end - kHead.size() < 17 && text[end] >= '0' && text[end] <= '9') {
    ++end;
  }
  const std::string_view digits = text.substr(kHead.size(), end - kHead.size());
  if (digits.empty() || digits.size() > 16 || (digits.size() > 1 && digits.front() == '0') ||
      end >= text.size() || text[end] != ',') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char digit : digits) {
    value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  }
  if (value > kMaxSafeInteger) {
    return std::nullopt;
  }
  return std::make_pair(std::string(digits), end + 1);
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      constexpr std::string_view kHex = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4U]);
      out.push_back(kHex[static_cast<unsigned char>(c) & 0xFU]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// True when `url` lies on the page origin exactly: our scheme and host, the default port, no
// user name or password.
bool on_page_origin(const Url& url) {
  return url.scheme() == platform::kPageScheme && url.hostname() == platform::kPageHost &&
         !url.port_number().has_value() && url.username().empty() && url.password().empty() &&
         !url.has_opaque_path();
}

std::string_view reason_phrase(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 404:
    return "Not Found";
  default:
    return "Error";
  }
}

UINT dpi_of(HWND hwnd) {
  const UINT dpi = hwnd != nullptr ? GetDpiForWindow(hwnd) : 0;
  return dpi != 0 ? dpi : kBaseDpi;
}

int scaled(int logical, UINT dpi) {
  return MulDiv(logical, static_cast<int>(dpi), static_cast<int>(kBaseDpi));
}

// The outer size of a window whose client area is `width` by `height` logical pixels.
SIZE outer_size(HWND hwnd, int width, int height) {
  const UINT dpi = dpi_of(hwnd);
  RECT rect{0, 0, scaled(width, dpi), scaled(height, dpi)};
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  (void)AdjustWindowRectExForDpi(&rect, style, FALSE, ex_style, dpi);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

std::optional<RECT> work_area(HMONITOR monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (monitor == nullptr || GetMonitorInfoW(monitor, &info) == FALSE) {
    return std::nullopt;
  }
  return info.rcWork;
}

// A page message's reply: the window and the document it came from, and the id the page gave
// it, which the answer carries in front.
class WebViewReply final : public ReplyHandle {
public:
  WebViewReply(WindowId window, std::uint64_t document, std::string id)
      : window_(window), document_(document), id_(std::move(id)) {}
  [[nodiscard]] WindowId window() const noexcept { return window_; }
  [[nodiscard]] std::uint64_t document() const noexcept { return document_; }
  [[nodiscard]] const std::string& id() const noexcept { return id_; }

private:
  WindowId window_;
  std::uint64_t document_;
  std::string id_;
};

} // namespace

// One window of the shell: its label, the Win32 window, and the controller and web view that
// arrive once the environment has made them.
struct Shell::ShellWindow {
  Shell* shell = nullptr;
  // The router's name for this window; replies for a closed window are dropped by it.
  WindowId id = 0;
  WindowLabel label = WindowLabel::kStartup;
  std::string page; // "/client.html"
  HWND hwnd = nullptr;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> view;
  int min_width = 0; // logical pixels; 0 for windows of a fixed size
  int min_height = 0;
  // How the window is shown the first time (maximized when the workspace was left so).
  int first_show = SW_SHOWNORMAL;
  bool shown_once = false;
  bool hidden = false;
  // Raised each time a navigation of ours commits a new document; a reply made under an older
  // document is not delivered, since the page that asked has gone.
  std::uint64_t document = 0;
  std::vector<UINT64> cancelled_navigations;
};

struct Shell::WindowLayout {
  WindowLabel label;
  std::string_view page;
  std::wstring_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool resizable;
  bool centred;
};

Shell::Shell(ICoreWebView2Environment* environment, updates::UpdaterState& updater, Runtime& runtime,
             platform::BrowserOpener& browser, ShellOptions options)
    : environment_(ComRef<ICoreWebView2Environment>::share(environment)), updater_(updater),
      browser_(browser), options_(std::move(options)), pages_(pages::embedded_pages()),
      router_(*this, runtime, [](std::unique_ptr<UiTask> task) { post_to_ui(std::move(task)); }) {}

Shell::~Shell() {
  // The program is ending: the windows go without ending a loop that has already ended, and
  // no notice stays in the notification area after it.
  ending_ = true;
  destroy_all_windows();
  clear_notifications();
}

Result<void> Shell::build() {
  if (!options_.update_close_request) {
    return fail("the Update window has no close request");
  }
  if (!options_.windows_gone) {
    return fail("the shell has no way to end the program");
  }
  if (!environment_) {
    return fail("there is no web view environment");
  }
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // NOLINT: IDC_ARROW, in its wide form
  // The program's icon resource, when the resource script gave it one.
  window_class.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1)); // NOLINT
  window_class.hbrBackground = CreateSolidBrush(RGB(kPageBackground.R, kPageBackground.G, kPageBackground.B));
  window_class.lpszClassName = kWindowClass;
  if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail("the window class could not be registered");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Windows

Shell::ShellWindow* Shell::find(WindowLabel label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Shell::ShellWindow* Shell::find(HWND hwnd) const {
  for (const auto& [label, w] : windows_) {
    if (w->hwnd == hwnd) {
      return w.get();
    }
  }
  return nullptr;
}

HWND Shell::window(WindowLabel label) const {
  const ShellWindow* w = find(label);
  return w != nullptr ? w->hwnd : nullptr;
}

ICoreWebView2* Shell::web_view(WindowLabel label) const {
  const ShellWindow* w = find(label);
  return w != nullptr ? w->view.get() : nullptr;
}

ICoreWebView2Controller* Shell::controller(WindowLabel label) const {
  const ShellWindow* w = find(label);
  return w != nullptr ? w->controller.get() : nullptr;
}

bool Shell::window_exists(WindowLabel label) {
  return windows_.contains(label);
}

Result<Shell::ShellWindow*> Shell::create_window(const WindowLayout& layout,
                                                 std::optional<WindowGeometry> restore) {
  auto record = std::make_unique<ShellWindow>();
  record->shell = this;
  record->id = next_window_id_++;
  record->label = layout.label;
  record->page = "/" + std::string(layout.page);
  if (layout.resizable) {
    record->min_width = layout.min_width;
    record->min_height = layout.min_height;
  }
  const DWORD style =
      layout.resizable ? WS_OVERLAPPEDWINDOW : (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  const std::wstring title(layout.title);
  HWND hwnd =
      CreateWindowExW(0, kWindowClass, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, nullptr, nullptr, GetModuleHandleW(nullptr), record.get());
  if (hwnd == nullptr) {
    return fail("the window could not be created");
  }
  record->hwnd = hwnd;
  BOOL dark = TRUE;
  (void)DwmSetWindowAttribute(hwnd, kDarkModeAttribute, &dark, sizeof(dark));

  // The inner size in logical pixels, scaled for the window's monitor, as the outer rectangle.
  const SIZE outer = outer_size(hwnd, layout.width, layout.height);
  RECT current{};
  (void)GetWindowRect(hwnd, &current);
  POINT origin{current.left, current.top};
  if (layout.centred) {
    if (const auto area = work_area(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST))) {
      origin.x = area->left + (area->right - area->left - outer.cx) / 2;
      origin.y = area->top + (area->bottom - area->top - outer.cy) / 2;
    }
  }
  (void)SetWindowPos(hwnd, nullptr, origin.x, origin.y, outer.cx, outer.cy, SWP_NOZORDER | SWP_NOACTIVATE);

  if (restore) {
    // The remembered normal rectangle, in the workspace coordinates GetWindowPlacement gave;
    // the window stays hidden until it is shown the remembered way.
    WINDOWPLACEMENT placement{};
    placement.length = sizeof(placement);
    placement.showCmd = SW_HIDE;
    placement.rcNormalPosition =
        RECT{restore->x, restore->y, restore->x + restore->width, restore->y + restore->height};
    (void)SetWindowPlacement(hwnd, &placement);
    record->first_show = restore->maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
  }

  auto* raw = record.get();
  windows_[layout.label] = std::move(record);
  start_controller(raw);
  return raw;
}

void Shell::start_controller(ShellWindow* w) {
  const WindowId id = w->id;
  auto completed = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
      [this, id](HRESULT status, ICoreWebView2Controller* controller) {
        return on_controller(id, status, controller);
      });
  // The startup, About and Update views keep nothing on disk: an InPrivate profile where the
  // runtime has one. The workspace keeps its web data in the environment's folder.
  HRESULT started = E_FAIL;
  bool asked = false;
  if (w->label != WindowLabel::kMain) {
    if (auto environment10 = environment_.query<ICoreWebView2Environment10>(IID_ICoreWebView2Environment10)) {
      ComRef<ICoreWebView2ControllerOptions> options;
      if (SUCCEEDED(environment10->CreateCoreWebView2ControllerOptions(options.put())) && options) {
        (void)options->put_IsInPrivateModeEnabled(TRUE);
        started =
            environment10->CreateCoreWebView2ControllerWithOptions(w->hwnd, options.get(), completed.get());
        asked = true;
      }
    }
  }
  if (!asked) {
    started = environment_->CreateCoreWebView2Controller(w->hwnd, completed.get());
  }
  if (FAILED(started)) {
    // The same end as a controller that failed to arrive.
    (void)PostMessageW(w->hwnd, kViewFailed, 0, 0);
  }
}

HRESULT Shell::on_controller(WindowId id, HRESULT status, ICoreWebView2Controller* controller) {
  const auto it = std::ranges::find_if(windows_, [id](const auto& entry) { return entry.second->id == id; });
  if (it == windows_.end()) {
    // The window went while its view was being made.
    if (controller != nullptr) {
      (void)controller->Close();
    }
    return S_OK;
  }
  ShellWindow& w = *it->second;
  // A window without its view goes, from its own message, so that no caller still holding the
  // window record (a handler that answered at once) sees it vanish.
  if (FAILED(status) || controller == nullptr) {
    (void)PostMessageW(w.hwnd, kViewFailed, 0, 0);
    return S_OK;
  }
  w.controller = ComRef<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(w.view.put())) || !w.view) {
    (void)PostMessageW(w.hwnd, kViewFailed, 0, 0);
    return S_OK;
  }
  configure_view(w);
  fit_view(w);
  const bool visible = IsWindowVisible(w.hwnd) != FALSE && IsIconic(w.hwnd) == FALSE;
  (void)controller->put_IsVisible(visible ? TRUE : FALSE);
  (void)w.view->Navigate(to_wide(page_url(w.page)).c_str());
  if (visible && GetForegroundWindow() == w.hwnd) {
    (void)controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
  return S_OK;
}

bool Shell::trusts_stand_in_certificate(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) const {
  // Only requests to the stand-in's own origins; a certificate error anywhere else is the
  // runtime's to refuse, whatever CA the server names.
  CoString uri;
  if (FAILED(args->get_RequestUri(uri.put()))) {
    return false;
  }
  const auto url = Url::parse(to_utf8(uri.view()));
  if (!url ||
      std::ranges::find(options_.stand_in_origins, url->origin()) == options_.stand_in_origins.end()) {
    return false;
  }
  // The chain the server presented, as the runtime built it: the server's certificate first, its
  // root last. The stand-in sends the build's CA along; the root must be that CA byte for byte.
  ComRef<ICoreWebView2Certificate> certificate;
  if (FAILED(args->get_ServerCertificate(certificate.put())) || !certificate) {
    return false;
  }
  ComRef<ICoreWebView2StringCollection> chain;
  UINT32 count = 0;
  if (FAILED(certificate->get_PemEncodedIssuerCertificateChain(chain.put())) || !chain ||
      FAILED(chain->get_Count(&count)) || count == 0) {
    return false;
  }
  CoString root;
  if (FAILED(chain->GetValueAtIndex(count - 1, root.put()))) {
    return false;
  }
  return http::pem_is_one_of(to_utf8(root.view()), options_.stand_in_authorities);
}

void Shell::configure_view(ShellWindow& w) {
  ICoreWebView2* view = w.view.get();
  const WindowLabel label = w.label;
  const bool workspace = label == WindowLabel::kMain;

  if (auto controller2 = w.controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    (void)controller2->put_DefaultBackgroundColor(kPageBackground);
  }
  // Files dropped on the startup window follow the web view's own handling; on the other three
  // the shell takes them, so a dropped file never replaces the page.
  if (auto controller4 = w.controller.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
    (void)controller4->put_AllowExternalDrop(label == WindowLabel::kStartup ? TRUE : FALSE);
  }

  // The pages are dark. Where the view has a profile to say so, prefers-color-scheme reports
  // dark too, so the runtime's own parts (scroll bars, form controls, menus) match the pages
  // whatever the system's light or dark mode is.
  if (auto view13 = w.view.query<ICoreWebView2_13>(IID_ICoreWebView2_13)) {
    ComRef<ICoreWebView2Profile> profile;
    if (SUCCEEDED(view13->get_Profile(profile.put())) && profile) {
      (void)profile->put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK);
    }
  }

  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    (void)settings->put_AreDevToolsEnabled(workspace && options_.dev_tools ? TRUE : FALSE);
    // Context menus only for text fields (copy and paste) where the view lets the shell pick
    // (ICoreWebView2_11); without that, only the workspace keeps the default menu.
    const bool pick_menus = static_cast<bool>(w.view.query<ICoreWebView2_11>(IID_ICoreWebView2_11));
    (void)settings->put_AreDefaultContextMenusEnabled(workspace || pick_menus ? TRUE : FALSE);
    (void)settings->put_IsStatusBarEnabled(FALSE);
    (void)settings->put_IsZoomControlEnabled(FALSE);
    if (auto settings3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
      // Reload, print, find, zoom, back and forward: none of them belongs in these windows.
      (void)settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
    if (auto settings4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
      (void)settings4->put_IsPasswordAutosaveEnabled(FALSE);
      (void)settings4->put_IsGeneralAutofillEnabled(FALSE);
    }
    if (auto settings6 = settings.query<ICoreWebView2Settings6>(IID_ICoreWebView2Settings6)) {
      (void)settings6->put_IsSwipeNavigationEnabled(FALSE);
    }
  }

  EventRegistrationToken token{};
  const WindowId id = w.id;
  // Each handler finds its window again by label and id: one that has gone hears nothing.
  auto with_window = [this, label, id](auto&& body) -> HRESULT {
    ShellWindow* current = find(label);
    if (current == nullptr || current->id != id) {
      return S_OK;
    }
    return body(*current);
  };

  (void)view->AddWebResourceRequestedFilter(to_wide(std::string(platform::kPageUrlPrefix) + "*").c_str(),
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  (void)view->add_WebResourceRequested(
      make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [this, with_window](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            return with_window([&](ShellWindow& current) { return on_web_resource(current, args); });
          })
          .get(),
      &token);
  (void)view->add_NavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this, with_window](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return with_window(
                [&](ShellWindow& current) { return on_navigation_starting(current, args, false); });
          })
          .get(),
      &token);
  (void)view->add_FrameNavigationStarting(
      make_handler<ICoreWebView2NavigationStartingEventHandler>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this, with_window](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            return with_window(
                [&](ShellWindow& current) { return on_navigation_starting(current, args, true); });
          })
          .get(),
      &token);
  (void)view->add_ContentLoading(
      make_handler<ICoreWebView2ContentLoadingEventHandler>(
          IID_ICoreWebView2ContentLoadingEventHandler,
          [this, with_window](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs* args) {
            return with_window([&](ShellWindow& current) {
              UINT64 navigation = 0;
              if (args != nullptr) {
                (void)args->get_NavigationId(&navigation);
              }
              on_document_committed(current, navigation);
              return S_OK;
            });
          })
          .get(),
      &token);
  (void)view->add_NavigationCompleted(
      make_handler<ICoreWebView2NavigationCompletedEventHandler>(
          IID_ICoreWebView2NavigationCompletedEventHandler,
          [with_window](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
            return with_window([&](ShellWindow& current) {
              // The navigation is over either way; its id is not needed any more.
              UINT64 navigation = 0;
              if (args != nullptr && SUCCEEDED(args->get_NavigationId(&navigation))) {
                std::erase(current.cancelled_navigations, navigation);
              }
              return S_OK;
            });
          })
          .get(),
      &token);
  (void)view->add_WebMessageReceived(
      make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this, with_window](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            return with_window([&](ShellWindow& current) { return on_web_message(current, args); });
          })
          .get(),
      &token);
  (void)view->add_NewWindowRequested(
      make_handler<ICoreWebView2NewWindowRequestedEventHandler>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [this, with_window](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            return with_window([&](ShellWindow& current) { return on_new_window(current, args); });
          })
          .get(),
      &token);
  (void)view->add_PermissionRequested(
      make_handler<ICoreWebView2PermissionRequestedEventHandler>(
          IID_ICoreWebView2PermissionRequestedEventHandler,
          [this, with_window](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
            return with_window([&](ShellWindow& current) { return on_permission(current, args); });
          })
          .get(),
      &token);
  // A page's window.close() does not close our windows; their closing goes through the shell.
  (void)view->add_WindowCloseRequested(
      make_handler<ICoreWebView2WindowCloseRequestedEventHandler>(
          IID_ICoreWebView2WindowCloseRequestedEventHandler, [](ICoreWebView2*, IUnknown*) { return S_OK; })
          .get(),
      &token);
  if (auto view4 = w.view.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    // No window of ours downloads anything.
    (void)view4->add_DownloadStarting(make_handler<ICoreWebView2DownloadStartingEventHandler>(
                                          IID_ICoreWebView2DownloadStartingEventHandler,
                                          [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                                            if (args != nullptr) {
                                              (void)args->put_Cancel(TRUE);
                                              (void)args->put_Handled(TRUE);
                                            }
                                            return S_OK;
                                          })
                                          .get(),
                                      &token);
  }
  if (!options_.stand_in_authorities.empty()) {
    if (auto view14 = w.view.query<ICoreWebView2_14>(IID_ICoreWebView2_14)) {
      (void)view14->add_ServerCertificateErrorDetected(
          make_handler<ICoreWebView2ServerCertificateErrorDetectedEventHandler>(
              IID_ICoreWebView2ServerCertificateErrorDetectedEventHandler,
              [this](ICoreWebView2*, ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) {
                if (args != nullptr) {
                  (void)args->put_Action(trusts_stand_in_certificate(args)
                                             ? COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW
                                             : COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL);
                }
                return S_OK;
              })
              .get(),
          &token);
    }
  }
  if (auto view24 = w.view.query<ICoreWebView2_24>(IID_ICoreWebView2_24)) {
    // The pages' notifications come to the shell, which shows the workspace's as desktop
    // notices and no other page's. A runtime older than this interface shows the workspace's
    // notifications itself (the permission is granted to that page only).
    (void)view24->add_NotificationReceived(
        make_handler<ICoreWebView2NotificationReceivedEventHandler>(
            IID_ICoreWebView2NotificationReceivedEventHandler,
            [this, with_window](ICoreWebView2*, ICoreWebView2NotificationReceivedEventArgs* args) {
              return with_window([&](ShellWindow& current) { return on_notification(current, args); });
            })
            .get(),
        &token);
  }
  if (auto view11 = w.view.query<ICoreWebView2_11>(IID_ICoreWebView2_11)) {
    (void)view11->add_ContextMenuRequested(
        make_handler<ICoreWebView2ContextMenuRequestedEventHandler>(
            IID_ICoreWebView2ContextMenuRequestedEventHandler,
            [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
              if (args == nullptr) {
                return S_OK;
              }
              ComRef<ICoreWebView2ContextMenuTarget> target;
              BOOL editable = FALSE;
              if (SUCCEEDED(args->get_ContextMenuTarget(target.put())) && target) {
                (void)target->get_IsEditable(&editable);
              }
              if (editable == FALSE) {
                (void)args->put_Handled(TRUE); // handled by showing nothing
              }
              return S_OK;
            })
            .get(),
        &token);
  }
  (void)view->AddScriptToExecuteOnDocumentCreated(std::wstring(kRelayScript).c_str(), nullptr);
}

void Shell::fit_view(ShellWindow& w) const {
  if (!w.controller) {
    return;
  }
  RECT client{};
  if (GetClientRect(w.hwnd, &client) != FALSE) {
    (void)w.controller->put_Bounds(client);
  }
}

void Shell::show_window(ShellWindow& w) {
  if (!w.shown_once) {
    w.shown_once = true;
    (void)ShowWindow(w.hwnd, w.first_show);
  } else {
    (void)ShowWindow(w.hwnd, IsIconic(w.hwnd) != FALSE ? SW_RESTORE : SW_SHOW);
  }
  w.hidden = false;
  if (w.controller) {
    (void)w.controller->put_IsVisible(TRUE);
  }
}

void Shell::forget_window(ShellWindow* w) {
  if (w->controller) {
    (void)w->controller->Close();
  }
  SetWindowLongPtrW(w->hwnd, GWLP_USERDATA, 0);
  windows_.erase(w->label); // frees `w`
}

void Shell::destroy_all_windows() {
  std::vector<HWND> hwnds;
  for (const auto& [label, w] : windows_) {
    hwnds.push_back(w->hwnd);
  }
  for (HWND hwnd : hwnds) {
    (void)DestroyWindow(hwnd);
  }
}

void Shell::hold() {
  ++holds_;
}

void Shell::release() {
  holds_ = std::max(0, holds_ - 1);
  if (holds_ == 0 && windows_.empty() && !ending_) {
    options_.windows_gone();
  }
}

void Shell::focus_window(WindowLabel label) {
  ShellWindow* w = find(label);
  if (w == nullptr) {
    return;
  }
  show_window(*w);
  (void)SetForegroundWindow(w->hwnd);
  if (w->controller) {
    (void)w->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

namespace {
void hide(HWND hwnd, ICoreWebView2Controller* controller) {
  (void)ShowWindow(hwnd, SW_HIDE);
  if (controller != nullptr) {
    (void)controller->put_IsVisible(FALSE);
  }
}
} // namespace

Result<void> Shell::open_startup_window() {
  if (window_exists(WindowLabel::kStartup)) {
    focus_window(WindowLabel::kStartup);
    return {};
  }
  static constexpr WindowLayout kStartup{
      WindowLabel::kStartup, "index.html", L"Quenbrastile", 640, 620, 0, 0, false, true};
  auto created = create_window(kStartup, std::nullopt);
  if (!created) {
    return tl::unexpected(created.error());
  }
  focus_window(WindowLabel::kStartup);
  return {};
}

Result<void> Shell::open_main_window() {
  if (updater_.update_blocks_workspace()) {
    return open_update_window();
  }
  if (window_exists(WindowLabel::kMain)) {
    focus_window(WindowLabel::kMain);
    return {};
  }
  if (auto made = platform::ensure_dir(options_.app_data_dir / "webview-client"); !made) {
    return made;
  }
  // The size the primary monitor gives, in logical pixels.
  LogicalSize size = kMaxWorkspaceSize;
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (primary != nullptr && GetMonitorInfoW(primary, &info) != FALSE) {
    UINT dpi_x = kBaseDpi;
    UINT dpi_y = kBaseDpi;
    if (FAILED(GetDpiForMonitor(primary, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) || dpi_x == 0) {
      dpi_x = kBaseDpi;
    }
    size = fitted_size(info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top,
                       static_cast<double>(dpi_x) / kBaseDpi);
  }
  const LogicalSize minimum = workspace_minimum_size(size);
  const WindowLayout layout{WindowLabel::kMain,
                            "client.html",
                            L"Quenbrastile",
                            static_cast<int>(size.width),
                            static_cast<int>(size.height),
                            static_cast<int>(minimum.width),
                            static_cast<int>(minimum.height),
                            true,
                            false};
  const auto remembered = read_window_state(options_.app_data_dir / kWindowStateFile);
  auto created = create_window(layout, remembered);
  if (!created) {
    return tl::unexpected(created.error());
  }
  ShellWindow& main = **created;

  // A geometry remembered on a larger screen must not leave the window bigger than the
  // monitor it is on now.
  if (remembered) {
    const RECT rect{remembered->x, remembered->y, remembered->x + remembered->width,
                    remembered->y + remembered->height};
    HMONITOR monitor = MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST);
    MONITORINFO on{};
    on.cbSize = sizeof(on);
    if (monitor != nullptr && GetMonitorInfoW(monitor, &on) != FALSE) {
      const int area_width = on.rcWork.right - on.rcWork.left;
      const int area_height = on.rcWork.bottom - on.rcWork.top;
      if (area_width < remembered->width || area_height < remembered->height) {
        UINT dpi_x = kBaseDpi;
        UINT dpi_y = kBaseDpi;
        if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) || dpi_x == 0) {
          dpi_x = kBaseDpi;
        }
        const auto fitted = fitted_size(area_width, area_height, static_cast<double>(dpi_x) / kBaseDpi);
        const SIZE outer =
            outer_size(main.hwnd, static_cast<int>(fitted.width), static_cast<int>(fitted.height));
        WINDOWPLACEMENT placement{};
        placement.length = sizeof(placement);
        (void)GetWindowPlacement(main.hwnd, &placement);
        placement.showCmd = SW_HIDE;
        const int x = on.rcWork.left + (area_width - outer.cx) / 2;
        const int y = on.rcWork.top + (area_height - outer.cy) / 2;
        placement.rcNormalPosition = RECT{x, y, x + outer.cx, y + outer.cy};
        (void)SetWindowPlacement(main.hwnd, &placement);
      }
    }
  }
  focus_window(WindowLabel::kMain);
  if (updater_.update_blocks_workspace()) {
    hide(main.hwnd, main.controller.get());
    return open_update_window();
  }
  return {};
}

Result<void> Shell::open_about_window() {
  if (window_exists(WindowLabel::kAbout)) {
    focus_window(WindowLabel::kAbout);
    return {};
  }
  static constexpr WindowLayout kAbout{
      WindowLabel::kAbout, "about.html", L"About Quenbrastile", 560, 540, 520, 500, false, true};
  if (auto created = create_window(kAbout, std::nullopt); !created) {
    return tl::unexpected(created.error());
  }
  focus_window(WindowLabel::kAbout);
  return {};
}

Result<void> Shell::open_update_window() {
  if (window_exists(WindowLabel::kUpdate)) {
    focus_window(WindowLabel::kUpdate);
    return {};
  }
  static constexpr WindowLayout kUpdate{
      WindowLabel::kUpdate, "update.html", L"Quenbrastile Update", 620, 600, 560, 520, false, true};
  if (auto created = create_window(kUpdate, std::nullopt); !created) {
    return tl::unexpected(created.error());
  }
  focus_window(WindowLabel::kUpdate);
  return {};
}

Result<void> Shell::open_update_window_over_main() {
  if (auto opened = open_update_window(); !opened) {
    return opened;
  }
  if (ShellWindow* main = find(WindowLabel::kMain)) {
    hide(main->hwnd, main->controller.get());
  }
  return {};
}

void Shell::return_to_workspace() {
  if (updater_.update_blocks_workspace()) {
    (void)open_update_window_over_main();
  } else if (window_exists(WindowLabel::kMain)) {
    focus_window(WindowLabel::kMain);
  }
}

Result<void> Shell::close_window(WindowLabel label) {
  HWND hwnd = window(label);
  if (hwnd == nullptr) {
    return fail("no such window");
  }
  // The same path as the window's close button: WM_CLOSE may keep the window (the Update
  // window's "Later" may refuse).
  (void)SendMessageW(hwnd, WM_CLOSE, 0, 0);
  if (ShellWindow* still = find(label); still != nullptr && still->hwnd == hwnd) {
    return fail("the window refused to close");
  }
  return {};
}

Result<void> Shell::destroy_window(WindowLabel label) {
  HWND hwnd = window(label);
  if (hwnd == nullptr) {
    return fail("no such window");
  }
  (void)DestroyWindow(hwnd);
  return {};
}

void Shell::open_in_browser_if_allowed(std::string_view url) {
  if (commands::may_open_from_about_window(url)) {
    (void)browser_.open(url);
  }
}

void Shell::on_second_start() {
  if (!window_exists(WindowLabel::kUpdate) && updater_.update_should_be_offered()) {
    (void)open_update_window();
  }
  for (auto label : {WindowLabel::kUpdate, WindowLabel::kMain, WindowLabel::kStartup}) {
    if (window_exists(label)) {
      focus_window(label);
      return;
    }
  }
}

void Shell::save_main_geometry() const {
  const ShellWindow* main = find(WindowLabel::kMain);
  if (main == nullptr) {
    return;
  }
  WINDOWPLACEMENT placement{};
  placement.length = sizeof(placement);
  if (GetWindowPlacement(main->hwnd, &placement) == FALSE) {
    return;
  }
  // The normal rectangle whatever the window's state now, and whether it is (or returns to
  // being) maximized.
  const RECT& rect = placement.rcNormalPosition;
  WindowGeometry geometry{
      rect.right - rect.left, rect.bottom - rect.top, rect.left, rect.top,
      placement.showCmd == SW_SHOWMAXIMIZED ||
          (placement.showCmd == SW_SHOWMINIMIZED && (placement.flags & WPF_RESTORETOMAXIMIZED) != 0) ||
          (IsZoomed(main->hwnd) != FALSE)};
  if (geometry.width <= 0 || geometry.height <= 0) {
    return;
  }
  // A failure to remember the geometry costs the user nothing but the next window's place.
  (void)write_window_state(options_.app_data_dir / kWindowStateFile, geometry);
}

// ---------------------------------------------------------------------------------------------
// The window procedure

LRESULT CALLBACK Shell::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* w = platform::win32::window_owner<ShellWindow>(hwnd, message, lparam);
  if (message == WM_NCCREATE || w == nullptr) {
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  // Messages arrive while CreateWindowExW is still running, before it has returned the handle.
  w->hwnd = hwnd;
  try {
    return w->shell->handle(*w, message, wparam, lparam);
  } catch (...) {
    // Nothing may cross into the system's message dispatch.
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

LRESULT Shell::handle(ShellWindow& w, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND hwnd = w.hwnd;
  switch (message) {
  case WM_GETMINMAXINFO:
    if (w.min_width > 0 && hwnd != nullptr) {
      auto* info = reinterpret_cast<MINMAXINFO*>(lparam); // NOLINT: the message's own type
      const SIZE minimum = outer_size(hwnd, w.min_width, w.min_height);
      info->ptMinTrackSize = POINT{minimum.cx, minimum.cy};
      return 0;
    }
    break;
  case WM_DPICHANGED: {
    const auto* suggested = reinterpret_cast<const RECT*>(lparam); // NOLINT: the message's own type
    (void)SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    return 0;
  }
  case WM_SIZE:
    if (w.controller) {
      if (wparam == SIZE_MINIMIZED) {
        (void)w.controller->put_IsVisible(FALSE);
      } else {
        fit_view(w);
        if (!w.hidden && IsWindowVisible(w.hwnd) != FALSE) {
          (void)w.controller->put_IsVisible(TRUE);
        }
      }
    }
    return 0;
  case WM_MOVE:
  case WM_MOVING:
    if (w.controller) {
      (void)w.controller->NotifyParentWindowPositionChanged();
    }
    break;
  case WM_ACTIVATE:
    // Keyboard users land in the page when they come back to the window (Alt+Tab).
    if (LOWORD(wparam) != WA_INACTIVE && w.controller) {
      (void)w.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    break;
  case kViewFailed: {
    const WindowLabel label = w.label;
    (void)DestroyWindow(hwnd);
    if (options_.view_failed) {
      options_.view_failed(label, "the web view could not be created");
    }
    return 0;
  }
  case WM_CLOSE:
    if (w.label == WindowLabel::kUpdate) {
      // The Update window never closes by itself: its close request is the "Later" operation,
      // which either refuses or destroys the window.
      options_.update_close_request();
      return 0;
    }
    (void)DestroyWindow(hwnd);
    return 0;
  case WM_TIMER:
    if (wparam == kNoticeCloseTimer && w.label == WindowLabel::kMain) {
      (void)KillTimer(hwnd, kNoticeCloseTimer);
      if (withdrawal_pending_) {
        withdraw_notice();
      }
      return 0;
    }
    break;
  case WM_DESTROY: {
    if (w.label == WindowLabel::kMain) {
      save_main_geometry();
      // The page whose notifications they were is gone, and a click would have nothing to open.
      clear_notifications();
    }
    forget_window(&w);
    if (windows_.empty() && holds_ == 0 && !ending_) {
      options_.windows_gone();
    }
    return 0;
  }
  default:
    break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// ---------------------------------------------------------------------------------------------
// Page serving

HRESULT Shell::on_web_resource(ShellWindow& /*window*/, ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (args == nullptr) {
    return S_OK;
  }
  ComRef<ICoreWebView2WebResourceRequest> request;
  CoString uri;
  if (FAILED(args->get_Request(request.put())) || !request || FAILED(request->get_Uri(uri.put()))) {
    return S_OK;
  }
  const auto url = Url::parse(to_utf8(uri.view()));
  std::string body;
  int status = 404;
  std::string headers;
  if (url && on_page_origin(*url)) {
    auto response = pages_.serve(url->pathname());
    status = response.status;
    headers = "Content-Type: " + response.content_type;
    for (const auto& [name, value] : response.headers) {
      headers.append("\r\n").append(name).append(": ").append(value);
    }
    body = std::move(response.body);
  }
  // Anything else under the filter (a user name, a port) is not a page of ours: it gets an
  // empty "not found" and never reaches the network.
  ComRef<IStream> stream = ComRef<IStream>::adopt(SHCreateMemStream(
      reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size()))); // NOLINT
  if (!stream) {
    return S_OK;
  }
  ComRef<ICoreWebView2WebResourceResponse> response;
  if (FAILED(environment_->CreateWebResourceResponse(stream.get(), status,
                                                     to_wide(reason_phrase(status)).c_str(),
                                                     to_wide(headers).c_str(), response.put())) ||
      !response) {
    return S_OK;
  }
  (void)args->put_Response(response.get());
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Navigation, new windows, permissions

HRESULT Shell::on_navigation_starting(ShellWindow& w, ICoreWebView2NavigationStartingEventArgs* args,
                                      bool frame) {
  if (args == nullptr) {
    return S_OK;
  }
  CoString uri;
  (void)args->get_Uri(uri.put());
  const std::string target = to_utf8(uri.view());
  // The workspace moves between its views by changing the hash, which stays on the page.
  const bool trusted = w.label == WindowLabel::kMain ? commands::is_workspace_page_url(target)
                                                     : commands::is_trusted_page_url(target, w.page);
  if (trusted) {
    return S_OK;
  }
  (void)args->put_Cancel(TRUE);
  if (!frame) {
    UINT64 navigation = 0;
    if (SUCCEEDED(args->get_NavigationId(&navigation))) {
      w.cancelled_navigations.push_back(navigation);
    }
    if (w.label == WindowLabel::kAbout) {
      open_in_browser_if_allowed(target);
    }
  }
  return S_OK;
}

void Shell::on_document_committed(ShellWindow& w, UINT64 navigation) {
  // Only a navigation that goes ahead brings a new document: one our rules cancelled leaves the
  // page that asked in place, and its answers still reach it.
  if (std::ranges::find(w.cancelled_navigations, navigation) != w.cancelled_navigations.end()) {
    return;
  }
  ++w.document;
  if (w.label == WindowLabel::kMain) {
    // The notifications of the workspace's previous document have nobody left to open what
    // they announced.
    clear_notifications();
  }
}

HRESULT Shell::on_new_window(ShellWindow& w, ICoreWebView2NewWindowRequestedEventArgs* args) {
  if (args == nullptr) {
    return S_OK;
  }
  if (w.label == WindowLabel::kAbout) {
    CoString uri;
    if (SUCCEEDED(args->get_Uri(uri.put()))) {
      open_in_browser_if_allowed(to_utf8(uri.view()));
    }
  }
  // Handled without a new window: no page opens windows of its own.
  (void)args->put_Handled(TRUE);
  return S_OK;
}

HRESULT Shell::on_permission(ShellWindow& w, ICoreWebView2PermissionRequestedEventArgs* args) {
  if (args == nullptr) {
    return S_OK;
  }
  COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
  (void)args->get_PermissionKind(&kind);
  CoString uri;
  (void)args->get_Uri(uri.put());
  // The workspace page may show notifications; nothing else is granted to any page, and the
  // runtime never asks the user.
  const bool allow = w.label == WindowLabel::kMain && kind == COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS &&
                     commands::is_workspace_page_url(to_utf8(uri.view()));
  (void)args->put_State(allow ? COREWEBVIEW2_PERMISSION_STATE_ALLOW : COREWEBVIEW2_PERMISSION_STATE_DENY);
  return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Desktop notices
//
// The workspace page raises notifications through the web view's notification API; the shell
// takes them over (the runtime shows none of its own), makes each a desktop notice with the
// same rules as on Linux and shows it as the balloon of an icon in the notification area, which
// Windows 10 and 11 deliver as a toast. A click brings the workspace forward and hands the
// click to the page's notification, which opens what it announced. The area shows one balloon
// at a time: the newest notice is the one shown and the one a click opens.

HRESULT Shell::on_notification(ShellWindow& w, ICoreWebView2NotificationReceivedEventArgs* args) {
  if (args == nullptr) {
    return S_OK;
  }
  // Whatever the shell does with it, the runtime shows nothing of its own: a page other than
  // the workspace has no business notifying, and the workspace's notice is ours to show.
  (void)args->put_Handled(TRUE);
  if (w.label != WindowLabel::kMain || !w.view) {
    return S_OK;
  }
  CoString origin;
  CoString source;
  if (FAILED(args->get_SenderOrigin(origin.put())) || to_utf8(origin.view()) != platform::kPageOrigin ||
      FAILED(w.view->get_Source(source.put())) || !commands::is_workspace_page_url(to_utf8(source.view()))) {
    return S_OK;
  }
  ComRef<ICoreWebView2Notification> notification;
  if (FAILED(args->get_Notification(notification.put())) || !notification) {
    return S_OK;
  }
  // The page asks only while its window is in the background; a notification that arrives
  // after the user came back has nothing left to tell.
  if (IsWindowVisible(w.hwnd) != FALSE && IsIconic(w.hwnd) == FALSE && GetForegroundWindow() == w.hwnd) {
    return S_OK;
  }
  show_notification(notification.get());
  return S_OK;
}

void Shell::show_notification(ICoreWebView2Notification* notification) {
  CoString tag;
  CoString title;
  CoString body;
  (void)notification->get_Tag(tag.put());
  (void)notification->get_Title(title.put());
  (void)notification->get_Body(body.put());
  const auto notice = desktop_notice(to_utf8(tag.view()), to_utf8(title.view()), to_utf8(body.view()));

  if (!notice_area_) {
    NoticeOutcomeHandler on_outcome = [this](NoticeOutcome outcome) { on_notice_outcome(outcome); };
    notice_area_ = options_.notice_area ? options_.notice_area(std::move(on_outcome))
                                        : make_notice_area(std::move(on_outcome));
    if (!notice_area_) {
      return; // no notification area: the notice is only missed
    }
  }

  // The page's earlier notification of the same kind is replaced: the desktop shows one.
  if (const auto it = notifications_.find(notice.id);
      it != notifications_.end() && it->second.notification.get() != notification) {
    forget_notification(notice.id);
  }
  if (!notifications_.contains(notice.id)) {
    PageNotification entry{ComRef<ICoreWebView2Notification>::share(notification), {}};
    (void)notification->add_CloseRequested(make_handler<ICoreWebView2NotificationCloseRequestedEventHandler>(
                                               IID_ICoreWebView2NotificationCloseRequestedEventHandler,
                                               [this](ICoreWebView2Notification* sender, IUnknown*) {
                                                 on_notification_close(sender);
                                                 return S_OK;
                                               })
                                               .get(),
                                           &entry.close_token);
    notifications_.emplace(notice.id, std::move(entry));
  }

  // A notice waiting to be taken away is replaced instead.
  if (withdrawal_pending_) {
    withdrawal_pending_ = false;
    if (HWND main = window(WindowLabel::kMain)) {
      (void)KillTimer(main, kNoticeCloseTimer);
    }
  }
  if (!notice_area_->show(notice)) {
    // The notification area refused: the notice is only missed.
    forget_notification(notice.id);
    return;
  }
  balloon_ = notice.id;
  (void)notification->ReportShown();
}

void Shell::on_notification_close(ICoreWebView2Notification* notification) {
  // The page took its notification back (the user returned to the workspace, or a newer one
  // replaced it).
  const auto it = std::ranges::find_if(notifications_, [notification](const auto& entry) {
    return entry.second.notification.get() == notification;
  });
  if (it == notifications_.end()) {
    return;
  }
  const std::string id = it->first;
  forget_notification(id);
  if (balloon_ != id) {
    return;
  }
  // The page shows its newer notification first and then closes the older one, but the two
  // reach the shell through different paths of the runtime and may arrive the other way
  // round; the balloon therefore stays a moment, so a newer one that follows at once replaces
  // it instead of the icon going and coming back.
  withdrawal_pending_ = true;
  HWND main = window(WindowLabel::kMain);
  const auto delay =
      static_cast<UINT>(std::max<std::chrono::milliseconds::rep>(0, options_.notice_close_delay.count()));
  if (main == nullptr || delay == 0 || SetTimer(main, kNoticeCloseTimer, delay, nullptr) == 0) {
    withdraw_notice();
  }
}

void Shell::withdraw_notice() {
  withdrawal_pending_ = false;
  if (HWND main = window(WindowLabel::kMain)) {
    (void)KillTimer(main, kNoticeCloseTimer);
  }
  balloon_.reset();
  if (notice_area_) {
    notice_area_->remove();
  }
}

void Shell::on_notice_outcome(NoticeOutcome outcome) {
  // The notification area has taken its icon away already.
  const auto id = std::exchange(balloon_, std::nullopt);
  if (withdrawal_pending_) {
    withdrawal_pending_ = false;
    if (HWND main = window(WindowLabel::kMain)) {
      (void)KillTimer(main, kNoticeCloseTimer);
    }
  }
  if (!id) {
    return;
  }
  const auto it = notifications_.find(*id);
  if (outcome == NoticeOutcome::kGone) {
    // Timed out or dismissed: the page hears that its notification has closed.
    if (it != notifications_.end()) {
      const auto notification = it->second.notification;
      forget_notification(*id);
      (void)notification->ReportClosed();
    }
    return;
  }
  if (!window_exists(WindowLabel::kMain)) {
    return;
  }
  // The workspace comes forward (or the Update window, when a required update holds it), and
  // the page's own notification hears the click, which opens what it announced.
  return_to_workspace();
  if (const auto still = notifications_.find(*id); still != notifications_.end()) {
    const auto notification = still->second.notification;
    (void)notification->ReportClicked();
  }
}

void Shell::forget_notification(const std::string& id) {
  const auto it = notifications_.find(id);
  if (it == notifications_.end()) {
    return;
  }
  (void)it->second.notification->remove_CloseRequested(it->second.close_token);
  notifications_.erase(it);
}

void Shell::clear_notifications() {
  while (!notifications_.empty()) {
    forget_notification(notifications_.begin()->first);
  }
  // Nothing is left for a balloon to open: it goes now.
  withdraw_notice();
}

// ---------------------------------------------------------------------------------------------
// Commands and events

HRESULT Shell::on_web_message(ShellWindow& w, ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (args == nullptr) {
    return S_OK;
  }
  // chrome.webview.postMessage exists in every top-level document the view ever shows: only
  // our own page of this window may reach the router.
  CoString source_text;
  if (FAILED(args->get_Source(source_text.put()))) {
    return S_OK;
  }
  const std::string source = to_utf8(source_text.view());
  const auto url = Url::parse(source);
  if (!url || !on_page_origin(*url) || url->pathname() != w.page) {
    return S_OK;
  }
  CoString message;
  if (FAILED(args->TryGetWebMessageAsString(message.put()))) {
    return S_OK; // not a string: it carries no id to answer
  }
  const std::string text = to_utf8(message.view());
  const auto head = read_message_id(text);
  if (!head) {
    return S_OK;
  }
  auto reply = std::make_unique<WebViewReply>(w.id, w.document, head->first);
  const MessageSource from{w.id, w.label, source};
  router_.handle_message(from, "{" + text.substr(head->second), std::move(reply));
  return S_OK;
}

void Shell::deliver_reply_impl(ReplyHandle& reply, std::string text) {
  // Every handle the router holds came from on_web_message above, so the downcast is exact.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast)
  const auto& answer = static_cast<const WebViewReply&>(reply);
  const auto it =
      std::ranges::find_if(windows_, [&](const auto& entry) { return entry.second->id == answer.window(); });
  if (it == windows_.end() || !it->second->view || it->second->document != answer.document()) {
    // The page that asked has gone; the page there now may use the same id for its own call.
    return;
  }
  if (text.empty() || text.front() != '{') {
    return;
  }
  std::string framed = "{\"id\":" + answer.id() + ",";
  framed.append(text, 1);
  (void)it->second->view->PostWebMessageAsString(to_wide(framed).c_str());
}

void Shell::post_event_impl(WindowLabel label, std::string_view event, std::string_view payload) {
  ICoreWebView2* view = web_view(label);
  if (view == nullptr) {
    return;
  }
  // The record travels as data; no text is ever spliced into script. A page still loading
  // misses the event, and reads the status itself once it runs.
  std::string text = "{\"event\":" + json_quote(event) + ",\"payload\":";
  text.append(payload).append("}");
  (void)view->PostWebMessageAsString(to_wide(text).c_str());
}

bool Shell::window_is_open_impl(WindowId id) const {
  return std::ranges::any_of(windows_, [id](const auto& entry) { return entry.second->id == id; });
}

} // namespace qb
