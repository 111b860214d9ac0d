#pragma once

// A scripted WebView2 runtime for the Windows shell's tests. It implements the SDK interfaces the
// shell uses as plain COM objects of our own: events are raised later on the UI thread from its
// message queue, the way the runtime raises them, and a test plays what a page would do ("the
// page posts this text", "the user follows this link") and reads back what the shell did
// (responses, posted messages, settings, cancellations). Every object it hands out is counted,
// so a test can check that the shell released everything it was given.
//
// Threads: the COM objects live on the thread that asked for the environment (the shell's UI
// thread). The script calls below may come from that thread, which they then pump, or from
// another thread, which they marshal onto the UI thread and wait for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <windows.h>

#include "WebView2.h"
#include "lib/webview2_entry.h"

namespace qb::scripted_webview2 {

using namespace std::chrono_literals;

// A response the shell gave to a resource request, read back from the objects it made.
struct Response {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers; // in the order the shell gave them
  std::string body;

  // The value of the first header with this name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// What became of one resource request.
struct ResourceOutcome {
  bool intercepted = false;         // a filter matched and WebResourceRequested was raised
  std::optional<Response> response; // what the shell put, if anything
  bool deferred = false;            // the shell took a deferral (completed before this returned)
};

struct NavigationOutcome {
  bool cancelled = false;    // NavigationStarting was cancelled: the old document stays
  bool new_document = false; // a new document was committed (ContentLoading raised)
  std::uint64_t navigation_id = 0;
  std::uint64_t document = 0;       // the view's document number after the navigation
  std::optional<Response> response; // how the document's own request was answered
};

struct NewWindowOutcome {
  bool handled = false;
  bool new_window_given = false;
  bool deferred = false;
  // Neither handled nor given a view: the runtime would open a browser pop-up of its own.
  bool popup_opened() const { return !handled && !new_window_given; }
};

struct DownloadOutcome {
  bool cancelled = false;
  bool handled = false;
};

struct PermissionOutcome {
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
  bool deferred = false;
  // DEFAULT leaves the decision to the runtime, which then asks the user.
  bool asks_the_user() const { return state == COREWEBVIEW2_PERMISSION_STATE_DEFAULT; }
};

// A server certificate the runtime did not trust, and what the shell's handlers made of it.
struct CertificateErrorOutcome {
  bool heard = false; // a handler was registered for the event
  COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action = COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT;
  bool deferred = false;
};

// One text the shell posted to the page, with the number of the document that was loaded when it
// arrived (documents are counted from 1 as they are committed).
struct PostedMessage {
  std::uint64_t document = 0;
  std::string text;
  bool as_json = false; // PostWebMessageAsJson rather than PostWebMessageAsString
};

struct ResourceFilter {
  std::string uri;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
};

// Everything recorded about one view and its controller.
struct ViewRecord {
  HWND parent = nullptr;
  bool in_private = false;
  std::string profile_name;
  bool closed = false; // the controller's Close was called
  bool alive = false;  // the view's COM objects still exist
  RECT bounds{};
  bool visible = true;
  std::vector<COREWEBVIEW2_MOVE_FOCUS_REASON> focus_moves;
  int parent_moves = 0; // NotifyParentWindowPositionChanged calls
  std::optional<COREWEBVIEW2_COLOR> background;
  // What the shell set as the profile's preferred colour scheme, if anything.
  std::optional<COREWEBVIEW2_PREFERRED_COLOR_SCHEME> color_scheme;

  std::string uri;                         // the current document's URL ("about:blank" before the first)
  std::uint64_t document = 0;              // documents committed so far
  std::vector<std::string> navigate_calls; // URLs the shell passed to Navigate
  std::vector<std::string> document_scripts;
  std::vector<PostedMessage> posted;
  std::vector<ResourceFilter> filters;
  std::map<std::string, bool> settings; // every boolean setting the shell set, by property name
  std::optional<std::string> user_agent;

  std::vector<PostedMessage> posted_to(std::uint64_t document_number) const;
  std::optional<bool> setting(const std::string& name) const;
};

struct EnvironmentRecord {
  bool created = false;
  std::string browser_folder;
  std::string user_data_folder;
  std::string additional_browser_arguments;
  std::string language;
  std::string target_compatible_browser_version;
  int environments_created = 0;
};

// One notification a page raised, and what became of it.
struct NotificationRecord {
  std::string title;
  std::string body;
  std::string tag;
  bool handled = false;  // a NotificationReceived handler set Handled: the runtime shows nothing itself
  bool deferred = false; // the handler took a deferral
  bool open = false;     // the page still has it (neither closed nor gone with its document)
  int shown = 0;         // ReportShown calls
  int clicked = 0;       // ReportClicked calls
  int closed_reported = 0;
};

class Runtime;
struct ViewState;
struct NotificationState;

// A handle on a notification a page raised; it stays readable after everyone released it.
class PageNotification {
public:
  PageNotification() = default;
  PageNotification(Runtime* runtime, std::shared_ptr<ViewState> view,
                   std::shared_ptr<NotificationState> state)
      : runtime_(runtime), view_(std::move(view)), state_(std::move(state)) {}
  explicit operator bool() const { return state_ != nullptr; }
  NotificationRecord record() const;
  // notification.close() in the page: CloseRequested; false when the page no longer has it.
  bool close() const;

private:
  Runtime* runtime_ = nullptr;
  std::shared_ptr<ViewState> view_;
  std::shared_ptr<NotificationState> state_;
};

// A handle on one view; it stays readable after the shell released the view.
class View {
public:
  View() = default;
  View(Runtime* runtime, std::shared_ptr<ViewState> state) : runtime_(runtime), state_(std::move(state)) {}
  explicit operator bool() const { return state_ != nullptr; }

  ViewRecord record() const;
  std::string uri() const { return record().uri; }
  std::uint64_t document() const { return record().document; }

  // The page's top frame navigates (a link the user follows, or script).
  NavigationOutcome navigate(const std::string& url) const;
  // A frame of the page navigates: FrameNavigationStarting; nothing is loaded.
  NavigationOutcome navigate_frame(const std::string& url) const;
  // A same-document navigation to "#fragment" of the current URL: NavigationStarting,
  // SourceChanged (not a new document) and NavigationCompleted, but no ContentLoading.
  NavigationOutcome navigate_to_fragment(const std::string& fragment) const;
  // The page asks for a sub-resource (a script, an image, a fetch).
  ResourceOutcome
  request(const std::string& url,
          COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT) const;
  // chrome.webview.postMessage(text) from the top document; source defaults to its URL.
  bool send(const std::string& text, std::optional<std::string> source = std::nullopt) const;
  // chrome.webview.postMessage(value) with a value that is not a string (its JSON text).
  bool send_json(const std::string& json, std::optional<std::string> source = std::nullopt) const;
  NewWindowOutcome request_new_window(const std::string& url) const;
  DownloadOutcome request_download(const std::string& url) const;
  PermissionOutcome request_permission(COREWEBVIEW2_PERMISSION_KIND kind,
                                       std::optional<std::string> uri = std::nullopt) const;
  // A request of the page to `url` meets a server certificate the runtime does not trust:
  // ServerCertificateErrorDetected, with `chain` (PEM) as the certificate's issuer chain, the
  // server's own certificate first and the root last, as the runtime reports it.
  CertificateErrorOutcome certificate_error(const std::string& url, std::vector<std::string> chain) const;
  // window.close() in the page.
  bool request_close() const;
  // new Notification(title, {body, tag}) in the top document, from its origin unless `origin`
  // says otherwise; an empty handle when the view is gone.
  PageNotification notify(const std::string& title, const std::string& body, const std::string& tag,
                          std::optional<std::string> origin = std::nullopt) const;

  // Waits until the shell posted a text beginning with `prefix` (to any document) and returns it.
  std::optional<PostedMessage> wait_for_post(const std::string& prefix,
                                             std::chrono::milliseconds limit = 10s) const;

private:
  Runtime* runtime_ = nullptr;
  std::shared_ptr<ViewState> state_;
};

enum class Availability { kInstalled, kNoRuntime };
// kBeforeNotifications: a runtime older than ICoreWebView2_24, whose views answer only up to
// ICoreWebView2_4 and show the pages' notifications themselves.
enum class RuntimeAge { kCurrent, kBeforeNotifications };

class Runtime {
public:
  explicit Runtime(Availability availability = Availability::kInstalled,
                   RuntimeAge age = RuntimeAge::kCurrent);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The loader's entry points, answering from this runtime.
  webview2::Entry entry() const;

  // Views in the order they were created, including closed ones.
  std::vector<View> views();
  // The view whose controller is hosted by this window (or its newest one), if any.
  View view_of(HWND parent);
  // The newest live view whose current document has this path ("/about.html"), if any.
  View view_showing(std::string_view path);
  EnvironmentRecord environment();

  // Runs `task` on the UI thread and waits for it (directly when already there or when the UI
  // thread has ended). False if the UI thread did not run it in time.
  bool call(const std::function<void()>& task, std::chrono::milliseconds limit = 10s);
  // Waits until `done` holds on the UI thread, pumping its messages when called there.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);
  // Pumps the calling thread's messages for a while (the UI thread's, in tests that drive it).
  static void pump_for(std::chrono::milliseconds span);
  // Whether pump_for took a WM_QUIT off the queue (the shell ending its loop) since this runtime
  // was made.
  static bool quit_seen();

  // On the UI thread, after the shell's loop has ended: events still queued are dropped (their
  // references released) and the runtime's message window is destroyed.
  void finish_ui_thread();

  // COM objects of this runtime that are still alive, and their kinds, for leak checks.
  static int live_objects();
  static std::string live_object_kinds();

  struct Impl;

private:
  friend class View;
  std::unique_ptr<Impl> impl_;
};

} // namespace qb::scripted_webview2
