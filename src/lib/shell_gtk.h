#pragma once

// The GTK 3 + WebKitGTK shell: one web context for every window, the four labelled windows
// with their web views, page serving from memory under the page scheme, the page bridge's
// WebKit side (messages in, replies and events out, for the command router) and the window
// operations the rest of the program uses. Everything here runs on the GTK thread.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/command_router.h"
#include "lib/commands.h"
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
  // What the user's close request on the Update window does: the updater's "Later", which
  // may refuse and keep the window. Required; build() fails without it.
  std::function<void()> update_close_request;
};

class Shell final : public WindowOps, public ShellBackend {
public:
  Shell(GtkApplication* app, updates::UpdaterState& updater, Runtime& runtime,
        platform::BrowserOpener& browser, ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the web context (data folder, sandbox, page scheme, downloads, automation).
  Result<void> build();
  [[nodiscard]] bool sandbox_enabled() const;
  [[nodiscard]] WebKitWebContext* web_context() const noexcept { return context_; }

  Result<void> open_startup_window();

  // The router of the pages' messages; the program installs its handlers here and hands it
  // to the updater as its event sink.
  [[nodiscard]] CommandRouter& router() noexcept { return router_; }

  // The first instance's answer to a second start of the program.
  void on_second_start();

  // Closes every window without close-request handling (fatal start-up failure).
  void destroy_all_windows();

  [[nodiscard]] GtkWindow* window(commands::WindowLabel label) const;
  [[nodiscard]] WebKitWebView* web_view(commands::WindowLabel label) const;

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
  void accept_stand_in_certificate();
  struct WindowLayout;

  Result<ShellWindow*> create_window(const WindowLayout& layout, std::optional<WindowGeometry> restore);
  WebKitWebView* create_web_view(std::optional<commands::WindowLabel> label, bool ephemeral);
  void forget_window(ShellWindow* window);
  void handle_message(ShellWindow* window, JSCValue* value, WebKitScriptMessageReply* reply);
  void save_main_geometry();
  [[nodiscard]] WebKitWebView* automation_view() const;

  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer window);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer window);
  static void on_view_close(WebKitWebView* view, gpointer window);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer window);
  static void on_destroy(GtkWidget* widget, gpointer window);
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer window);
  static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer window);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer window);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer self);
  // Desktop notifications of the workspace page.
  void install_notifications();
  void allow_page_notifications() const;
  void show_notification(WebKitNotification* notification);
  void forget_notification(WebKitNotification* notification);
  void withdraw_notification_later(const std::string& id);
  void cancel_withdrawal(const std::string& id);
  void clear_notifications();
  void open_notification(const std::string& id);
  static void on_initialize_notification_permissions(WebKitWebContext* context, gpointer self);
  static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                        gpointer window);
  static gboolean on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                                       gpointer window);
  static void on_notification_closed(WebKitNotification* notification, gpointer self);
  static void on_notification_action(GSimpleAction* action, GVariant* parameter, gpointer self);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);

  GtkApplication* app_;
  updates::UpdaterState& updater_;
  platform::BrowserOpener& browser_;
  ShellOptions options_;
  pages::PageServer pages_;
  WebKitWebContext* context_ = nullptr;
  std::map<commands::WindowLabel, std::unique_ptr<ShellWindow>> windows_;
  std::vector<std::unique_ptr<ShellWindow>> automation_windows_;
  bool automation_gave_first_view_ = false;
  WindowId next_window_id_ = 1;
  WindowGeometry main_geometry_{};
  bool main_geometry_known_ = false;
  // The page's notifications the desktop shows now, by their desktop id, each holding a
  // reference, so that a click on the desktop's notification reaches the page's own.
  std::map<std::string, WebKitNotification*> notifications_;
  // Desktop notifications whose page notification was closed, by id, with the timer that takes
  // them off the desktop unless the page shows a newer one of the same kind first.
  std::map<std::string, guint> pending_withdrawals_;
  GSimpleAction* notification_action_ = nullptr;
  // Last, so it is destroyed first: answers that arrive later find no backend and are dropped.
  CommandRouter router_;
};

} // namespace qb
