#pragma once

// The GTK 3 + WebKitGTK shell: one web context for every window, the four labelled windows
// with their web views, page serving from memory under the page scheme, the page bridge
// (commands in, "update-status" out) and the window operations the rest of the program uses.
// Everything here runs on the GTK thread unless a method says otherwise.

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/app_commands.h"
#include "lib/commands.h"
#include "lib/page_server.h"
#include "lib/window_ops.h"
#include "lib/window_state.h"
#include "platform/browser.h"
#include "support/runtime.h"
#include "updates/updater_state.h"

namespace qb {

// A command that needs nothing but the caller and its arguments, answered on the GTK thread.
using SyncCommand =
    std::function<commands::CommandResult(const commands::Caller&, const commands::Arguments&)>;
// A command that runs as a task on the runtime and answers when it finishes.
using AsyncCommand =
    std::function<asio::awaitable<commands::CommandResult>(commands::Caller, commands::Arguments)>;

inline constexpr std::string_view kNotAvailableYet = "This action is not available in this version yet.";
inline constexpr std::string_view kCommandFailed = "Quenbrastile could not complete this action.";

struct ShellOptions {
  std::filesystem::path app_data_dir;
  bool automation = false;
};

class Shell final : public WindowOps, public updates::UpdateEventSink {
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

  // Command handlers; a command without one answers kNotAvailableYet after its caller check.
  void set_command(commands::CommandId id, SyncCommand handler);
  void set_command(commands::CommandId id, AsyncCommand handler);
  // Runs one command as the page bridge would, for tests and the message handler.
  void dispatch(const commands::Caller& caller, std::string_view name, const nlohmann::json& arguments,
                std::function<void(const commands::CommandResult&)> answer);

  // What the user's close request on the Update window does; the updater installs its
  // dismiss operation here. The default keeps a required update's window open and otherwise
  // closes it and returns to the workspace.
  void set_update_close_request(std::function<void()> handler) { update_close_request_ = std::move(handler); }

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

  // UpdateEventSink; safe from any thread.
  void emit_update_status(const updates::UpdateStatusRecord& record) override;

  struct ShellWindow;

private:
  void accept_stand_in_certificate();
  struct WindowLayout;

  Result<ShellWindow*> create_window(const WindowLayout& layout, std::optional<WindowGeometry> restore);
  WebKitWebView* create_web_view(std::optional<commands::WindowLabel> label, bool ephemeral);
  void forget_window(ShellWindow* window);
  void handle_message(ShellWindow* window, JSCValue* value, WebKitScriptMessageReply* reply);
  void send_event(commands::WindowLabel label, const std::string& event, const std::string& payload);
  void save_main_geometry();
  WebKitWebView* automation_view();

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
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer self);

  GtkApplication* app_;
  updates::UpdaterState& updater_;
  Runtime& runtime_;
  platform::BrowserOpener& browser_;
  ShellOptions options_;
  pages::PageServer pages_;
  WebKitWebContext* context_ = nullptr;
  std::map<commands::WindowLabel, std::unique_ptr<ShellWindow>> windows_;
  std::vector<std::unique_ptr<ShellWindow>> automation_windows_;
  bool automation_gave_first_view_ = false;
  std::array<SyncCommand, 10> sync_commands_{};
  std::array<AsyncCommand, 10> async_commands_{};
  std::function<void()> update_close_request_;
  WindowGeometry main_geometry_{};
  bool main_geometry_known_ = false;
};

// The shell's own answer to an Update window close request until the updater installs one.
void default_update_close_request(Shell& shell, const updates::UpdaterState& updater);

} // namespace qb
