#include "lib/shell_gtk.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <qb/settings.h>

#include "lib/bridge_protocol.h"
#include "lib/caller_checks.h"
#include "lib/desktop_notice.h"
#include "lib/ui_thread.h"
#include "lib/web_footprint_gtk.h"
#include "lib/window_fit.h"
#include "platform/files.h"
#include "platform/page_origin.h"
#include "support/url.h"

namespace qb {

using commands::WindowLabel;

namespace {

// The relay between the page's own script world and the message handler. It runs in an
// isolated world of the top frame of our own pages only, so neither a frame nor the page's
// scripts can reach the handler except through these DOM events, and a cross-origin frame
// cannot dispatch events on the top window at all.
constexpr const char* kRelayScript = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quenbrastile;
  if (!handler) return;
  // Texts pass through as they are: the page writes {"id":N,...} with the id first, the
  // native side reads the rest, and its reply, always {"ok":...}, gets the id put in front.
  // Nothing is parsed or serialised here, so a large answer costs one copy, not three.
  const head = /^\{"id":(0|[1-9][0-9]{0,15}),/;
  const unreadable = "Quenbrastile returned an answer the page cannot read.";
  const send = (type, text) => window.dispatchEvent(new CustomEvent(type, { detail: text }));
  window.addEventListener("quenbrastile:probe", (event) => event.preventDefault());
  window.addEventListener("quenbrastile:invoke", (event) => {
    const text = event.detail;
    if (typeof text !== "string") return;
    const found = head.exec(text);
    if (found === null) return;
    const id = Number(found[1]);
    if (!Number.isSafeInteger(id)) return;
    const prefix = '{"id":' + id + ",";
    handler.postMessage("{" + text.slice(found[0].length)).then(
      (answer) => send("quenbrastile:reply", typeof answer === "string" && answer.startsWith('{"ok":')
        ? prefix + answer.slice(1) : JSON.stringify({ id, ok: false, error: unreadable })),
      (error) => send("quenbrastile:reply",
        JSON.stringify({ id, ok: false, error: String(error && error.message ? error.message : error) })));
  });
  globalThis.__quenbrastileDispatch = (event, payload) =>
    send("quenbrastile:event", '{"event":' + JSON.stringify(String(event)) + ',"payload":' + payload + "}");
})();)JS";

constexpr const char* kDispatchBody = "return globalThis.__quenbrastileDispatch(event, payload);";

// The application action a click on one of the workspace's desktop notifications runs, with
// the notification's id as its parameter.
constexpr const char* kNotificationAction = "open-notification";

// How long a desktop notification stays after the page closed its own. The web view shows a
// new page notification a moment after the script asked for it, but closes one at once, so a
// page that replaces its notification closes the older one first; within this time the newer
// one takes the older one's place on the desktop instead of the desktop taking it away.
constexpr guint kWithdrawGraceMs = 1000;

// The language tag the pages format numbers and dates with. It comes from the locale the
// user's session sets for numbers (LC_ALL, then LC_NUMERIC, then LC_TIME, then LANG, as the C
// library ranks them), written as BCP 47 ("de_DE.UTF-8" becomes "de-DE"). The process locale
// itself need not be installed: WebKit only hands the tag to the pages' Intl functions. The C
// and POSIX locales, and anything that does not read as language and territory, give en-US.
std::string page_locale_from_environment() {
  constexpr std::string_view kFallback = "en-US";
  std::string_view value;
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LC_TIME", "LANG"}) {
    const char* set = g_getenv(name);
    if (set != nullptr && *set != '\0') {
      value = set;
      break;
    }
  }
  value = value.substr(0, value.find_first_of(".@"));
  const auto underscore = value.find('_');
  const std::string_view language = value.substr(0, underscore);
  const std::string_view territory =
      underscore == std::string_view::npos ? std::string_view{} : value.substr(underscore + 1);
  const auto all_in = [](std::string_view text, char first, char last) {
    return std::ranges::all_of(text, [&](char c) { return c >= first && c <= last; });
  };
  const bool language_ok = (language.size() == 2 || language.size() == 3) && all_in(language, 'a', 'z');
  const bool territory_ok = territory.empty() || (territory.size() == 2 && all_in(territory, 'A', 'Z')) ||
                            (territory.size() == 3 && all_in(territory, '0', '9'));
  if (!language_ok || !territory_ok) {
    return std::string(kFallback);
  }
  std::string tag(language);
  if (!territory.empty()) {
    tag.append("-").append(territory);
  }
  return tag;
}

std::string page_url(std::string_view page) {
  return std::string(platform::kPageUrlPrefix) + std::string(page);
}

std::optional<std::string> view_uri(WebKitWebView* view) {
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  if (uri == nullptr) {
    return std::nullopt;
  }
  return std::string(uri);
}

// A script message's reply and its script context, kept from the message until the router
// answers or drops it. Both are GObjects of the GTK thread; the router releases its handles
// there.
class WebKitReply final : public ReplyHandle {
public:
  WebKitReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~WebKitReply() override {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  WebKitReply(const WebKitReply&) = delete;
  WebKitReply& operator=(const WebKitReply&) = delete;

  // The reply text reaches the relay script as one string, which it hands on unparsed. The
  // text's storage is lent to the string's construction instead of being copied first.
  void answer(std::string text) {
    auto owned = std::make_unique<std::string>(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(), delete_text, owned.get());
    static_cast<void>(owned.release()); // the bytes own the text now
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

private:
  static void delete_text(gpointer text) {
    std::unique_ptr<std::string>(static_cast<std::string*>(text)).reset();
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

} // namespace

// One window of the shell: its label (none for windows a WebDriver session asked for), the
// GTK window and its web view.
struct Shell::ShellWindow {
  Shell* shell = nullptr;
  // The router's name for this window; replies for a closed window are dropped by it.
  WindowId id = 0;
  std::optional<WindowLabel> label;
  std::string page; // "/client.html"
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct Shell::WindowLayout {
  WindowLabel label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
  int min_width;
  int min_height;
  bool resizable;
  bool centred;
};

Shell::Shell(GtkApplication* app, updates::UpdaterState& updater, Runtime& runtime,
             platform::BrowserOpener& browser, ShellOptions options)
    : app_(app), updater_(updater), browser_(browser), options_(std::move(options)),
      pages_(pages::embedded_pages()),
      router_(*this, runtime, [](std::unique_ptr<UiTask> task) { post_to_ui(std::move(task)); }) {}

Shell::~Shell() {
  if (windows_.contains(WindowLabel::kMain)) {
    save_main_geometry();
  }
  destroy_all_windows();
  clear_notifications();
  if (notification_action_ != nullptr) {
    g_action_map_remove_action(G_ACTION_MAP(app_), kNotificationAction);
    g_signal_handlers_disconnect_by_data(notification_action_, this);
    g_object_unref(notification_action_);
  }
  if (context_ != nullptr) {
    g_signal_handlers_disconnect_by_data(context_, this);
    g_object_unref(context_);
  }
}

Result<void> Shell::build() {
  if (!options_.update_close_request) {
    return fail("the Update window has no close request");
  }
  // Every window asks for the dark theme, so the title bars and the pages'
  // prefers-color-scheme are dark.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }
  const auto data_dir = options_.app_data_dir / "webview-client";
  // Created by us first, so the folders get our private mode rather than WebKit's default. A
  // folder that cannot be made does not stop the program: only the workspace keeps website
  // data, and open_main_window refuses to open it without its folder, so the startup page
  // shows its offline state and the user can try again.
  (void)platform::ensure_dir(data_dir);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", (data_dir / "cache").c_str(), nullptr);
  if (manager == nullptr) {
    return fail("the web data manager could not be created");
  }
  context_ = footprint::new_web_context(manager);
  g_object_unref(manager);
  if (context_ == nullptr) {
    return fail("the web context could not be created");
  }
  // The web processes run in bubblewrap; this must be set before the first web view exists.
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  // navigator.language and the pages' default Intl locale follow the user's locale.
  const std::string locale = page_locale_from_environment();
  const std::array<const char*, 2> languages{locale.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context_, languages.data());
  webkit_web_context_register_uri_scheme(context_, std::string(platform::kPageScheme).c_str(),
                                         on_page_request, this, nullptr);
  accept_stand_in_certificate();
  g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) {
                     // No window of ours downloads anything.
                     webkit_download_cancel(download);
                   }),
                   nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  install_notifications();
  return {};
}

void Shell::accept_stand_in_certificate() {
  // Dev and test builds show pictures from the local service stand-in, whose certificate comes
  // from the build's own CA. curl trusts that CA, but the web process only knows the system's
  // roots and WebKit cannot be handed a CA: it can only accept one exact certificate for a host.
  // So the stand-in's server certificate, kept beside the CA, is accepted for the image hosts.
  // Release builds name no extra CA and never get here.
  if (settings::kExtraCaFile.empty()) {
    return;
  }
  const auto certificate_file = std::filesystem::path(settings::kExtraCaFile).parent_path() / "server.pem";
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(certificate_file.c_str(), &error);
  if (certificate == nullptr) {
    (void)std::fprintf(stderr, "quenbrastile: the stand-in's certificate was not loaded: %s\n",
                       error->message);
    g_error_free(error);
    return;
  }
  for (std::string_view origin : {settings::kImageHostGameData, settings::kImageHostCommunity,
                                  settings::kImageHostStats, settings::kImageHostWeb}) {
    if (const auto url = Url::parse(origin)) {
      webkit_web_context_allow_tls_certificate_for_host(context_, certificate,
                                                        std::string(url->hostname()).c_str());
    }
  }
  g_object_unref(certificate);
}

bool Shell::sandbox_enabled() const {
  return context_ != nullptr && webkit_web_context_get_sandbox_enabled(context_) == TRUE;
}

// ---------------------------------------------------------------------------------------------
// Page serving

void Shell::on_page_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  const auto url = Url::parse(webkit_uri_scheme_request_get_uri(request));
  // Only the page origin itself is served; another host under our scheme is not ours.
  if (!url || url->hostname() != platform::kPageHost || url->port_number() || !url->username().empty() ||
      !url->password().empty() || url->has_opaque_path()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not a page of this program");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto response = self->pages_.serve(url->pathname());
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers); // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
}

// ---------------------------------------------------------------------------------------------
// Windows

GtkWindow* Shell::window(WindowLabel label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->window;
}

WebKitWebView* Shell::web_view(WindowLabel label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

bool Shell::window_exists(WindowLabel label) {
  return windows_.contains(label);
}

WebKitWebView* Shell::create_web_view(std::optional<WindowLabel> label, bool ephemeral) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (label) {
    const std::string world(bridge::kScriptWorld);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(bridge::kMessageHandler).c_str(), world.c_str());
    const std::string allow = std::string(platform::kPageUrlPrefix) + "*";
    const std::array<const gchar*, 2> allow_list{allow.c_str(), nullptr};
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        world.c_str(), allow_list.data(), nullptr);
    webkit_user_content_manager_add_script(content, relay);
    webkit_user_script_unref(relay);
  }
  WebKitSettings* settings = webkit_settings_new();
  footprint::apply_view_settings(settings);
  // Developer tools stay off except in the workspace, where the shell's default applies.
  if (label != WindowLabel::kMain) {
    webkit_settings_set_enable_developer_extras(settings, FALSE);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
                   settings, "is-ephemeral", ephemeral ? TRUE : FALSE, "is-controlled-by-automation",
                   options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  return view;
}

Result<Shell::ShellWindow*> Shell::create_window(const WindowLayout& layout,
                                                 std::optional<WindowGeometry> restore) {
  auto record = std::make_unique<ShellWindow>();
  record->shell = this;
  record->id = next_window_id_++;
  record->label = layout.label;
  record->page = "/" + std::string(layout.page);
  record->view = create_web_view(layout.label, layout.label != WindowLabel::kMain);
  if (record->view == nullptr) {
    return fail("the web view could not be created");
  }
  GtkWidget* widget = gtk_application_window_new(app_);
  if (widget == nullptr) {
    return fail("the window could not be created");
  }
  record->window = GTK_WINDOW(widget);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(widget), FALSE);
  gtk_window_set_title(record->window, std::string(layout.title).c_str());
  gtk_window_set_resizable(record->window, layout.resizable ? TRUE : FALSE);
  if (layout.resizable) {
    gtk_window_set_default_size(record->window, layout.width, layout.height);
    GdkGeometry hints{};
    hints.min_width = layout.min_width;
    hints.min_height = layout.min_height;
    gtk_window_set_geometry_hints(record->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  } else {
    // A fixed-size GTK window takes its child's request as its size.
    gtk_widget_set_size_request(GTK_WIDGET(record->view), layout.width, layout.height);
  }
  if (layout.centred) {
    gtk_window_set_position(record->window, GTK_WIN_POS_CENTER);
  }
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(record->view));
  gtk_widget_show(GTK_WIDGET(record->view));

  auto* raw = record.get();
  g_signal_connect(record->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(record->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(record->view, "close", G_CALLBACK(on_view_close), raw);
  g_signal_connect(record->view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(record->view, "show-notification", G_CALLBACK(on_show_notification), raw);
  g_signal_connect(webkit_web_view_get_user_content_manager(record->view),
                   ("script-message-with-reply-received::" + std::string(bridge::kMessageHandler)).c_str(),
                   G_CALLBACK(on_script_message), raw);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), raw);
  if (layout.label == WindowLabel::kMain) {
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state), raw);
    if (restore) {
      gtk_window_resize(record->window, restore->width, restore->height);
      gtk_window_move(record->window, restore->x, restore->y);
      if (restore->maximized) {
        gtk_window_maximize(record->window);
      }
      main_geometry_ = *restore;
      main_geometry_known_ = true;
    }
  }
  windows_[layout.label] = std::move(record);
  webkit_web_view_load_uri(raw->view, page_url(layout.page).c_str());
  return raw;
}

void Shell::forget_window(ShellWindow* window) {
  if (window->view != nullptr) {
    g_signal_handlers_disconnect_by_data(window->view, window);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(window->view), window);
  }
  g_signal_handlers_disconnect_by_data(window->window, window);
  if (window->label) {
    windows_.erase(*window->label); // frees `window`
    return;
  }
  std::erase_if(automation_windows_, [window](const auto& w) { return w.get() == window; });
}

void Shell::destroy_all_windows() {
  std::vector<GtkWidget*> widgets;
  for (const auto& [label, w] : windows_) {
    widgets.push_back(GTK_WIDGET(w->window));
  }
  for (const auto& w : automation_windows_) {
    widgets.push_back(GTK_WIDGET(w->window));
  }
  for (GtkWidget* widget : widgets) {
    gtk_widget_destroy(widget);
  }
}

void Shell::focus_window(WindowLabel label) {
  GtkWindow* w = window(label);
  if (w == nullptr) {
    return;
  }
  gtk_window_deiconify(w);
  gtk_widget_show(GTK_WIDGET(w));
  gtk_window_present(w);
}

Result<void> Shell::open_startup_window() {
  if (window_exists(WindowLabel::kStartup)) {
    focus_window(WindowLabel::kStartup);
    return {};
  }
  static constexpr WindowLayout kStartup{
      WindowLabel::kStartup, "index.html", "Quenbrastile", 640, 620, 0, 0, false, true};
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
    if (updater_.update_blocks_workspace()) {
      gtk_widget_hide(GTK_WIDGET(window(WindowLabel::kMain)));
      return open_update_window();
    }
    return {};
  }
  if (auto made = platform::ensure_dir(options_.app_data_dir / "webview-client"); !made) {
    return made;
  }
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return fail("there is no display to query");
  }
  LogicalSize size = kMaxWorkspaceSize;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) {
    GdkRectangle area;
    gdk_monitor_get_geometry(primary, &area);
    const double scale = gdk_monitor_get_scale_factor(primary);
    size = fitted_size(area.width * scale, area.height * scale, scale);
  }
  const LogicalSize minimum = workspace_minimum_size(size);
  const WindowLayout layout{WindowLabel::kMain,
                            "client.html",
                            "Quenbrastile",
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
  GtkWindow* main = (*created)->window;

  // A geometry remembered on a larger screen must not leave the window bigger than the
  // monitor it is on now.
  gtk_widget_realize(GTK_WIDGET(main));
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(main));
  if (surface == nullptr) {
    return fail("the workspace window has no surface");
  }
  GdkMonitor* monitor = remembered
                            ? gdk_display_get_monitor_at_point(display, remembered->x + remembered->width / 2,
                                                               remembered->y + remembered->height / 2)
                            : gdk_display_get_monitor_at_window(display, surface);
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    int outer_width = 0;
    int outer_height = 0;
    gtk_window_get_size(main, &outer_width, &outer_height);
    GdkRectangle frame;
    gdk_window_get_frame_extents(surface, &frame);
    outer_width = std::max(outer_width, frame.width);
    outer_height = std::max(outer_height, frame.height);
    if (area.width * scale < outer_width * scale || area.height * scale < outer_height * scale) {
      const auto fitted = fitted_size(area.width * scale, area.height * scale, scale);
      const int width = static_cast<int>(fitted.width);
      const int height = static_cast<int>(fitted.height);
      gtk_window_resize(main, width, height);
      gtk_window_move(main, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    }
  }
  focus_window(WindowLabel::kMain);
  if (updater_.update_blocks_workspace()) {
    gtk_widget_hide(GTK_WIDGET(main));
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
      WindowLabel::kAbout, "about.html", "About Quenbrastile", 560, 540, 520, 500, false, true};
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
      WindowLabel::kUpdate, "update.html", "Quenbrastile Update", 620, 600, 560, 520, false, true};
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
  if (GtkWindow* main = window(WindowLabel::kMain)) {
    gtk_widget_hide(GTK_WIDGET(main));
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
  GtkWindow* w = window(label);
  if (w == nullptr) {
    return fail("no such window");
  }
  // The same path as the window's close button: the delete-event handlers may keep it open.
  GdkEvent* event = gdk_event_new(GDK_DELETE);
  if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w))) {
    event->any.window = GDK_WINDOW(g_object_ref(surface));
  }
  event->any.send_event = TRUE;
  gboolean kept = FALSE;
  g_signal_emit_by_name(w, "delete-event", event, &kept);
  gdk_event_free(event);
  if (kept == TRUE) {
    return fail("the window refused to close");
  }
  if (GtkWindow* still = window(label)) {
    gtk_widget_destroy(GTK_WIDGET(still));
  }
  return {};
}

Result<void> Shell::destroy_window(WindowLabel label) {
  GtkWindow* w = window(label);
  if (w == nullptr) {
    return fail("no such window");
  }
  gtk_widget_destroy(GTK_WIDGET(w));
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

// ---------------------------------------------------------------------------------------------
// Window and web-view signals

gboolean Shell::on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  if (!w->label) {
    return FALSE; // a WebDriver session's own window follows WebKit's defaults
  }
  switch (type) {
  case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    // The workspace moves between its views by changing the hash, which stays on the page.
    const bool trusted = w->label == WindowLabel::kMain ? commands::is_workspace_page_url(target)
                                                        : commands::is_trusted_page_url(target, w->page);
    if (trusted) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
      if (w->label == WindowLabel::kAbout) {
        w->shell->open_in_browser_if_allowed(target);
      }
    }
    return TRUE;
  }
  case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
    if (w->label == WindowLabel::kAbout) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      w->shell->open_in_browser_if_allowed(uri != nullptr ? uri : "");
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
    // A response the view cannot show would become a download; none is allowed.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response) == FALSE) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  }
  return FALSE;
}

GtkWidget* Shell::on_create(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  if (w->label == WindowLabel::kAbout && action != nullptr) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    w->shell->open_in_browser_if_allowed(uri != nullptr ? uri : "");
  }
  return nullptr; // no page opens windows of its own
}

void Shell::on_view_close(WebKitWebView* /*view*/, gpointer window_ptr) {
  // Only a WebDriver session closes our views this way; the window goes with its view.
  gtk_widget_destroy(GTK_WIDGET(static_cast<ShellWindow*>(window_ptr)->window));
}

gboolean Shell::on_delete(GtkWidget* /*widget*/, GdkEvent* /*event*/, gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  if (w->label != WindowLabel::kUpdate) {
    return FALSE;
  }
  // The Update window never closes by itself: its close request is the "Later" operation,
  // which either refuses or closes the window without coming back here.
  w->shell->options_.update_close_request();
  return TRUE;
}

void Shell::on_destroy(GtkWidget* /*widget*/, gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  Shell* shell = w->shell;
  if (w->label == WindowLabel::kMain) {
    shell->save_main_geometry();
    // The page whose notifications they were is gone, and a click would have nothing to open.
    shell->clear_notifications();
  }
  shell->forget_window(w);
}

gboolean Shell::on_configure(GtkWidget* widget, GdkEventConfigure* /*event*/, gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  Shell* shell = w->shell;
  // The normal (not maximized) geometry is what a restart restores; a maximized window keeps
  // the size it will return to.
  if (gtk_window_is_maximized(GTK_WINDOW(widget)) == FALSE) {
    int width = 0;
    int height = 0;
    int x = 0;
    int y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    shell->main_geometry_.width = width;
    shell->main_geometry_.height = height;
    shell->main_geometry_.x = x;
    shell->main_geometry_.y = y;
    shell->main_geometry_known_ = true;
  }
  return FALSE;
}

gboolean Shell::on_window_state(GtkWidget* /*widget*/, GdkEventWindowState* event, gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  w->shell->main_geometry_.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

void Shell::save_main_geometry() {
  if (!main_geometry_known_ || main_geometry_.width <= 0 || main_geometry_.height <= 0) {
    return;
  }
  // A failure to remember the geometry costs the user nothing but the next window's place.
  (void)write_window_state(options_.app_data_dir / kWindowStateFile, main_geometry_);
}

// ---------------------------------------------------------------------------------------------
// Commands

gboolean Shell::on_script_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  try {
    w->shell->handle_message(w, value, reply);
  } catch (...) {
    // Nothing may cross into WebKit; the router answers every message it took, so only a
    // failure before it took this one is left, and the page's promise settles here.
    WebKitReply(reply, jsc_value_get_context(value)).answer(reply_text(refuse(kCommandFailed)));
  }
  return TRUE;
}

void Shell::handle_message(ShellWindow* window, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto handle = std::make_unique<WebKitReply>(reply, jsc_value_get_context(value));
  // The relay script posts a string; anything else reaches the router as unreadable text.
  std::string text;
  if (jsc_value_is_string(value) == TRUE) {
    if (GBytes* bytes = jsc_value_to_string_as_bytes(value)) {
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      text.assign(data != nullptr ? data : "", size);
      g_bytes_unref(bytes);
    }
  }
  const MessageSource source{window->id, window->label, view_uri(window->view)};
  router_.handle_message(source, text, std::move(handle));
}

void Shell::deliver_reply_impl(ReplyHandle& reply, std::string text) {
  // Every handle the router holds came from handle_message above, so the downcast is exact.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-static-cast-downcast)
  static_cast<WebKitReply&>(reply).answer(std::move(text));
}

bool Shell::window_is_open_impl(WindowId id) const {
  return std::ranges::any_of(windows_, [id](const auto& entry) { return entry.second->id == id; });
}

// ---------------------------------------------------------------------------------------------
// Events

void Shell::post_event_impl(WindowLabel label, std::string_view event, std::string_view payload) {
  WebKitWebView* view = web_view(label);
  if (view == nullptr) {
    return;
  }
  // The record travels as an argument of the page's dispatch function, never as script text.
  const std::string event_text(event);
  const std::string payload_text(payload);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event_text.c_str()));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, kDispatchBody, -1, g_variant_builder_end(&builder), std::string(bridge::kScriptWorld).c_str(),
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A page that is still loading has no dispatch function yet; it reads the status itself
        // once it runs, so a missed event is harmless.
        g_clear_error(&error);
        g_clear_object(&value);
      },
      nullptr);
}

// ---------------------------------------------------------------------------------------------
// Desktop notifications
//
// The workspace page raises notifications through the web view's own notification API; the
// shell shows them with GNotification, so they go through whichever notification service the
// desktop offers, and a click runs an action of the application that brings the workspace
// forward and hands the click to the page's notification.

void Shell::install_notifications() {
  g_signal_connect(context_, "initialize-notification-permissions",
                   G_CALLBACK(on_initialize_notification_permissions), this);
  allow_page_notifications();
  if (app_ == nullptr) {
    return;
  }
  notification_action_ = g_simple_action_new(kNotificationAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(notification_action_, "activate", G_CALLBACK(on_notification_action), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(notification_action_));
}

void Shell::allow_page_notifications() const {
  // Only the pages' own origin may notify, so the page knows from its first script that it may;
  // any other origin is refused when it asks (on_permission_request).
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(page_url("").c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context_, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

void Shell::on_initialize_notification_permissions(WebKitWebContext* /*context*/, gpointer self) {
  static_cast<Shell*>(self)->allow_page_notifications();
}

gboolean Shell::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                      gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  // The workspace page may show notifications; nothing else is granted to any page.
  const bool workspace = w->label == WindowLabel::kMain &&
                         commands::is_workspace_page_url(view_uri(view).value_or(std::string()));
  if (workspace && WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean Shell::on_show_notification(WebKitWebView* view, WebKitNotification* notification,
                                     gpointer window_ptr) {
  auto* w = static_cast<ShellWindow*>(window_ptr);
  try {
    if (w->label == WindowLabel::kMain &&
        commands::is_workspace_page_url(view_uri(view).value_or(std::string()))) {
      w->shell->show_notification(notification);
    }
  } catch (...) {
    // Nothing may cross into WebKit; a notification that could not be shown is only missed.
  }
  return TRUE; // never WebKit's own notification
}

void Shell::show_notification(WebKitNotification* notification) {
  GtkWindow* main = window(WindowLabel::kMain);
  // The page asks only while its window is in the background; a notification that arrives
  // after the user came back has nothing left to tell.
  if (app_ == nullptr || main == nullptr || gtk_window_is_active(main) == TRUE) {
    return;
  }
  const char* tag = webkit_notification_get_tag(notification);
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  const auto notice =
      desktop_notice(tag != nullptr ? tag : "", title != nullptr ? title : "", body != nullptr ? body : "");

  // The page's earlier notification of the same kind is replaced: the desktop shows one.
  cancel_withdrawal(notice.id);
  if (const auto it = notifications_.find(notice.id);
      it != notifications_.end() && it->second != notification) {
    g_signal_handlers_disconnect_by_data(it->second, this);
    g_object_unref(it->second);
    notifications_.erase(it);
  }
  if (!notifications_.contains(notice.id)) {
    notifications_.emplace(notice.id, WEBKIT_NOTIFICATION(g_object_ref(notification)));
    g_signal_connect(notification, "closed", G_CALLBACK(on_notification_closed), this);
  }

  GNotification* shown = g_notification_new(notice.title.c_str());
  g_notification_set_body(shown, notice.body.c_str());
  const std::string action = std::string("app.") + kNotificationAction;
  g_notification_set_default_action_and_target_value(shown, action.c_str(),
                                                     g_variant_new_string(notice.id.c_str()));
  g_application_send_notification(G_APPLICATION(app_), notice.id.c_str(), shown);
  g_object_unref(shown);
}

void Shell::on_notification_closed(WebKitNotification* notification, gpointer self) {
  try {
    static_cast<Shell*>(self)->forget_notification(notification);
  } catch (...) {
    // Nothing may cross into WebKit.
  }
}

void Shell::forget_notification(WebKitNotification* notification) {
  // The page took its notification back (the user returned to the workspace, or a newer one
  // replaces it): the desktop's goes too, unless a newer one takes its place meanwhile.
  const auto it = std::ranges::find_if(
      notifications_, [notification](const auto& entry) { return entry.second == notification; });
  if (it == notifications_.end()) {
    return;
  }
  const std::string id = it->first;
  g_signal_handlers_disconnect_by_data(notification, this);
  g_object_unref(notification);
  notifications_.erase(it);
  withdraw_notification_later(id);
}

void Shell::withdraw_notification_later(const std::string& id) {
  if (pending_withdrawals_.contains(id)) {
    return;
  }
  struct Withdrawal {
    Shell* shell;
    std::string id;
  };
  auto owned = std::make_unique<Withdrawal>(Withdrawal{this, id});
  const guint source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kWithdrawGraceMs,
      [](gpointer data) -> gboolean {
        const auto* withdrawal = static_cast<Withdrawal*>(data);
        Shell* shell = withdrawal->shell;
        shell->pending_withdrawals_.erase(withdrawal->id);
        g_application_withdraw_notification(G_APPLICATION(shell->app_), withdrawal->id.c_str());
        return G_SOURCE_REMOVE;
      },
      owned.get(),
      [](gpointer data) { std::unique_ptr<Withdrawal>(static_cast<Withdrawal*>(data)).reset(); });
  static_cast<void>(owned.release()); // the timer owns it now and frees it when it ends
  pending_withdrawals_.emplace(id, source);
}

void Shell::cancel_withdrawal(const std::string& id) {
  if (const auto it = pending_withdrawals_.find(id); it != pending_withdrawals_.end()) {
    g_source_remove(it->second);
    pending_withdrawals_.erase(it);
  }
}

void Shell::clear_notifications() {
  while (!notifications_.empty()) {
    forget_notification(notifications_.begin()->second);
  }
  // Nothing is left to replace them: every one goes now.
  while (!pending_withdrawals_.empty()) {
    const std::string id = pending_withdrawals_.begin()->first;
    cancel_withdrawal(id);
    if (app_ != nullptr) {
      g_application_withdraw_notification(G_APPLICATION(app_), id.c_str());
    }
  }
}

void Shell::on_notification_action(GSimpleAction* /*action*/, GVariant* parameter, gpointer self) {
  try {
    // Any program on the session bus can run an application's actions, so the id is only
    // looked up, never trusted to name anything else.
    const char* id = parameter != nullptr && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING) == TRUE
                         ? g_variant_get_string(parameter, nullptr)
                         : "";
    static_cast<Shell*>(self)->open_notification(id);
  } catch (...) {
    // Nothing may cross into GLib.
  }
}

void Shell::open_notification(const std::string& id) {
  if (!window_exists(WindowLabel::kMain)) {
    return;
  }
  // The workspace comes forward (or the Update window, when a required update holds it), and
  // the page's own notification hears the click, which opens what it announced.
  return_to_workspace();
  if (const auto it = notifications_.find(id); it != notifications_.end()) {
    webkit_notification_clicked(it->second);
  }
}

// ---------------------------------------------------------------------------------------------
// WebDriver automation

void Shell::on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                                  gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quenbrastile");
  // The version is "major.minor.patch" with an optional suffix; a part that does not read
  // stays 0, which only changes what WebDriver reports.
  std::array<unsigned, 3> parts{};
  std::string_view rest(settings::kVersion);
  for (auto& part : parts) {
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), part);
    if (error != std::errc() || end == rest.data() + rest.size() || *end != '.') {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  }
  const auto [major, minor, patch] = parts;
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

WebKitWebView* Shell::automation_view() const {
  for (auto label : {WindowLabel::kUpdate, WindowLabel::kMain, WindowLabel::kStartup, WindowLabel::kAbout}) {
    if (WebKitWebView* view = web_view(label)) {
      return view;
    }
  }
  return nullptr;
}

WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession* /*session*/, gpointer self_ptr) {
  auto* self = static_cast<Shell*>(self_ptr);
  // The session starts on the window the program already shows; later requests for a new
  // window get a plain window of their own that holds no page of ours and no bridge.
  if (!self->automation_gave_first_view_) {
    if (WebKitWebView* view = self->automation_view()) {
      self->automation_gave_first_view_ = true;
      return view;
    }
  }
  auto record = std::make_unique<ShellWindow>();
  record->shell = self;
  record->view = self->create_web_view(std::nullopt, true);
  record->window = GTK_WINDOW(gtk_application_window_new(self->app_));
  gtk_window_set_default_size(record->window, 800, 600);
  gtk_container_add(GTK_CONTAINER(record->window), GTK_WIDGET(record->view));
  g_signal_connect(record->view, "close", G_CALLBACK(on_view_close), record.get());
  g_signal_connect(record->window, "destroy", G_CALLBACK(on_destroy), record.get());
  gtk_widget_show_all(GTK_WIDGET(record->window));
  auto* view = record->view;
  self->automation_windows_.push_back(std::move(record));
  return view;
}

} // namespace qb
