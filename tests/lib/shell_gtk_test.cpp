#include "lib/shell_gtk.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/app_commands.h"

namespace qb {
namespace {

using commands::WindowLabel;

class RecordingBrowser final : public platform::BrowserOpener {
public:
  Result<void> open(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

// Spins the GTK loop until `done` holds or the time is up.
template <typename Predicate>
bool spin_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs an async function body in the page's own script world and returns its JSON result.
std::optional<std::string> run_in_page(WebKitWebView* view, const char* body) {
  struct Outcome {
    bool done = false;
    std::optional<std::string> json;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          char* text = jsc_value_to_json(value, 0);
          out->json = text != nullptr ? text : "undefined";
          g_free(text);
          g_object_unref(value);
        }
        g_clear_error(&error);
        out->done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; })) {
    return std::nullopt;
  }
  return outcome.json;
}

class ShellGtk : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
      return;
    }
    // One registered application for the whole suite: its D-Bus object path can be exported
    // only once per process.
    app_ = gtk_application_new("com.quenbrastile.desktop.test", G_APPLICATION_NON_UNIQUE);
    display_ok_ = g_application_register(G_APPLICATION(app_), nullptr, nullptr) == TRUE;
  }

  void SetUp() override {
    if (!display_ok_) {
      GTEST_SKIP() << "no display (run under xvfb-run)";
    }
    data_dir_ = std::filesystem::temp_directory_path() / ("qb-shell-test-" + std::to_string(::getpid()));
    shell_ = std::make_unique<Shell>(app_, updater_, runtime_, browser_,
                                     ShellOptions{data_dir_, false, [this] { ++close_requests_; }});
    ASSERT_TRUE(shell_->build().has_value());
    // get_app_info answers for real; every other command answers null the way it runs.
    CommandHandlers handlers;
    for (const auto& decl : commands::command_table()) {
      auto& row = handlers.at(static_cast<std::size_t>(decl.id));
      if (decl.execution == commands::Execution::kAsync) {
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

  void TearDown() override {
    runtime_.stop();
    shell_.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }

  WebKitWebView* loaded(WindowLabel label) {
    WebKitWebView* view = shell_->web_view(label);
    EXPECT_NE(view, nullptr);
    if (view == nullptr) {
      return nullptr;
    }
    EXPECT_TRUE(spin_until([view] { return webkit_web_view_is_loading(view) == FALSE; }));
    return view;
  }

  static inline bool display_ok_ = false;
  static inline GtkApplication* app_ = nullptr;
  std::filesystem::path data_dir_;
  Runtime runtime_;
  updates::UpdaterState updater_;
  RecordingBrowser browser_;
  int close_requests_ = 0;
  std::unique_ptr<Shell> shell_;
};

TEST_F(ShellGtk, runs_web_processes_in_the_sandbox) {
  EXPECT_TRUE(shell_->sandbox_enabled());
}

TEST_F(ShellGtk, serves_the_about_page_and_answers_its_commands_through_the_relay) {
  ASSERT_TRUE(shell_->open_about_window().has_value());
  WebKitWebView* view = loaded(WindowLabel::kAbout);
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(webkit_web_view_get_uri(view), "quenbrastile://localhost/about.html");
  EXPECT_STREQ(gtk_window_get_title(shell_->window(WindowLabel::kAbout)), "About Quenbrastile");

  // The handler lives in the isolated world only.
  EXPECT_EQ(run_in_page(view, "return typeof (window.webkit && window.webkit.messageHandlers "
                              "&& window.webkit.messageHandlers.quenbrastile);"),
            "\"undefined\"");
  EXPECT_EQ(run_in_page(view, "return !window.dispatchEvent(new CustomEvent('quenbrastile:probe', "
                              "{cancelable: true}));"),
            "true");

  const char* invoke = R"JS(
    return await new Promise((resolve) => {
      window.addEventListener("quenbrastile:reply", (e) => resolve(JSON.parse(e.detail)), {once: true});
      window.dispatchEvent(new CustomEvent("quenbrastile:invoke",
        {detail: JSON.stringify({id: 7, cmd: command, args: {}})}));
    });)JS";
  auto call = [&](const char* command) {
    const std::string body = std::string("const command = '") + command + "';" + invoke;
    return run_in_page(view, body.c_str());
  };
  const auto info = call("get_app_info");
  ASSERT_TRUE(info.has_value());
  const auto reply = nlohmann::json::parse(*info);
  EXPECT_EQ(reply["id"], 7);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["value"]["name"], "Quenbrastile");

  const auto refused = nlohmann::json::parse(call("open_website").value_or("null"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], commands::kNotGranted);
}

TEST_F(ShellGtk, sends_update_status_to_the_about_and_update_windows_only) {
  ASSERT_TRUE(shell_->open_about_window().has_value());
  ASSERT_TRUE(shell_->open_update_window().has_value());
  ASSERT_TRUE(shell_->open_startup_window().has_value());
  const char* listen = R"JS(
    window.__seen = [];
    window.addEventListener("quenbrastile:event", (e) => window.__seen.push(JSON.parse(e.detail)));
    return 1;)JS";
  std::vector<WebKitWebView*> views;
  for (auto label : {WindowLabel::kAbout, WindowLabel::kUpdate, WindowLabel::kStartup}) {
    WebKitWebView* view = loaded(label);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(run_in_page(view, listen).has_value());
    views.push_back(view);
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
  const std::string expected =
      nlohmann::json{{"event", "update-status"},
                     {"payload", nlohmann::json::parse(updates::to_json(record).dump())}}
          .dump();
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(spin_until([&] { return run_in_page(views[i], "return window.__seen.length;") == "1"; }));
    EXPECT_EQ(
        nlohmann::json::parse(run_in_page(views[i], "return window.__seen[0];").value_or("null")).dump(),
        expected);
  }
  spin_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(run_in_page(views[2], "return window.__seen.length;"), "0");
}

TEST_F(ShellGtk, keeps_each_window_on_its_own_page) {
  ASSERT_TRUE(shell_->open_about_window().has_value());
  WebKitWebView* view = loaded(WindowLabel::kAbout);
  ASSERT_NE(view, nullptr);
  run_in_page(view, "location.href = 'quenbrastile://localhost/client.html'; return 1;");
  spin_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "quenbrastile://localhost/about.html");
  // The privacy page goes to the browser; any other link does nothing.
  run_in_page(view, "location.href = 'https://quenbrastile.com/terms'; return 1;");
  run_in_page(
      view, (std::string("location.href = '") + commands::website_url("/privacy") + "'; return 1;").c_str());
  spin_until([this] { return !browser_.opened.empty(); }, std::chrono::milliseconds(2000));
  EXPECT_EQ(browser_.opened, (std::vector<std::string>{commands::website_url("/privacy")}));
  EXPECT_STREQ(webkit_web_view_get_uri(view), "quenbrastile://localhost/about.html");
}

TEST_F(ShellGtk, brings_an_existing_window_forward_instead_of_opening_another) {
  ASSERT_TRUE(shell_->open_about_window().has_value());
  GtkWindow* first = shell_->window(WindowLabel::kAbout);
  ASSERT_TRUE(shell_->open_about_window().has_value());
  EXPECT_EQ(shell_->window(WindowLabel::kAbout), first);
}

TEST_F(ShellGtk, hands_the_update_windows_close_request_to_its_owner_and_keeps_the_window) {
  ASSERT_TRUE(shell_->open_update_window().has_value());
  // The owner (the updater's "Later") decides; this one neither refuses nor closes.
  EXPECT_FALSE(shell_->close_window(WindowLabel::kUpdate).has_value());
  EXPECT_EQ(close_requests_, 1);
  EXPECT_TRUE(shell_->window_exists(WindowLabel::kUpdate));
}

TEST_F(ShellGtk, refuses_to_build_without_a_close_request_for_the_update_window) {
  Shell bare(app_, updater_, runtime_, browser_, ShellOptions{data_dir_, false, {}});
  EXPECT_FALSE(bare.build().has_value());
}

} // namespace
} // namespace qb
