#include "lib/shell_webview2.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "api/certificate_bytes.h"
#include "handler.h"
#include "lib/app_commands.h"
#include "lib/com_webview2.h"
#include "lib/desktop_notice.h"
#include "lib/notice_area_win32.h"
#include "lib/page_server.h"
#include "lib/ui_thread_win32.h"
#include "lib/webview2_entry.h"
#include "lib/window_state.h"
#include "platform/known_folders.h"
#include "platform/page_origin.h"
#include "scripted_webview2.h"

// The Windows shell's own code under Wine, against the scripted WebView2 runtime of
// tests/webview2: the test thread is the UI thread and plays each page's part (the messages it
// posts, the links it follows, the requests it makes) while the shell answers as it would to the
// real runtime.

namespace qb {
namespace {

namespace sw = scripted_webview2;
using commands::WindowLabel;
using namespace std::chrono_literals;

class RecordingBrowser final : public platform::BrowserOpener {
public:
  Result<void> open(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

// The one asynchronous command the tests hold back: it answers only once released, so that a
// page can change its document while the answer is on its way.
std::atomic<bool> g_release_check{true};

std::string page_url(std::string_view path) {
  return std::string(platform::kPageOrigin) + std::string(path);
}

std::string invoke(int id, std::string_view command) {
  return R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + std::string(command) + R"(","args":{}})";
}

std::string reply_prefix(int id) {
  return R"({"id":)" + std::to_string(id) + ",";
}

// What the shell put in the notification area, in place of the real one.
struct NoticeLog {
  std::vector<DesktopNotice> shown;
  bool icon = false;
  int removals = 0; // times the icon was taken away
  bool area_alive = false;
  NoticeOutcomeHandler tell; // what the real area calls when the user acts on the balloon

  // The user acts on the balloon: the real area takes its icon away, then tells the shell.
  void user(NoticeOutcome outcome) {
    icon = false;
    tell(outcome);
  }
};

class RecordingNoticeArea final : public NoticeArea {
public:
  explicit RecordingNoticeArea(NoticeLog& log) : log_(log) { log_.area_alive = true; }
  RecordingNoticeArea(const RecordingNoticeArea&) = delete;
  RecordingNoticeArea& operator=(const RecordingNoticeArea&) = delete;
  // Unlike the real area, it leaves the icon where it is: the shell must take it away itself.
  ~RecordingNoticeArea() override { log_.area_alive = false; }
  bool show(const DesktopNotice& notice) override {
    log_.shown.push_back(notice);
    log_.icon = true;
    return true;
  }
  void remove() override {
    if (log_.icon) {
      ++log_.removals;
    }
    log_.icon = false;
  }

private:
  NoticeLog& log_;
};

// The runtime the next ShellWebView2 fixture gets (older ones for the fallback's tests).
sw::RuntimeAge g_runtime_age = sw::RuntimeAge::kCurrent;
// Whether the next ShellWebView2 fixture's shell is that of a build with an extra CA, whose
// stand-in serves on kStandInOrigin with certificates of tests/lib/stand-in-chain/ca.pem.
bool g_with_stand_in = false;
constexpr std::string_view kStandInOrigin = "https://127.0.0.1:47831";

// A PEM fixture of the repository's tests folder (tests/lib/stand-in-chain: a CA, its look-alike
// and a server certificate the CA signed, without their keys).
std::string fixture(const std::filesystem::path& relative) {
  std::ifstream file(std::filesystem::path(QB_SOURCE_DIR) / "tests" / relative, std::ios::binary);
  EXPECT_TRUE(file.good()) << relative;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ShellWebView2 : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_TRUE(win32::bind_ui_thread());
    static int serial = 0;
    data_dir_ =
        std::filesystem::temp_directory_path() /
        ("qb-shell-webview2-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial));
    std::filesystem::create_directories(data_dir_ / "webview-client");
    objects_before_ = sw::Runtime::live_objects();

    // The environment comes through the loader's entry point, as the program gets it.
    const auto entry = scripted_.entry();
    auto on_environment =
        sw::handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                    ICoreWebView2Environment*>(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                               [this](HRESULT result, ICoreWebView2Environment* environment) {
                                                 EXPECT_EQ(result, S_OK);
                                                 environment_ =
                                                     sw::detail::Ref<ICoreWebView2Environment>(environment);
                                                 return S_OK;
                                               });
    const std::wstring folder = (data_dir_ / "webview-client").wstring();
    ASSERT_EQ(entry.create_environment(nullptr, folder.c_str(), nullptr, on_environment.get()), S_OK);
    on_environment = {};
    ASSERT_TRUE(scripted_.wait_until([this] { return static_cast<bool>(environment_); }));

    ShellOptions options;
    options.app_data_dir = data_dir_;
    options.update_close_request = [this] { ++close_requests_; };
    options.windows_gone = [this] { ++windows_gone_; };
    options.notice_area = [this](NoticeOutcomeHandler tell) {
      notices_.tell = std::move(tell);
      return std::make_unique<RecordingNoticeArea>(notices_);
    };
    options.notice_close_delay = kNoticeCloseDelay;
    if (g_with_stand_in) {
      auto authorities = http::certificates_of_pem(fixture("lib/stand-in-chain/ca.pem"));
      ASSERT_TRUE(authorities.has_value());
      options.stand_in_authorities = std::move(*authorities);
      options.stand_in_origins = {std::string(kStandInOrigin)};
    }
    shell_ = std::make_unique<Shell>(environment_.get(), updater_, runtime_, browser_, std::move(options));
    ASSERT_TRUE(shell_->build().has_value());
    install_commands();
  }

  void TearDown() override {
    g_release_check = true;
    if (shell_) {
      shell_->destroy_all_windows();
      sw::Runtime::pump_for(50ms);
    }
    runtime_.stop();
    shell_.reset();
    environment_ = {};
    sw::Runtime::pump_for(20ms);
    scripted_.finish_ui_thread();
    // Everything the runtime handed the shell has been released again.
    EXPECT_EQ(sw::Runtime::live_objects(), objects_before_) << sw::Runtime::live_object_kinds();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
    CoUninitialize();
  }

  // get_app_info answers for real, check_for_updates waits for g_release_check, every other
  // command answers null the way it runs; the router's access table and caller checks are real.
  void install_commands() {
    CommandHandlers handlers;
    for (const auto& decl : commands::command_table()) {
      auto& row = handlers.at(static_cast<std::size_t>(decl.id));
      if (decl.id == commands::CommandId::kCheckForUpdates) {
        row = AsyncCommand(
            [](commands::Caller, commands::Arguments) -> asio::awaitable<commands::CommandResult> {
              while (!g_release_check) {
                std::this_thread::sleep_for(2ms);
              }
              co_return JsonText();
            });
      } else if (decl.execution == commands::Execution::kAsync) {
        row = AsyncCommand(
            [](commands::Caller, commands::Arguments) -> asio::awaitable<commands::CommandResult> {
              co_return JsonText();
            });
      } else if (decl.id == commands::CommandId::kGetAppInfo) {
        row = SyncCommand([](const commands::Caller& caller, const commands::Arguments&) {
          return commands::get_app_info(caller);
        });
      } else {
        row = SyncCommand([](const commands::Caller&, const commands::Arguments&) { return JsonText(); });
      }
    }
    shell_->router().install(std::move(handlers));
  }

  Result<void> open(WindowLabel label) {
    switch (label) {
    case WindowLabel::kStartup:
      return shell_->open_startup_window();
    case WindowLabel::kMain:
      return shell_->open_main_window();
    case WindowLabel::kAbout:
      return shell_->open_about_window();
    case WindowLabel::kUpdate:
      return shell_->open_update_window();
    }
    return {};
  }

  // Opens the window and waits until its view shows its first document.
  sw::View loaded(WindowLabel label) {
    EXPECT_TRUE(open(label).has_value());
    const HWND hwnd = shell_->window(label);
    EXPECT_NE(hwnd, nullptr);
    sw::View view;
    EXPECT_TRUE(scripted_.wait_until([&] {
      view = scripted_.view_of(hwnd);
      return view && view.record().document >= 1;
    })) << "no page loaded in the window";
    return view;
  }

  // Lets the shell and the runtime settle, then reports whether the shell posted a text with
  // this prefix to the view.
  bool posted(const sw::View& view, const std::string& prefix, std::chrono::milliseconds wait = 300ms) {
    return view.wait_for_post(prefix, wait).has_value();
  }

  // The workspace, loaded and minimized: its page notifies only while it is in the background.
  sw::View workspace_in_background() {
    const sw::View view = loaded(WindowLabel::kMain);
    ShowWindow(shell_->window(WindowLabel::kMain), SW_MINIMIZE);
    sw::Runtime::pump_for(20ms);
    EXPECT_NE(IsIconic(shell_->window(WindowLabel::kMain)), FALSE);
    return view;
  }

  static constexpr auto kNoticeCloseDelay = 60ms;

  std::filesystem::path data_dir_;
  int objects_before_ = 0;
  sw::Runtime scripted_{sw::Availability::kInstalled, g_runtime_age};
  NoticeLog notices_;
  sw::detail::Ref<ICoreWebView2Environment> environment_;
  Runtime runtime_;
  updates::UpdaterState updater_;
  RecordingBrowser browser_;
  int close_requests_ = 0;
  int windows_gone_ = 0;
  std::unique_ptr<Shell> shell_;
};

// ---- windows ------------------------------------------------------------------------------------

TEST_F(ShellWebView2, opens_the_four_windows_with_their_pages_sizes_styles_and_profiles) {
  struct Expected {
    WindowLabel label;
    const char* page;
    const wchar_t* title;
    int width; // logical inner size; 0 for the workspace, whose size follows the monitor
    int height;
    bool resizable;
    bool in_private;
  };
  const Expected windows[] = {
      {WindowLabel::kStartup, "/index.html", L"Quenbrastile", 640, 620, false, true},
      {WindowLabel::kMain, "/client.html", L"Quenbrastile", 0, 0, true, false},
      {WindowLabel::kAbout, "/about.html", L"About Quenbrastile", 560, 540, false, true},
      {WindowLabel::kUpdate, "/update.html", L"Quenbrastile Update", 620, 600, false, true},
  };
  for (const Expected& w : windows) {
    SCOPED_TRACE(w.page);
    const sw::View view = loaded(w.label);
    ASSERT_TRUE(view);
    const HWND hwnd = shell_->window(w.label);
    const sw::ViewRecord record = view.record();
    EXPECT_EQ(record.uri, page_url(w.page));
    EXPECT_EQ(record.in_private, w.in_private);
    EXPECT_EQ(record.parent, hwnd);

    wchar_t title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    EXPECT_STREQ(title, w.title);
    const LONG style = GetWindowLongW(hwnd, GWL_STYLE);
    EXPECT_EQ((style & WS_THICKFRAME) != 0, w.resizable);
    EXPECT_EQ((style & WS_MAXIMIZEBOX) != 0, w.resizable);
    EXPECT_NE(style & WS_MINIMIZEBOX, 0);
    EXPECT_NE(style & WS_SYSMENU, 0);

    RECT client{};
    GetClientRect(hwnd, &client);
    const UINT dpi = GetDpiForWindow(hwnd);
    if (w.width != 0) {
      EXPECT_EQ(client.right - client.left, MulDiv(w.width, static_cast<int>(dpi), 96));
      EXPECT_EQ(client.bottom - client.top, MulDiv(w.height, static_cast<int>(dpi), 96));
    }
    // The view fills the window's client area.
    EXPECT_EQ(record.bounds.right - record.bounds.left, client.right - client.left);
    EXPECT_EQ(record.bounds.bottom - record.bounds.top, client.bottom - client.top);
    // No white flash: the view's background is opaque and dark before the page paints.
    ASSERT_TRUE(record.background.has_value());
    EXPECT_EQ(record.background->A, 255);
    EXPECT_LT(record.background->R + record.background->G + record.background->B, 3 * 128);
  }
  // One environment for all four windows, on the workspace's data folder.
  const sw::EnvironmentRecord environment = scripted_.environment();
  EXPECT_EQ(environment.environments_created, 1);
  EXPECT_EQ(std::filesystem::path(sw::detail::wide(environment.user_data_folder)),
            data_dir_ / "webview-client");
}

TEST_F(ShellWebView2, switches_the_browsers_own_features_off) {
  for (const WindowLabel label : commands::kAllWindows) {
    const sw::View view = loaded(label);
    ASSERT_TRUE(view);
    const sw::ViewRecord record = view.record();
    SCOPED_TRACE(record.uri);
    for (const char* setting :
         {"IsStatusBarEnabled", "AreBrowserAcceleratorKeysEnabled", "IsSwipeNavigationEnabled",
          "IsPasswordAutosaveEnabled", "IsGeneralAutofillEnabled"}) {
      EXPECT_EQ(record.setting(setting), std::optional<bool>(false)) << setting;
    }
    if (label != WindowLabel::kMain) {
      EXPECT_EQ(record.setting("AreDevToolsEnabled"), std::optional<bool>(false));
    }
    // The pages are dark; the profile says so to prefers-color-scheme.
    EXPECT_EQ(record.color_scheme, std::optional(COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK));
    // The relay script is in every document before the page's own scripts.
    EXPECT_FALSE(record.document_scripts.empty());
  }
}

TEST_F(ShellWebView2, brings_an_existing_window_forward_and_gives_its_page_the_focus) {
  const sw::View view = loaded(WindowLabel::kAbout);
  const HWND first = shell_->window(WindowLabel::kAbout);
  ASSERT_TRUE(shell_->open_about_window().has_value());
  EXPECT_EQ(shell_->window(WindowLabel::kAbout), first);
  EXPECT_EQ(scripted_.views().size(), 1U);
  const auto moves = view.record().focus_moves;
  EXPECT_NE(std::find(moves.begin(), moves.end(), COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC), moves.end());
}

TEST_F(ShellWebView2, keeps_the_update_window_when_its_close_request_is_handed_on) {
  loaded(WindowLabel::kUpdate);
  EXPECT_FALSE(shell_->close_window(WindowLabel::kUpdate).has_value());
  EXPECT_EQ(close_requests_, 1);
  EXPECT_TRUE(shell_->window_exists(WindowLabel::kUpdate));
  // The page's own window.close() is no close request at all.
  const sw::View view = scripted_.view_of(shell_->window(WindowLabel::kUpdate));
  ASSERT_TRUE(view.request_close());
  sw::Runtime::pump_for(100ms);
  EXPECT_TRUE(shell_->window_exists(WindowLabel::kUpdate));
  EXPECT_EQ(close_requests_, 1);
}

TEST_F(ShellWebView2, ends_when_the_last_window_closes_and_writes_the_workspace_geometry) {
  const sw::View about = loaded(WindowLabel::kAbout);
  const sw::View main = loaded(WindowLabel::kMain);
  ASSERT_TRUE(shell_->close_window(WindowLabel::kAbout).has_value());
  sw::Runtime::pump_for(50ms);
  EXPECT_EQ(windows_gone_, 0);
  EXPECT_TRUE(about.record().closed);
  ASSERT_TRUE(shell_->close_window(WindowLabel::kMain).has_value());
  ASSERT_TRUE(scripted_.wait_until([this] { return windows_gone_ == 1; }));
  EXPECT_TRUE(main.record().closed);
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / kWindowStateFile));
}

// ---- page serving ---------------------------------------------------------------------------------

TEST_F(ShellWebView2, serves_every_asset_with_its_headers_and_nothing_for_another_host) {
  const sw::View view = loaded(WindowLabel::kStartup);
  ASSERT_TRUE(view);
  const pages::PageServer server(pages::embedded_pages());
  struct Case {
    std::string url;
    std::string served_as; // the path the page server resolves it to
  };
  std::vector<Case> cases = {
      {page_url("/"), "/"},
      {page_url("/about"), "/about"},
      {page_url("/about/"), "/about/"},
      {page_url("/client.html?x=1#top"), "/client.html"},
      {page_url("/assets/none-0000.js"), "/assets/none-0000.js"},
      {page_url("/quenbrastile-mark.png"), "/quenbrastile-mark.png"},
  };
  for (const auto& asset : pages::embedded_pages().assets) {
    cases.push_back({page_url(asset.path), std::string(asset.path)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const sw::ResourceOutcome outcome = view.request(c.url);
    ASSERT_TRUE(outcome.intercepted);
    ASSERT_TRUE(outcome.response.has_value());
    const pages::PageResponse expected = server.serve(c.served_as);
    EXPECT_EQ(outcome.response->status, 200);
    EXPECT_EQ(outcome.response->body, expected.body);
    EXPECT_EQ(outcome.response->header("Content-Type"), expected.content_type);
    EXPECT_EQ(outcome.response->header("Access-Control-Allow-Origin"), std::string(platform::kPageOrigin));
    for (const auto& [name, value] : expected.headers) {
      EXPECT_EQ(outcome.response->header(name), value) << name;
    }
    if (expected.content_type == "text/html") {
      EXPECT_EQ(outcome.response->header("Content-Security-Policy"), server.html_policy());
    }
  }
  for (const char* other : {"http://other.localhost/index.html", "https://quenbrastile.localhost/index.html",
                            "http://quenbrastile.localhost.example/index.html"}) {
    const sw::ResourceOutcome outcome = view.request(other);
    EXPECT_FALSE(outcome.intercepted && outcome.response.has_value()) << other;
  }
}

// ---- the bridge -----------------------------------------------------------------------------------

TEST_F(ShellWebView2, answers_each_windows_commands_through_the_access_table) {
  struct Case {
    WindowLabel label;
    const char* command;
    bool granted;
  };
  const Case cases[] = {
      {WindowLabel::kStartup, "retry_connection", true}, {WindowLabel::kStartup, "get_app_info", false},
      {WindowLabel::kAbout, "get_app_info", true},       {WindowLabel::kAbout, "open_website", false},
      {WindowLabel::kUpdate, "dismiss_update", true},    {WindowLabel::kUpdate, "export_account_data", false},
      {WindowLabel::kMain, "export_account_data", true}, {WindowLabel::kMain, "get_app_info", false},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const sw::View view = loaded(c.label);
    ASSERT_TRUE(view);
    ASSERT_TRUE(view.send(invoke(++id, c.command)));
    const auto reply = view.wait_for_post(reply_prefix(id));
    ASSERT_TRUE(reply.has_value());
    const auto json = nlohmann::json::parse(reply->text);
    EXPECT_EQ(json["id"], id);
    EXPECT_EQ(json["ok"], c.granted);
    if (!c.granted) {
      EXPECT_EQ(json["error"], commands::kNotGranted);
    }
    EXPECT_EQ(reply->document, view.document());
  }
  // The About page's app info is the real record.
  const sw::View about = scripted_.view_showing("/about.html");
  ASSERT_TRUE(about.send(invoke(7, "get_app_info")));
  const auto info = about.wait_for_post(reply_prefix(7));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(nlohmann::json::parse(info->text)["value"]["name"], "Quenbrastile");
}

TEST_F(ShellWebView2, drops_messages_that_do_not_come_from_its_own_page) {
  const sw::View view = loaded(WindowLabel::kAbout);
  ASSERT_TRUE(view);
  const std::string foreign[] = {"https://evil.example/about.html",
                                 "http://quenbrastile.localhost.evil.example/",
                                 "http://other.localhost/about.html", "about:blank"};
  int id = 200;
  for (const std::string& source : foreign) {
    ASSERT_TRUE(view.send(invoke(++id, "get_app_info"), source));
    EXPECT_FALSE(posted(view, reply_prefix(id))) << source;
  }
  // Not a string, or no readable id: nothing to answer.
  ASSERT_TRUE(view.send_json(R"({"id":300,"cmd":"get_app_info","args":{}})"));
  ASSERT_TRUE(view.send(R"({"cmd":"get_app_info","args":{}})"));
  sw::Runtime::pump_for(200ms);
  for (const auto& message : view.record().posted) {
    EXPECT_EQ(message.text.find(R"("id":30)"), std::string::npos) << message.text;
    EXPECT_EQ(message.text.find(R"("id":20)"), std::string::npos) << message.text;
  }
  // The page's own messages still get through.
  ASSERT_TRUE(view.send(invoke(301, "get_app_info")));
  EXPECT_TRUE(posted(view, reply_prefix(301), 5s));
}

TEST_F(ShellWebView2, delivers_a_reply_only_to_the_document_that_asked) {
  const sw::View view = loaded(WindowLabel::kAbout);
  ASSERT_TRUE(view);
  const std::uint64_t first = view.document();

  // A link the About page may not follow is cancelled: the document stays, and so does its answer.
  g_release_check = false;
  ASSERT_TRUE(view.send(invoke(41, "check_for_updates")));
  const auto cancelled = view.navigate(commands::website_url("/terms"));
  EXPECT_TRUE(cancelled.cancelled);
  // A fragment change is the same document too.
  view.navigate_to_fragment("notes");
  g_release_check = true;
  const auto kept = view.wait_for_post(reply_prefix(41));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->document, first);

  // A new document (the page loaded again) must not get the old document's answer, which could
  // carry an id the new document uses for a request of its own.
  g_release_check = false;
  ASSERT_TRUE(view.send(invoke(42, "check_for_updates")));
  const auto reload = view.navigate(page_url("/about.html"));
  ASSERT_TRUE(reload.new_document);
  g_release_check = true;
  EXPECT_FALSE(posted(view, reply_prefix(42), 1s));
  // The new document is served as usual.
  ASSERT_TRUE(view.send(invoke(43, "get_app_info")));
  const auto fresh = view.wait_for_post(reply_prefix(43));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->document, reload.document);
}

TEST_F(ShellWebView2, sends_update_status_to_the_about_and_update_windows_only) {
  std::vector<sw::View> views;
  for (const WindowLabel label : {WindowLabel::kAbout, WindowLabel::kUpdate, WindowLabel::kStartup}) {
    views.push_back(loaded(label));
    ASSERT_TRUE(views.back());
  }
  updates::UpdateStatusRecord record;
  record.status = updates::UpdateStatus::kFailed;
  record.error = UserSentence("Quenbrastile could not check for updates. Please try again.");
  // From a runtime worker, as the updater's tasks emit.
  runtime_
      .spawn_future([](Shell* shell, updates::UpdateStatusRecord r) -> asio::awaitable<void> {
        shell->router().emit_update_status(r);
        co_return;
      }(shell_.get(), record))
      .get();
  const std::string prefix = R"({"event":"update-status")";
  for (std::size_t i = 0; i < 2; ++i) {
    const auto event = views[i].wait_for_post(prefix);
    ASSERT_TRUE(event.has_value());
    const auto json = nlohmann::json::parse(event->text);
    EXPECT_EQ(json["payload"].dump(), nlohmann::json::parse(updates::to_json(record).dump()).dump());
  }
  EXPECT_FALSE(posted(views[2], prefix));
}

// ---- navigation, new windows, downloads, permissions ------------------------------------------------

TEST_F(ShellWebView2, keeps_each_window_on_its_own_page) {
  struct Case {
    WindowLabel label;
    std::string url;
    bool allowed;
    bool opens_browser;
  };
  const Case cases[] = {
      {WindowLabel::kMain, page_url("/client.html"), true, false},
      {WindowLabel::kMain, page_url("/client.html?view=x"), false, false},
      {WindowLabel::kMain, page_url("/about.html"), false, false},
      {WindowLabel::kMain, "https://example.com/", false, false},
      {WindowLabel::kAbout, page_url("/about.html"), true, false},
      {WindowLabel::kAbout, commands::website_url("/privacy"), false, true},
      {WindowLabel::kAbout, commands::website_url("/"), false, true},
      {WindowLabel::kAbout, commands::website_url("/terms"), false, false},
      {WindowLabel::kUpdate, page_url("/update.html"), true, false},
      {WindowLabel::kUpdate, page_url("/client.html"), false, false},
      {WindowLabel::kUpdate, commands::website_url("/privacy"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const sw::View view = loaded(c.label);
    ASSERT_TRUE(view);
    const std::string before = view.uri();
    browser_.opened.clear();
    const sw::NavigationOutcome outcome = view.navigate(c.url);
    EXPECT_EQ(outcome.cancelled, !c.allowed);
    EXPECT_EQ(view.uri(), c.allowed ? c.url : before);
    EXPECT_EQ(browser_.opened,
              c.opens_browser ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    // A frame may not go elsewhere either.
    EXPECT_EQ(view.navigate_frame(c.url).cancelled, !c.allowed);
  }
}

TEST_F(ShellWebView2, refuses_new_windows_and_downloads_in_every_window) {
  for (const WindowLabel label : commands::kAllWindows) {
    const sw::View view = loaded(label);
    ASSERT_TRUE(view);
    SCOPED_TRACE(view.uri());
    browser_.opened.clear();
    const sw::NewWindowOutcome window = view.request_new_window(page_url("/client.html"));
    EXPECT_FALSE(window.popup_opened());
    EXPECT_FALSE(window.new_window_given);
    const sw::DownloadOutcome download = view.request_download(page_url("/quenbrastile-mark.png"));
    EXPECT_TRUE(download.cancelled);
    EXPECT_TRUE(browser_.opened.empty());
  }
  // The About window's browser rule comes first.
  const sw::View about = scripted_.view_showing("/about.html");
  const auto privacy = about.request_new_window(commands::website_url("/privacy"));
  EXPECT_FALSE(privacy.popup_opened());
  EXPECT_EQ(browser_.opened, std::vector<std::string>{commands::website_url("/privacy")});
}

TEST_F(ShellWebView2, denies_permissions_without_asking_except_the_workspaces_notifications) {
  struct Case {
    WindowLabel label;
    COREWEBVIEW2_PERMISSION_KIND kind;
    COREWEBVIEW2_PERMISSION_STATE state;
  };
  const Case cases[] = {
      {WindowLabel::kMain, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, COREWEBVIEW2_PERMISSION_STATE_ALLOW},
      {WindowLabel::kMain, COREWEBVIEW2_PERMISSION_KIND_CAMERA, COREWEBVIEW2_PERMISSION_STATE_DENY},
      {WindowLabel::kMain, COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION, COREWEBVIEW2_PERMISSION_STATE_DENY},
      {WindowLabel::kMain, COREWEBVIEW2_PERMISSION_KIND_CLIPBOARD_READ, COREWEBVIEW2_PERMISSION_STATE_DENY},
      {WindowLabel::kAbout, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, COREWEBVIEW2_PERMISSION_STATE_DENY},
      {WindowLabel::kStartup, COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, COREWEBVIEW2_PERMISSION_STATE_DENY},
      {WindowLabel::kUpdate, COREWEBVIEW2_PERMISSION_KIND_MICROPHONE, COREWEBVIEW2_PERMISSION_STATE_DENY},
  };
  for (const Case& c : cases) {
    const sw::View view = loaded(c.label);
    ASSERT_TRUE(view);
    SCOPED_TRACE(view.uri() + " kind " + std::to_string(c.kind));
    const sw::PermissionOutcome outcome = view.request_permission(c.kind);
    EXPECT_EQ(outcome.state, c.state);
    EXPECT_FALSE(outcome.asks_the_user());
  }
  // The workspace's notifications are for its own page only, not for a frame of another origin.
  const sw::View main = scripted_.view_showing("/client.html");
  EXPECT_EQ(
      main.request_permission(COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS, "https://evil.example/").state,
      COREWEBVIEW2_PERMISSION_STATE_DENY);
}

// ---- desktop notices ------------------------------------------------------------------------------

TEST_F(ShellWebView2, shows_the_workspaces_notifications_as_safe_notices_under_their_kind) {
  const sw::View view = workspace_in_background();
  ASSERT_TRUE(view);
  struct Case {
    const char* what;
    std::string tag;
    std::string title;
    std::string body;
    DesktopNotice expected;
  };
  const Case cases[] = {
      {"plain",
       "chat:1",
       "Mira in Night Raid",
       "3 new messages",
       {"chat", "Mira in Night Raid", "3 new messages"}},
      {"markup and control characters",
       "requests:7",
       "<b>Mira</b> & co",
       "line one\nline\ttwo\x07",
       {"requests", "\u2039b\u203AMira\u2039/b\u203A \uFF06 co", "line one\nline two "}},
      {"untrusted tag", "Not A Kind:2", "Title", "Body", {"workspace-notice", "Title", "Body"}},
      {"overlong",
       "chat:2",
       std::string(150, 'T'),
       std::string(300, 'b'),
       {"chat", std::string(kNoticeTitleLimit - 1, 'T') + "\u2026",
        std::string(kNoticeBodyLimit - 1, 'b') + "\u2026"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const sw::PageNotification notification = view.notify(c.title, c.body, c.tag);
    ASSERT_TRUE(notification);
    const sw::NotificationRecord record = notification.record();
    EXPECT_TRUE(record.handled) << "the runtime would show the page's own text as well";
    EXPECT_EQ(record.shown, 1);
    ASSERT_FALSE(notices_.shown.empty());
    EXPECT_EQ(notices_.shown.back(), c.expected);
    EXPECT_TRUE(notices_.icon);
  }
  EXPECT_EQ(notices_.shown.size(), std::size(cases));
}

TEST_F(ShellWebView2, replaces_a_notice_of_the_same_kind_and_takes_it_away_when_the_page_closes_it) {
  const sw::View view = workspace_in_background();
  ASSERT_TRUE(view);
  // The page shows its newer notification, then closes the older one: the notice is replaced,
  // and the icon never goes in between.
  const sw::PageNotification first = view.notify("Mira", "1 new message", "chat:1");
  const sw::PageNotification second = view.notify("Mira", "2 new messages", "chat:2");
  ASSERT_TRUE(first.close());
  sw::Runtime::pump_for(kNoticeCloseDelay * 3);
  EXPECT_TRUE(notices_.icon);
  EXPECT_EQ(notices_.removals, 0);
  ASSERT_EQ(notices_.shown.size(), 2U);
  EXPECT_EQ(notices_.shown.back().body, "2 new messages");

  // The other way round (the close reaches the shell first) the icon stays as well.
  ASSERT_TRUE(second.close());
  const sw::PageNotification third = view.notify("Mira", "3 new messages", "chat:3");
  sw::Runtime::pump_for(kNoticeCloseDelay * 3);
  EXPECT_TRUE(notices_.icon);
  EXPECT_EQ(notices_.removals, 0);

  // The page takes its last notification back: the notice goes, after the short wait.
  ASSERT_TRUE(third.close());
  EXPECT_TRUE(scripted_.wait_until([&] { return !notices_.icon; }, 2s));
  EXPECT_EQ(notices_.removals, 1);
  // Taking back a notification of another kind than the one shown leaves the shown one.
  const sw::PageNotification chat = view.notify("Mira", "1 new message", "chat:4");
  const sw::PageNotification request = view.notify("Join request", "Kai wants to join", "requests:1");
  ASSERT_TRUE(chat.close());
  sw::Runtime::pump_for(kNoticeCloseDelay * 3);
  EXPECT_TRUE(notices_.icon);
  EXPECT_EQ(notices_.shown.back().id, "requests");
}

TEST_F(ShellWebView2, a_click_brings_the_workspace_back_and_hands_the_click_to_the_notification_shown) {
  const sw::View view = workspace_in_background();
  ASSERT_TRUE(view);
  const HWND main = shell_->window(WindowLabel::kMain);
  const sw::PageNotification chat = view.notify("Mira", "2 new messages", "chat:1");
  const sw::PageNotification request = view.notify("Join request", "Kai wants to join", "requests:1");
  const std::size_t focus_moves = view.record().focus_moves.size();
  notices_.user(NoticeOutcome::kClicked);
  sw::Runtime::pump_for(20ms);
  EXPECT_EQ(IsIconic(main), FALSE);
  EXPECT_NE(IsWindowVisible(main), FALSE);
  const sw::ViewRecord record = view.record();
  ASSERT_GT(record.focus_moves.size(), focus_moves);
  EXPECT_EQ(record.focus_moves.back(), COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  EXPECT_EQ(request.record().clicked, 1);
  EXPECT_EQ(chat.record().clicked, 0);
  // The page closes its notifications once the user is back; nothing is left in the area.
  EXPECT_TRUE(request.close());
  EXPECT_TRUE(chat.close());
  sw::Runtime::pump_for(kNoticeCloseDelay * 3);
  EXPECT_FALSE(notices_.icon);
}

TEST_F(ShellWebView2, a_balloon_that_timed_out_closes_the_notification_and_brings_nothing_forward) {
  const sw::View view = workspace_in_background();
  ASSERT_TRUE(view);
  const sw::PageNotification chat = view.notify("Mira", "2 new messages", "chat:1");
  notices_.user(NoticeOutcome::kGone);
  sw::Runtime::pump_for(20ms);
  EXPECT_NE(IsIconic(shell_->window(WindowLabel::kMain)), FALSE);
  EXPECT_EQ(chat.record().closed_reported, 1);
  EXPECT_EQ(chat.record().clicked, 0);
  // The page's own close afterwards changes nothing in the area.
  const int removals = notices_.removals;
  EXPECT_TRUE(chat.close());
  sw::Runtime::pump_for(kNoticeCloseDelay * 3);
  EXPECT_EQ(notices_.removals, removals);
  EXPECT_FALSE(notices_.icon);
}

TEST_F(ShellWebView2, forgets_the_notifications_of_a_workspace_document_that_is_gone) {
  const sw::View view = workspace_in_background();
  ASSERT_TRUE(view);
  const sw::PageNotification stale = view.notify("Mira", "2 new messages", "chat:1");
  ASSERT_TRUE(notices_.icon);
  // The workspace loads anew (a reload after a crash of its page): the old page's notice goes
  // at once, and a click that was on its way opens nothing of the old page.
  ASSERT_TRUE(view.navigate(page_url("/client.html")).new_document);
  EXPECT_FALSE(notices_.icon);
  notices_.tell(NoticeOutcome::kClicked);
  EXPECT_EQ(stale.record().clicked, 0);
  EXPECT_FALSE(stale.close()) << "the page that had it is gone";
  // The new page's notifications are shown as before.
  ShowWindow(shell_->window(WindowLabel::kMain), SW_MINIMIZE);
  const sw::PageNotification fresh = view.notify("Mira", "1 new message", "chat:2");
  EXPECT_EQ(fresh.record().shown, 1);
  EXPECT_TRUE(notices_.icon);
}

TEST_F(ShellWebView2,
       shows_nothing_that_another_window_or_origin_raises_and_keeps_the_runtime_from_showing_it) {
  for (const WindowLabel label : {WindowLabel::kStartup, WindowLabel::kAbout, WindowLabel::kUpdate}) {
    const sw::View view = loaded(label);
    ASSERT_TRUE(view);
    SCOPED_TRACE(view.uri());
    const sw::NotificationRecord record = view.notify("Title", "Body", "chat:1").record();
    EXPECT_TRUE(record.handled);
    EXPECT_EQ(record.shown, 0);
  }
  const sw::View main = workspace_in_background();
  const sw::NotificationRecord foreign =
      main.notify("Title", "Body", "chat:1", std::string("https://evil.example")).record();
  EXPECT_TRUE(foreign.handled);
  EXPECT_EQ(foreign.shown, 0);
  EXPECT_TRUE(notices_.shown.empty());
  EXPECT_FALSE(notices_.icon);
}

TEST_F(ShellWebView2, takes_the_notice_away_when_the_workspace_closes_and_when_the_shell_ends) {
  const sw::View view = workspace_in_background();
  ASSERT_TRUE(view);
  (void)view.notify("Mira", "2 new messages", "chat:1");
  ASSERT_TRUE(shell_->close_window(WindowLabel::kMain).has_value());
  EXPECT_FALSE(notices_.icon);

  const sw::View again = workspace_in_background();
  ASSERT_TRUE(again);
  const sw::PageNotification chat = again.notify("Mira", "3 new messages", "chat:2");
  ASSERT_TRUE(notices_.icon);
  shell_.reset();
  EXPECT_FALSE(notices_.icon);
  EXPECT_FALSE(notices_.area_alive);
  EXPECT_EQ(chat.record().clicked, 0);
}

// ---- certificates of the local service stand-in -------------------------------------------------

class ShellWebView2WithStandIn : public ShellWebView2 {
protected:
  static void SetUpTestSuite() { g_with_stand_in = true; }
  static void TearDownTestSuite() { g_with_stand_in = false; }
};

TEST_F(ShellWebView2WithStandIn, allows_only_the_stand_ins_own_chain_on_its_own_origins) {
  const std::string server = fixture("lib/stand-in-chain/server.pem");
  const std::string ca = fixture("lib/stand-in-chain/ca.pem");
  // The same name, serial number and key identifier as the CA, but another key.
  const std::string look_alike = fixture("lib/stand-in-chain/look-alike-ca.pem");
  const std::string unrelated = fixture("api/unrelated-ca.pem");
  const std::string image = std::string(kStandInOrigin) + "/images/party/7.png";
  std::string damaged = ca;
  damaged[damaged.find('\n') + 10] ^= 0x01; // one Base64 character of the CA's body
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> chain;
    COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION action;
  };
  constexpr auto kAllow = COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_ALWAYS_ALLOW;
  constexpr auto kCancel = COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_CANCEL;
  const std::vector<Case> cases = {
      {"the stand-in's chain ending in the build's CA", image, {server, ca}, kAllow},
      {"the realtime service on the same origin",
       std::string(kStandInOrigin) + "/api/parties",
       {server, ca},
       kAllow},
      {"a look-alike of the CA at the chain's end", image, {server, look_alike}, kCancel},
      {"an unrelated CA at the chain's end", image, {server, unrelated}, kCancel},
      {"the CA inside the chain, not at its end", image, {server, ca, unrelated}, kCancel},
      {"no CA sent along", image, {server}, kCancel},
      {"a damaged CA", image, {server, damaged}, kCancel},
      {"an empty chain", image, {}, kCancel},
      {"another port of the same host", "https://127.0.0.1:47832/images/party/7.png", {server, ca}, kCancel},
      {"another host", "https://images.example.com/party/7.png", {server, ca}, kCancel},
      {"plain http to the same host and port",
       "http://127.0.0.1:47831/images/party/7.png",
       {server, ca},
       kCancel},
  };
  for (const WindowLabel label : {WindowLabel::kMain, WindowLabel::kStartup}) {
    const sw::View view = loaded(label);
    ASSERT_TRUE(view);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const sw::CertificateErrorOutcome outcome = view.certificate_error(c.url, c.chain);
      EXPECT_TRUE(outcome.heard);
      EXPECT_EQ(outcome.action, c.action);
    }
  }
}

TEST_F(ShellWebView2, leaves_certificate_errors_to_the_runtime_in_a_build_without_an_extra_ca) {
  const sw::View view = loaded(WindowLabel::kMain);
  ASSERT_TRUE(view);
  const sw::CertificateErrorOutcome outcome = view.certificate_error(
      std::string(kStandInOrigin) + "/images/party/7.png",
      {fixture("lib/stand-in-chain/server.pem"), fixture("lib/stand-in-chain/ca.pem")});
  EXPECT_FALSE(outcome.heard);
  EXPECT_EQ(outcome.action, COREWEBVIEW2_SERVER_CERTIFICATE_ERROR_ACTION_DEFAULT);
}

// ---- automation ----------------------------------------------------------------------------------

TEST(BrowserArguments, open_the_devtools_port_only_for_automation) {
  struct Case {
    bool no_gpu;
    bool automation;
    std::wstring expected;
  };
  for (const Case& c : std::vector<Case>{
           {false, false, L""},
           {true, false, L"--disable-gpu"},
           {false, true, L"--remote-debugging-port=9222"},
           {true, true, L"--disable-gpu --remote-debugging-port=9222"},
       }) {
    EXPECT_EQ(webview2::browser_arguments(c.no_gpu, c.automation), c.expected) << c.no_gpu << c.automation;
  }
}

class ShellWebView2OlderRuntime : public ShellWebView2 {
protected:
  static void SetUpTestSuite() { g_runtime_age = sw::RuntimeAge::kBeforeNotifications; }
  static void TearDownTestSuite() { g_runtime_age = sw::RuntimeAge::kCurrent; }
};

TEST_F(ShellWebView2OlderRuntime, leaves_the_workspaces_notifications_to_a_runtime_without_the_event) {
  const sw::View view = workspace_in_background();
  ASSERT_TRUE(view);
  EXPECT_EQ(view.request_permission(COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS).state,
            COREWEBVIEW2_PERMISSION_STATE_ALLOW);
  const sw::NotificationRecord record = view.notify("Mira", "2 new messages", "chat:1").record();
  EXPECT_FALSE(record.handled) << "the runtime shows it itself";
  EXPECT_TRUE(notices_.shown.empty());
}

// A stand-in for the taskbar's notification area. Under the null display driver of these tests
// Wine's explorer cannot make its own tray window ("no driver could be loaded"), so there is no
// "Shell_TrayWnd" and Shell_NotifyIconW fails; Wine's Shell_NotifyIconW hands each command to
// whichever window of that class exists, as WM_COPYDATA whose dwData is the command. This one
// records the commands and accepts them, so the real NoticeArea runs its whole course.
class StandInTray {
public:
  StandInTray() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"Shell_TrayWnd";
    RegisterClassExW(&window_class);
    hwnd_ = CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
    g_commands.clear();
  }
  StandInTray(const StandInTray&) = delete;
  StandInTray& operator=(const StandInTray&) = delete;
  ~StandInTray() { DestroyWindow(hwnd_); }
  [[nodiscard]] bool ready() const { return hwnd_ != nullptr; }
  static std::vector<DWORD> commands() { return g_commands; }

private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
      g_commands.push_back(
          static_cast<DWORD>(reinterpret_cast<const COPYDATASTRUCT*>(lparam)->dwData)); // NOLINT
      return TRUE;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  static inline std::vector<DWORD> g_commands;
  HWND hwnd_ = nullptr;
};

TEST(NoticeAreaWin32, adds_changes_and_removes_its_icon_and_hears_the_balloons_click) {
  const StandInTray tray;
  ASSERT_TRUE(tray.ready());
  std::vector<NoticeOutcome> outcomes;
  auto area = make_notice_area([&](NoticeOutcome outcome) { outcomes.push_back(outcome); });
  ASSERT_NE(area, nullptr);
  EXPECT_TRUE(area->show(DesktopNotice{"chat", "Mira in Night Raid", "2 new messages"}));
  EXPECT_TRUE(area->show(DesktopNotice{"chat", "Mira in Night Raid", "3 new messages"}));
  area->remove();
  area->remove(); // nothing left to remove
  EXPECT_EQ(StandInTray::commands(), (std::vector<DWORD>{NIM_ADD, NIM_SETVERSION, NIM_MODIFY, NIM_DELETE}));

  // A click on the balloon comes as the icon's callback message, in the version 4 form.
  EXPECT_TRUE(area->show(DesktopNotice{"requests", "Join request", "Kai wants to join"}));
  const HWND window = FindWindowW(L"QuenbrastileNoticeArea", nullptr);
  ASSERT_NE(window, nullptr);
  SendMessageW(window, WM_APP + 5, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
  EXPECT_EQ(outcomes, std::vector<NoticeOutcome>{NoticeOutcome::kClicked});
  EXPECT_EQ(StandInTray::commands().back(), static_cast<DWORD>(NIM_DELETE)) << "the icon goes with the click";
  // A balloon that times out is gone too; the area ending with an icon takes it away.
  EXPECT_TRUE(area->show(DesktopNotice{"chat", "Mira", "1 new message"}));
  SendMessageW(window, WM_APP + 5, 0, MAKELPARAM(NIN_BALLOONTIMEOUT, 1));
  EXPECT_EQ(outcomes, (std::vector<NoticeOutcome>{NoticeOutcome::kClicked, NoticeOutcome::kGone}));
  EXPECT_TRUE(area->show(DesktopNotice{"chat", "Mira", "2 new messages"}));
  const std::size_t before_end = StandInTray::commands().size();
  area.reset();
  ASSERT_EQ(StandInTray::commands().size(), before_end + 1);
  EXPECT_EQ(StandInTray::commands().back(), static_cast<DWORD>(NIM_DELETE));
}

TEST(NoticeAreaWin32, fits_text_into_the_balloons_fields_without_splitting_a_character) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t capacity;
    std::wstring expected;
  };
  const Case cases[] = {
      {"fits", "Mira", 64, L"Mira"},
      {"exactly full", std::string(63, 'a'), 64, std::wstring(63, L'a')},
      {"one too long", std::string(64, 'a'), 64, std::wstring(62, L'a') + L"\u2026"},
      // U+1F600 is two UTF-16 units: the pair is never cut in half.
      {"surrogate pair at the cut", std::string(61, 'a') + "\xF0\x9F\x98\x80" + "bb", 64,
       std::wstring(61, L'a') + L"\u2026"},
      {"no room", "abc", 1, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring fitted = balloon_text(c.text, c.capacity);
    EXPECT_EQ(fitted, c.expected);
    EXPECT_LT(fitted.size(), c.capacity);
  }
}

// Runs a program to its end and returns its exit status (-1 when it did not start or end).
int run_program(const std::filesystem::path& program, const std::wstring& arguments) {
  std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process) == FALSE) {
    return -1;
  }
  const DWORD waited = WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return waited == WAIT_OBJECT_0 ? static_cast<int>(status) : -1;
}

// ---- the whole program ----------------------------------------------------------------------------

// `run_with` on a thread of its own, which becomes the program's UI thread; the test thread plays
// the pages through the scripted runtime. These tests use the session's single-instance claim
// and the Wine user's application data folder, so they never run at the same time as each other.
class ProgramWebView2 : public ::testing::Test {
protected:
  void SetUp() override { objects_before_ = sw::Runtime::live_objects(); }

  void start(sw::Runtime& scripted, std::vector<std::string> arguments = {}) {
    program_ = std::thread([this, &scripted, arguments = std::move(arguments)]() mutable {
      arguments.insert(arguments.begin(), "quenbrastile");
      std::vector<char*> argv;
      for (std::string& argument : arguments) {
        argv.push_back(argument.data());
      }
      argv.push_back(nullptr);
      status_ = webview2::run_with(static_cast<int>(arguments.size()), argv.data(), scripted.entry());
      scripted.finish_ui_thread();
      ended_ = true;
    });
  }

  bool wait_for_end(std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (ended_ && program_.joinable()) {
      program_.join();
    }
    return ended_;
  }

  void TearDown() override {
    if (program_.joinable()) {
      program_.detach(); // a program that never ended has already failed the test
    }
  }

  int objects_before_ = 0;
  std::thread program_;
  std::atomic<bool> ended_{false};
  int status_ = -1;
};

TEST_F(ProgramWebView2, hands_over_from_startup_to_the_workspace_and_ends_with_its_last_window) {
  const auto data_dir = platform::app_data_dir();
  ASSERT_TRUE(data_dir.has_value());
  std::error_code ec;
  std::filesystem::remove(*data_dir / kWindowStateFile, ec);

  sw::Runtime scripted;
  start(scripted);
  sw::View startup;
  ASSERT_TRUE(scripted.wait_until(
      [&] {
        startup = scripted.view_showing("/index.html");
        return static_cast<bool>(startup);
      },
      30s));
  // The startup page asks to go on; with no service to reach, the update check cannot offer
  // anything and the workspace opens. The startup window closes on the way, so its page gets no
  // answer.
  ASSERT_TRUE(startup.send(invoke(1, "retry_connection")));
  sw::View workspace;
  ASSERT_TRUE(scripted.wait_until(
      [&] {
        workspace = scripted.view_showing("/client.html");
        return static_cast<bool>(workspace) && startup.record().closed;
      },
      30s));
  const sw::ViewRecord main = workspace.record();
  EXPECT_TRUE(startup.record().in_private);
  EXPECT_FALSE(main.in_private);
  const sw::EnvironmentRecord environment = scripted.environment();
  EXPECT_EQ(environment.environments_created, 1);
  EXPECT_EQ(std::filesystem::path(sw::detail::wide(environment.user_data_folder)),
            *data_dir / "webview-client");
  EXPECT_FALSE(environment.language.empty());
  // No DevTools port without --automation.
  EXPECT_EQ(environment.additional_browser_arguments.find("--remote-debugging-port"), std::string::npos)
      << environment.additional_browser_arguments;

  // A second start hands over to this instance, which brings the workspace forward.
  const std::size_t focused = main.focus_moves.size();
  EXPECT_EQ(run_program(std::filesystem::path(QB_BINARY_DIR) / "tests" / "qb_platform_helper.exe",
                        L"claim com.quenbrastile.desktop"),
            0);
  EXPECT_TRUE(scripted.wait_until([&] { return workspace.record().focus_moves.size() > focused; }, 10s));

  // The user closes the workspace, the last window: the loop ends and the geometry is kept.
  ASSERT_NE(PostMessageW(main.parent, WM_CLOSE, 0, 0), FALSE);
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(status_, 0);
  EXPECT_TRUE(std::filesystem::exists(*data_dir / kWindowStateFile));
  EXPECT_EQ(sw::Runtime::live_objects(), objects_before_) << sw::Runtime::live_object_kinds();
}

// This build accepts --automation (a development build): the runtime opens its DevTools port on
// loopback for a WebDriver to attach to.
TEST_F(ProgramWebView2, opens_the_devtools_port_for_a_webdriver_with_automation) {
  sw::Runtime scripted;
  start(scripted, {"--automation"});
  sw::View startup;
  ASSERT_TRUE(scripted.wait_until(
      [&] {
        startup = scripted.view_showing("/index.html");
        return static_cast<bool>(startup);
      },
      30s));
  EXPECT_EQ(scripted.environment().additional_browser_arguments, "--remote-debugging-port=9222");
  // The user closes the startup window, the only one: the program ends.
  ASSERT_NE(PostMessageW(startup.record().parent, WM_CLOSE, 0, 0), FALSE);
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(sw::Runtime::live_objects(), objects_before_) << sw::Runtime::live_object_kinds();
}

TEST_F(ProgramWebView2, tells_the_user_that_the_runtime_is_missing_and_ends_with_status_101) {
  sw::Runtime scripted(sw::Availability::kNoRuntime);
  start(scripted);
  // The message is a dialog (a GUI program's error stream is read by nobody); the test reads
  // it and answers it as the user would.
  std::wstring text;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (text.empty() && !ended_ && std::chrono::steady_clock::now() < deadline) {
    if (const HWND box = FindWindowW(L"#32770", L"Quenbrastile"); box != nullptr) {
      wchar_t buffer[1024] = {};
      GetDlgItemTextW(box, 0xFFFF, buffer, 1024); // the message box's text control
      text = buffer;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(status_, 101);
  EXPECT_NE(text.find(L"Microsoft Edge WebView2 Runtime"), std::wstring::npos) << sw::detail::narrow(text);
  EXPECT_EQ(scripted.environment().environments_created, 0);
}

TEST_F(ProgramWebView2, ends_with_status_101_when_the_web_data_folder_cannot_be_made) {
  const auto data_dir = platform::app_data_dir();
  ASSERT_TRUE(data_dir.has_value());
  const auto web_data = *data_dir / "webview-client";
  const auto kept = *data_dir / "webview-client.kept-by-test";
  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  std::filesystem::remove_all(kept, ec);
  std::filesystem::rename(web_data, kept, ec); // whatever an earlier start left, put back below
  {
    // A file where the folder belongs: no window could keep its web data, so none opens.
    std::ofstream(web_data) << "in the way";
  }
  sw::Runtime scripted;
  start(scripted);
  const bool ended = wait_for_end();
  std::filesystem::remove(web_data, ec);
  if (std::filesystem::exists(kept)) {
    std::filesystem::rename(kept, web_data, ec);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(status_, 101);
  EXPECT_EQ(scripted.environment().environments_created, 0);
  EXPECT_TRUE(scripted.views().empty());
}

// The real program with the real WebView2Loader.dll beside it: Wine has no WebView2 runtime.
TEST(ProgramWithLoader, ends_with_status_101_when_the_loader_finds_no_runtime) {
  const std::filesystem::path program = std::filesystem::path(QB_BINARY_DIR) / "quenbrastile.exe";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  ASSERT_TRUE(std::filesystem::exists(program.parent_path() / "WebView2Loader.dll"));
  SetEnvironmentVariableW(L"QB_NO_DIALOGS", L"1");
  const int status = run_program(program, L"");
  SetEnvironmentVariableW(L"QB_NO_DIALOGS", nullptr);
  EXPECT_EQ(status, 101);
}

} // namespace
} // namespace qb
