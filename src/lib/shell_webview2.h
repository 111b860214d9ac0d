#pragma once

// The Win32 + WebView2 shell: the four labelled windows, each hosting one WebView2 controller
// of the one environment the program made, page serving from memory on the page origin, the
// page bridge's native side (messages in, replies and events out, for the command router) and
// the window operations the rest of the program uses. Everything here runs on the UI thread
// (lib/ui_thread_win32.h), in a single-threaded COM apartment.
//
// For tests: a Shell needs
//   - a thread bound with win32::bind_ui_thread() that pumps its messages (controllers arrive
//     through completion handlers, as the runtime raises them, on this thread);
//   - an ICoreWebView2Environment (the scripted view's), of which it keeps a reference;
//   - the updater state, a runtime, a browser opener and ShellOptions with
//     `update_close_request` and `windows_gone` set (build() fails without them).
// `windows_gone` is how the program's loop ends; a test may record the call instead.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <winsock2.h>
// After Winsock 2, which asio needs instead of the old Winsock that windows.h brings.
#include <windows.h>

#include "WebView2.h"
#include "lib/com_webview2.h"
#include "lib/command_router.h"
#include "lib/commands.h"
#include "lib/notice_area_win32.h"
#include "lib/page_server.h"
#include "lib/window_ops.h"
#include "lib/window_state.h"
#include "platform/browser.h"
#include "support/runtime.h"
#include "updates/updater_state.h"

namespace qb {

struct ShellOptions {
  std::filesystem::path app_data_dir;
  bool automation = false;
  // Developer tools in the workspace (development and test builds only).
  bool dev_tools = false;
  // What the user's close request on the Update window does: the updater's "Later", which
  // may refuse and keep the window. Required.
  std::function<void()> update_close_request;
  // Called on the UI thread when the last window has gone and nothing holds the program open:
  // the program ends its message loop. Required.
  std::function<void()> windows_gone;
  // Called when a window's controller could not be created; the startup window's failure ends
  // the start-up. Optional.
  std::function<void(commands::WindowLabel, std::string_view reason)> view_failed;
  // Development and test builds: the CA certificates (DER) of the build's own CA file and the
  // origins of the local service stand-in whose certificates that CA signs. When both are set,
  // each view hears the runtime's certificate errors and allows one only for a request to one of
  // those origins whose chain ends in one of these certificates; it cancels every other. Release
  // builds name no extra CA, so they leave the runtime's own refusal alone.
  std::vector<std::string> stand_in_authorities;
  std::vector<std::string> stand_in_origins;
  // Makes the notification area the workspace's notices are shown in, when the first one comes;
  // it tells the shell through the handler what became of the notice. Optional: the real
  // notification area by default.
  std::function<std::unique_ptr<NoticeArea>(NoticeOutcomeHandler)> notice_area;
  // How long a notice stays after the page took its notification back, so that a newer one of
  // the same kind that follows at once takes its place instead of the icon going and coming.
  std::chrono::milliseconds notice_close_delay{1000};
};

class Shell final : public WindowOps, public ShellBackend {
public:
  Shell(ICoreWebView2Environment* environment, updates::UpdaterState& updater, Runtime& runtime,
        platform::BrowserOpener& browser, ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registers the window class; checks the options.
  Result<void> build();

  Result<void> open_startup_window();

  [[nodiscard]] CommandRouter& router() noexcept { return router_; }

  // The first instance's answer to a second start of the program.
  void on_second_start();

  // Closes every window without close-request handling (fatal start-up failure, the end of the
  // session, the installer taking over); the workspace's geometry is written first.
  void destroy_all_windows();

  // Keeps the program open while the last window closes (the Update window's "Later" when it
  // is the only window); `release` lets the next last window end it again.
  void hold();
  void release();

  [[nodiscard]] HWND window(commands::WindowLabel label) const;
  [[nodiscard]] ICoreWebView2* web_view(commands::WindowLabel label) const;
  [[nodiscard]] ICoreWebView2Controller* controller(commands::WindowLabel label) const;

  // WindowOps
  bool window_exists(commands::WindowLabel label) override;
  void focus_window(commands::WindowLabel label) override;
  Result<void> open_main_window() override;
  Result<void> open_about_window() override;
  Result<void> open_update_window() override;
  Result<void> open_update_window_over_main() override;
  void return_to_workspace() override;
  Result<void> close_window(commands::WindowLabel label) override;
  Result<void> destroy_window(commands::WindowLabel label) override;
  void open_in_browser_if_allowed(std::string_view url) override;

  struct ShellWindow;

protected:
  // ShellBackend
  void deliver_reply_impl(ReplyHandle& reply, std::string text) override;
  void post_event_impl(commands::WindowLabel label, std::string_view event,
                       std::string_view payload) override;
  [[nodiscard]] bool window_is_open_impl(WindowId id) const override;

private:
  struct WindowLayout;

  Result<ShellWindow*> create_window(const WindowLayout& layout, std::optional<WindowGeometry> restore);
  void start_controller(ShellWindow* window);
  HRESULT on_controller(WindowId id, HRESULT status, ICoreWebView2Controller* controller);
  void configure_view(ShellWindow& window);
  // Whether a certificate error is the stand-in's own certificate (see ShellOptions).
  [[nodiscard]] bool
  trusts_stand_in_certificate(ICoreWebView2ServerCertificateErrorDetectedEventArgs* args) const;
  void show_window(ShellWindow& window);
  void fit_view(ShellWindow& window) const;
  void forget_window(ShellWindow* window);
  void save_main_geometry() const;
  [[nodiscard]] ShellWindow* find(commands::WindowLabel label) const;
  [[nodiscard]] ShellWindow* find(HWND hwnd) const;

  HRESULT on_web_resource(ShellWindow& window, ICoreWebView2WebResourceRequestedEventArgs* args);
  HRESULT on_web_message(ShellWindow& window, ICoreWebView2WebMessageReceivedEventArgs* args);
  HRESULT on_navigation_starting(ShellWindow& window, ICoreWebView2NavigationStartingEventArgs* args,
                                 bool frame);
  HRESULT on_new_window(ShellWindow& window, ICoreWebView2NewWindowRequestedEventArgs* args);
  HRESULT on_permission(ShellWindow& window, ICoreWebView2PermissionRequestedEventArgs* args);
  void on_document_committed(ShellWindow& window, UINT64 navigation);

  // Desktop notices of the workspace page: one of its notifications, and the registration of
  // the shell's handler for the page taking it back.
  struct PageNotification {
    webview2::ComRef<ICoreWebView2Notification> notification;
    EventRegistrationToken close_token{};
  };
  HRESULT on_notification(ShellWindow& window, ICoreWebView2NotificationReceivedEventArgs* args);
  void show_notification(ICoreWebView2Notification* notification);
  void on_notification_close(ICoreWebView2Notification* notification);
  void on_notice_outcome(NoticeOutcome outcome);
  void withdraw_notice();
  void forget_notification(const std::string& id);
  void clear_notifications();

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(ShellWindow& window, UINT message, WPARAM wparam, LPARAM lparam);

  webview2::ComRef<ICoreWebView2Environment> environment_;
  updates::UpdaterState& updater_;
  platform::BrowserOpener& browser_;
  ShellOptions options_;
  pages::PageServer pages_;
  std::map<commands::WindowLabel, std::unique_ptr<ShellWindow>> windows_;
  WindowId next_window_id_ = 1;
  int holds_ = 0;
  bool ending_ = false;
  // The workspace page's notifications that are still open, by notice id (one of each kind),
  // and the id whose balloon the notification area shows.
  std::map<std::string, PageNotification> notifications_;
  std::unique_ptr<NoticeArea> notice_area_;
  std::optional<std::string> balloon_;
  bool withdrawal_pending_ = false;
  // Last, so it is destroyed first: answers that arrive later find no backend and are dropped.
  CommandRouter router_;
};

} // namespace qb
