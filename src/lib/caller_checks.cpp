#include "lib/caller_checks.h"

#include "platform/page_origin.h"
#include "support/url.h"

namespace qb::commands {

bool is_trusted_page_url(std::string_view url, std::string_view page_path) {
  const auto parsed = Url::parse(url);
  if (!parsed) {
    return false;
  }
  return parsed->scheme() == platform::kPageScheme && parsed->hostname() == platform::kPageHost &&
         !parsed->port_number().has_value() && parsed->username().empty() && parsed->password().empty() &&
         !parsed->has_opaque_path() && parsed->pathname() == page_path && !parsed->query().has_value() &&
         !parsed->fragment().has_value();
}

bool passes_workspace_test(const Caller& caller) {
  return caller.label == label_text(WindowLabel::kMain) && caller.url.has_value() &&
         is_trusted_page_url(*caller.url, kWorkspacePage);
}

Result<void, UserSentence> check_caller(CommandId id, const Caller& caller) {
  const auto is = [&caller](WindowLabel label) { return caller.label == label_text(label); };
  switch (id) {
  case CommandId::kGetAppInfo:
  case CommandId::kGetUpdateStatus:
  case CommandId::kCheckForUpdates:
    if (is(WindowLabel::kAbout) || is(WindowLabel::kUpdate)) {
      return {};
    }
    return refuse(std::string(kTrustedLocalWindowOnly));
  case CommandId::kInstallPendingUpdate:
  case CommandId::kDismissUpdate:
    if (is(WindowLabel::kUpdate)) {
      return {};
    }
    return refuse(std::string(kUpdateWindowOnly));
  case CommandId::kOpenWebsite:
  case CommandId::kRetryConnection:
    if (is(WindowLabel::kStartup)) {
      return {};
    }
    return refuse(std::string(kStartupWindowOnly));
  case CommandId::kDesktopAction:
  case CommandId::kDesktopRequest:
    if (passes_workspace_test(caller)) {
      return {};
    }
    return refuse(std::string(kWorkspaceOnly));
  case CommandId::kExportAccountData:
    if (passes_workspace_test(caller)) {
      return {};
    }
    return refuse(std::string(kExportWorkspaceOnly));
  }
  return refuse(std::string(kTrustedLocalWindowOnly));
}

} // namespace qb::commands
