#include "lib/caller_checks.h"

#include <gtest/gtest.h>

namespace qb::commands {
namespace {

TEST(TrustedPageUrl, accepts_only_the_exact_local_page) {
  struct Case {
    std::string_view url;
    bool trusted;
  };
  const Case cases[] = {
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_page_url(c.url, "/client.html"), c.trusted) << c.url;
  }
}

TEST(WorkspacePageUrl, accepts_the_bare_page_and_each_view_of_it_only) {
  struct Case {
    std::string_view url;
    bool workspace;
  };
  const Case cases[] = {
      {"quenbrastile://localhost/client.html", true},
      {"quenbrastile://localhost/client.html#overview", true},
      {"quenbrastile://localhost/client.html#settings", true},
      {"quenbrastile://localhost/client.html#queue", true},
      {"quenbrastile://localhost/client.html#", false},
      {"quenbrastile://localhost/client.html#x", false},
      {"quenbrastile://localhost/client.html#Overview", false},
      {"quenbrastile://localhost/client.html#overview#", false},
      {"quenbrastile://localhost/client.html#overview?x", false},
      {"quenbrastile://localhost/client.html?x#overview", false},
      {"quenbrastile://localhost/about.html#overview", false},
      {"quenbrastile://evil#@localhost/client.html#overview", false},
      {"https://localhost/client.html#overview", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_workspace_page_url(c.url), c.workspace) << c.url;
    EXPECT_EQ(passes_workspace_test(Caller{"main", std::string(c.url)}), c.workspace) << c.url;
  }
}

TEST(CallerCheck, gives_each_command_its_own_sentence) {
  const Caller startup{"startup", "quenbrastile://localhost/index.html"};
  const Caller workspace{"main", "quenbrastile://localhost/client.html"};
  const Caller workspace_with_query{"main", "quenbrastile://localhost/client.html?x"};
  const Caller workspace_unknown_url{"main", std::nullopt};
  const Caller about{"about", "quenbrastile://localhost/about.html"};
  const Caller update{"update", "quenbrastile://localhost/update.html"};
  const Caller impostor{"Main", "quenbrastile://localhost/client.html"};
  // A window labelled "about" showing the workspace page is still not the workspace.
  const Caller about_with_client{"about", "quenbrastile://localhost/client.html"};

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
