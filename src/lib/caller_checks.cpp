/*
 * Decides whether a calling window may run a command, from its label and, for the workspace
 * commands, its URL too. The command id selects the rule, and a refusal carries the sentence that
 * fits it. The workspace rule splits the route off the URL and checks the remainder as a plain
 * page address. No state is kept between calls.
 */
#include "lib/caller_checks.h"

#include <algorithm>

#include "platform/page_origin.h"
#include "support/url.h"

namespace qb::commands {

bool is_trusted_page_url(std::string_view url, std::string_view page_path) {
  const auto parsed = Url::parse(url);
  if (!parsed) {
    return false;
  }
  // A query or fragment fails even on the right path, so callers must cut a route off first.
  return parsed->scheme() == platform::kPageScheme && parsed->hostname() == platform::kPageHost &&
         !parsed->port_number().has_value() && parsed->username().empty() && parsed->password().empty() &&
         !parsed->has_opaque_path() && parsed->pathname() == page_path && !parsed->query().has_value() &&
         !parsed->fragment().has_value();
}

bool is_workspace_page_url(std::string_view url) {
  // In a URL the first "#" always starts the fragment: no earlier component may hold one.
  const auto hash = url.find('#');
  if (hash == std::string_view::npos) {
    return is_trusted_page_url(url, kWorkspacePage);
  }
  // The route is compared whole: "a#b" stays one route, and a bare "#" gives an empty one, which
  // passes only if listed.
  const auto route = url.substr(hash + 1);
  return std::ranges::find(kWorkspaceRoutes, route) != kWorkspaceRoutes.end() &&
         is_trusted_page_url(url.substr(0, hash), kWorkspacePage);
}

bool passes_workspace_test(const Caller& caller) {
  // A caller without a URL fails here, before the dereference.
  return caller.label == label_text(WindowLabel::kMain) && caller.url.has_value() &&
         is_workspace_page_url(*caller.url);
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
    return refuse(kTrustedLocalWindowOnly);
  case CommandId::kInstallPendingUpdate:
  case CommandId::kDismissUpdate:
    if (is(WindowLabel::kUpdate)) {
      return {};
    }
    return refuse(kUpdateWindowOnly);
  case CommandId::kOpenWebsite:
  case CommandId::kRetryConnection:
    if (is(WindowLabel::kStartup)) {
      return {};
    }
    return refuse(kStartupWindowOnly);
  case CommandId::kDesktopAction:
  case CommandId::kDesktopRequest:
    if (passes_workspace_test(caller)) {
      return {};
    }
    return refuse(kWorkspaceOnly);
  // Same test as the desktop commands; only the refusal sentence differs.
  case CommandId::kExportAccountData:
    if (passes_workspace_test(caller)) {
      return {};
    }
    return refuse(kExportWorkspaceOnly);
  }
  // Reached only by an id without a case above, so a new command is refused until it gets one.
  return refuse(kTrustedLocalWindowOnly);
}

} // namespace qb::commands
