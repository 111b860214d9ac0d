#include "lib/app_commands.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <qb/settings.h>
#include <unistd.h>

#include "api/relay.h"
#include "lib/page_url.h"
#include "support/runtime.h"
#include "test_protection.h"

namespace qb::commands {
namespace {

class FakeBrowser final : public platform::BrowserOpener {
public:
  Result<void> open(std::string_view url) override {
    opened.emplace_back(url);
    if (broken) {
      return fail("no browser");
    }
    return {};
  }
  std::vector<std::string> opened;
  bool broken = false;
};

class FakeWindows final : public WindowOps {
public:
  bool window_exists(WindowLabel) override { return false; }
  void focus_window(WindowLabel) override {}
  Result<void> open_main_window() override { return record("main"); }
  Result<void> open_about_window() override { return record("about"); }
  Result<void> open_update_window() override { return record("update"); }
  Result<void> open_update_window_over_main() override { return record("update-over-main"); }
  void return_to_workspace() override {}
  Result<void> close_window(WindowLabel) override { return {}; }
  Result<void> destroy_window(WindowLabel) override { return {}; }
  void open_in_browser_if_allowed(std::string_view) override {}

  Result<void> record(std::string what) {
    opened.push_back(std::move(what));
    if (broken) {
      return fail("no window");
    }
    return {};
  }
  std::vector<std::string> opened;
  bool broken = false;
};

const Caller kWorkspace{"main", test::page_url("client.html")};
const Caller kStartup{"startup", test::page_url("index.html")};

TEST(GetAppInfo, answers_the_record_in_its_published_order) {
  const auto result = get_app_info(Caller{"about", test::page_url("about.html")});
  ASSERT_TRUE(result.has_value());
  std::string origin(settings::kServiceOrigin);
  EXPECT_EQ(result->text(), nlohmann::ordered_json({{"name", "Quenbrastile"},
                                                    {"version", "0.2.0-beta.2"},
                                                    {"channel", "Public Beta"},
                                                    {"websiteUrl", origin},
                                                    {"privacyUrl", origin + "/privacy"}})
                                .dump());
  EXPECT_NE(nlohmann::json::parse(result->text()).at("websiteUrl").get<std::string>().back(), '/');
}

TEST(GetAppInfo, is_refused_to_the_workspace) {
  const auto result = get_app_info(kWorkspace);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), kTrustedLocalWindowOnly);
}

TEST(OpenWebsite, opens_the_home_page_and_reports_a_missing_browser) {
  FakeBrowser browser;
  EXPECT_TRUE(open_website(kStartup, browser).has_value());
  browser.broken = true;
  const auto failed = open_website(kStartup, browser);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), kWebsiteFailed);
  EXPECT_EQ(browser.opened, (std::vector<std::string>{website_url("/"), website_url("/")}));
  EXPECT_EQ(browser.opened[0], std::string(settings::kServiceOrigin) + "/");

  const auto refused = open_website(kWorkspace, browser);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kStartupWindowOnly);
  EXPECT_EQ(browser.opened.size(), 2U);
}

TEST(DesktopAction, maps_each_action_to_its_one_effect) {
  const std::string origin(settings::kServiceOrigin);
  struct Case {
    DesktopAction action;
    std::vector<std::string> windows;
    std::vector<std::string> pages;
  };
  const Case cases[] = {
      {DesktopAction::kAbout, {"about"}, {}},           {DesktopAction::kUpdates, {"update"}, {}},
      {DesktopAction::kWebsite, {}, {origin + "/"}},    {DesktopAction::kPrivacy, {}, {origin + "/privacy"}},
      {DesktopAction::kTerms, {}, {origin + "/terms"}}, {DesktopAction::kHelp, {}, {origin + "/about"}},
  };
  for (const auto& c : cases) {
    FakeWindows windows;
    FakeBrowser browser;
    const auto result = desktop_action(kWorkspace, c.action, windows, browser);
    ASSERT_TRUE(result.has_value()) << desktop_action_text(c.action);
    EXPECT_EQ(result->text(), "null");
    EXPECT_EQ(windows.opened, c.windows) << desktop_action_text(c.action);
    EXPECT_EQ(browser.opened, c.pages) << desktop_action_text(c.action);
  }
}

TEST(DesktopAction, turns_each_failure_into_its_sentence) {
  struct Case {
    DesktopAction action;
    std::string_view sentence;
  };
  const Case cases[] = {
      {DesktopAction::kAbout, kAboutFailed},
      {DesktopAction::kUpdates, kUpdateWindowFailed},
      {DesktopAction::kTerms, kBrowserFailed},
  };
  for (const auto& c : cases) {
    FakeWindows windows;
    FakeBrowser browser;
    windows.broken = true;
    browser.broken = true;
    const auto result = desktop_action(kWorkspace, c.action, windows, browser);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.sentence);
  }
}

TEST(DesktopAction, does_nothing_for_a_workspace_url_with_a_query) {
  FakeWindows windows;
  FakeBrowser browser;
  const auto result = desktop_action(Caller{"main", test::page_url("client.html?x=1")}, DesktopAction::kAbout,
                                     windows, browser);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), kWorkspaceOnly);
  EXPECT_TRUE(windows.opened.empty());
}

TEST(AboutWindowLinks, open_only_the_home_and_privacy_pages) {
  const std::string origin(settings::kServiceOrigin);
  EXPECT_TRUE(may_open_from_about_window(origin + "/"));
  EXPECT_TRUE(may_open_from_about_window(origin + "/privacy"));
  EXPECT_FALSE(may_open_from_about_window(origin));
  EXPECT_FALSE(may_open_from_about_window(origin + "/terms"));
  EXPECT_FALSE(may_open_from_about_window(origin + "/privacy/"));
  EXPECT_FALSE(may_open_from_about_window(origin + "/privacy?x"));
  EXPECT_FALSE(may_open_from_about_window(origin + "/privacy#top"));
}

// A loopback origin on a port that nobody listens on: a request that gets past the caller
// check and the relay's validation ends with the relay's "could not reach" sentence, which
// tells it apart from a refusal.
std::string unreachable_origin() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "https://127.0.0.1:" + std::to_string(port);
}

class ServiceCommands : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-service-commands-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    api::ApiStateConfig config;
    config.origin_setting = unreachable_origin();
    config.app_data_dir = root_ / "app";
    config.protection = qb::testing::test_protection(root_ / "keys");
    auto state = api::build_api_state(config);
    ASSERT_TRUE(state) << state.error().text();
    state_ = std::move(*state);
    environment_.downloads_dir = [this]() -> Result<std::filesystem::path> { return root_; };
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  template <typename T> T wait(std::future<T> future) {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  Runtime runtime_;
  std::filesystem::path root_;
  std::unique_ptr<api::ApiState> state_;
  exports::ExportEnvironment environment_;
};

TEST_F(ServiceCommands, desktop_request_serves_only_the_workspace_and_validates_before_sending) {
  struct Case {
    Caller caller;
    std::string path;
    std::string_view sentence;
  };
  const Case cases[] = {
      {kWorkspace, "/api/health", api::kServiceUnreachable},
      {kWorkspace, "/api/not-listed", api::kRequestNotAllowed},
      {kStartup, "/api/health", kWorkspaceOnly},
      {Caller{"about", test::page_url("about.html")}, "/api/health", kWorkspaceOnly},
      {Caller{"main", test::page_url("client.html#x")}, "/api/health", kWorkspaceOnly},
      {Caller{"main", std::nullopt}, "/api/health", kWorkspaceOnly},
  };
  for (const auto& c : cases) {
    const auto result = wait(runtime_.spawn_future(
        desktop_request(c.caller, DesktopRequest{DesktopMethod::kGet, c.path, std::nullopt}, *state_)));
    ASSERT_FALSE(result.has_value()) << c.caller.label << " " << c.path;
    EXPECT_EQ(result.error().text(), c.sentence) << c.caller.label << " " << c.path;
  }
  // Account endpoints go through the account flows: a sign-out without the service still ends
  // the session and answers its summary.
  const auto signed_out = wait(runtime_.spawn_future(desktop_request(
      kWorkspace, DesktopRequest{DesktopMethod::kPost, "/api/desktop/v2/auth/sign-out", std::nullopt},
      *state_)));
  ASSERT_TRUE(signed_out.has_value()) << signed_out.error().text();
  EXPECT_EQ(signed_out->text(),
            R"({"status":200,"body":{"success":true,"remoteRevocationConfirmed":false}})");
}

TEST_F(ServiceCommands, export_account_data_serves_only_the_workspace) {
  const auto from = [&](const Caller& caller) {
    return wait(runtime_.spawn_future(export_account_data(caller, *state_, environment_)));
  };
  for (const auto& caller : {kStartup, Caller{"about", test::page_url("about.html")},
                             Caller{"main", test::page_url("client.html?tab=account")}}) {
    const auto result = from(caller);
    ASSERT_FALSE(result.has_value()) << caller.label;
    EXPECT_EQ(result.error().text(), kExportWorkspaceOnly) << caller.label;
  }
  const auto result = from(kWorkspace);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), api::kServiceUnreachable);
}

} // namespace
} // namespace qb::commands
