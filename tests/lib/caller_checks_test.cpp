#include "lib/caller_checks.h"

#include <gtest/gtest.h>

#include "lib/page_url.h"

namespace qb::commands {
namespace {

TEST(TrustedPageUrl, accepts_only_the_exact_local_page) {
  struct Case {
    std::string_view url;
    bool trusted;
  };
  const Case cases[] = {
#if defined(_WIN32)
    {"http://quenbrastile.localhost/client.html", true},
    {"http://quenbrastile.localhost/client.html?", false},
    {"http://quenbrastile.localhost/client.html?a=1", false},
    {"http://quenbrastile.localhost/client.html#", false},
    {"http://quenbrastile.localhost/client.html#x", false},
    {"http://quenbrastile.localhost:80/client.html", true}, // http's own port is no port
    {"http://quenbrastile.localhost:8080/client.html", false},
    {"http://user@quenbrastile.localhost/client.html", false},
    {"http://:pw@quenbrastile.localhost/client.html", false},
    {"http://QUENBRASTILE.LOCALHOST/client.html", true}, // http hosts are case-insensitive
    {"http://quenbrastile.localhost./client.html", false},
    {"http://quenbrastile.local/client.html", false},
    {"http://evil.quenbrastile.localhost/client.html", false},
    {"http://localhost/client.html", false},
    {"http://127.0.0.1/client.html", false},
    {"http://quenbrastile.localhost/Client.html", false},
    {"http://quenbrastile.localhost/client%2Ehtml", false},
    {"http://quenbrastile.localhost//client.html", false},
    {"http://quenbrastile.localhost/x/../client.html", true}, // the parser resolves the dot segment
    {"http://quenbrastile.localhost/index.html", false},
    {"HTTP://quenbrastile.localhost/client.html", true}, // schemes are case-insensitive
    {"https://quenbrastile.localhost/client.html", false},
    {"quenbrastile://localhost/client.html", false},
    {"http://ipc.localhost/client.html", false},
    {"file:///client.html", false},
    {"", false},
    {"not a url", false},
#else
    {"quenbrastile://localhost/client.html", true},
    {"quenbrastile://localhost/client.html?", false},
    {"quenbrastile://localhost/client.html?a=1", false},
    {"quenbrastile://localhost/client.html#", false},
    {"quenbrastile://localhost/client.html#x", false},
    {"quenbrastile://localhost:80/client.html", false},
    {"quenbrastile://localhost:1/client.html", false},
    {"quenbrastile://user@localhost/client.html", false},
    {"quenbrastile://:pw@localhost/client.html", false},
    {"quenbrastile://LOCALHOST/client.html", false},
    {"quenbrastile://localhost./client.html", false},
    {"quenbrastile://127.0.0.1/client.html", false},
    {"quenbrastile://localhost/Client.html", false},
    {"quenbrastile://localhost/client%2Ehtml", false},
    {"quenbrastile://localhost//client.html", false},
    {"quenbrastile://localhost/x/../client.html", true}, // the parser resolves the dot segment
    {"quenbrastile://localhost/index.html", false},
    {"quenbrastile:client.html", false},
    {"quenbrastile:/client.html", false},
    {"QUENBRASTILE://localhost/client.html", true}, // schemes are case-insensitive
    {"http://localhost/client.html", false},
    {"https://localhost/client.html", false},
    {"http://ipc.localhost/client.html", false},
    {"file:///client.html", false},
    {"", false},
    {"not a url", false},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_page_url(c.url, "/client.html"), c.trusted) << c.url;
  }
}

TEST(WorkspacePageUrl, accepts_the_bare_page_and_each_view_of_it_only) {
  struct Case {
    std::string url;
    bool workspace;
  };
  const Case cases[] = {
      {test::page_url("client.html"), true},
      {test::page_url("client.html#overview"), true},
      {test::page_url("client.html#settings"), true},
      {test::page_url("client.html#queue"), true},
      {test::page_url("client.html#"), false},
      {test::page_url("client.html#x"), false},
      {test::page_url("client.html#Overview"), false},
      {test::page_url("client.html#overview#"), false},
      {test::page_url("client.html#overview?x"), false},
      {test::page_url("client.html?x#overview"), false},
      {test::page_url("about.html#overview"), false},
      {"quenbrastile://evil#@localhost/client.html#overview", false},
      {"https://localhost/client.html#overview", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_workspace_page_url(c.url), c.workspace) << c.url;
    EXPECT_EQ(passes_workspace_test(Caller{"main", std::string(c.url)}), c.workspace) << c.url;
  }
}

TEST(CallerCheck, gives_each_command_its_own_sentence) {
  const Caller startup{"startup", test::page_url("index.html")};
  const Caller workspace{"main", test::page_url("client.html")};
  const Caller workspace_with_query{"main", test::page_url("client.html?x")};
  const Caller workspace_unknown_url{"main", std::nullopt};
  const Caller about{"about", test::page_url("about.html")};
  const Caller update{"update", test::page_url("update.html")};
  const Caller impostor{"Main", test::page_url("client.html")};
  // A window labelled "about" showing the workspace page is still not the workspace.
  const Caller about_with_client{"about", test::page_url("client.html")};

  struct Case {
    CommandId id;
    const Caller* caller;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {CommandId::kGetAppInfo, &about, std::nullopt},
      {CommandId::kGetAppInfo, &update, std::nullopt},
      {CommandId::kGetAppInfo, &workspace, kTrustedLocalWindowOnly},
      {CommandId::kGetUpdateStatus, &startup, kTrustedLocalWindowOnly},
      {CommandId::kCheckForUpdates, &update, std::nullopt},
      {CommandId::kCheckForUpdates, &workspace, kTrustedLocalWindowOnly},
      {CommandId::kInstallPendingUpdate, &update, std::nullopt},
      {CommandId::kInstallPendingUpdate, &about, kUpdateWindowOnly},
      {CommandId::kDismissUpdate, &about, kUpdateWindowOnly},
      {CommandId::kOpenWebsite, &startup, std::nullopt},
      {CommandId::kOpenWebsite, &workspace, kStartupWindowOnly},
      {CommandId::kRetryConnection, &startup, std::nullopt},
      {CommandId::kRetryConnection, &about, kStartupWindowOnly},
      {CommandId::kDesktopAction, &workspace, std::nullopt},
      {CommandId::kDesktopAction, &workspace_with_query, kWorkspaceOnly},
      {CommandId::kDesktopAction, &workspace_unknown_url, kWorkspaceOnly},
      {CommandId::kDesktopAction, &impostor, kWorkspaceOnly},
      {CommandId::kDesktopAction, &about_with_client, kWorkspaceOnly},
      {CommandId::kDesktopRequest, &workspace, std::nullopt},
      {CommandId::kDesktopRequest, &startup, kWorkspaceOnly},
      {CommandId::kExportAccountData, &workspace, std::nullopt},
      {CommandId::kExportAccountData, &workspace_with_query, kExportWorkspaceOnly},
  };
  for (const auto& c : cases) {
    const auto result = check_caller(c.id, *c.caller);
    const auto name = declaration_of(c.id).name;
    if (c.refusal) {
      ASSERT_FALSE(result.has_value()) << name << " from " << c.caller->label;
      EXPECT_EQ(result.error().text(), *c.refusal) << name;
    } else {
      EXPECT_TRUE(result.has_value()) << name << " from " << c.caller->label;
    }
  }
}

} // namespace
} // namespace qb::commands
