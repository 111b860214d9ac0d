#pragma once

// The second layer of protection behind the access table: every command checks the window
// that calls it (its label, and for the workspace commands the exact local page address)
// before doing anything else. The checks and their sentences live here so every command uses
// the same ones.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/commands.h"
#include "support/result.h"

namespace qb::commands {

// What the shell knows about the calling window: its label as the shell holds it and the web
// view's current top-level URL (none when it cannot be read).
struct Caller {
  std::string label;
  std::optional<std::string> url;
};

inline constexpr std::string_view kTrustedLocalWindowOnly =
    "This action is available only from a trusted local window.";
inline constexpr std::string_view kStartupWindowOnly =
    "This action is available only from the startup window.";
inline constexpr std::string_view kUpdateWindowOnly = "This action is available only from the update window.";
inline constexpr std::string_view kWorkspaceOnly = "This action requires the bundled Arena workspace.";
inline constexpr std::string_view kExportWorkspaceOnly =
    "Account export requires the bundled Arena workspace.";

inline constexpr std::string_view kWorkspacePage = "/client.html";

// True exactly when `url` is the embedded page `page_path` served by this program: the page
// scheme, host exactly "localhost", no port, no user name or password, the path exactly
// `page_path`, and neither query nor fragment (an empty "?" or "#" counts as present). The
// fields are compared one by one; the parser's origin is no help here because the origin of a
// non-special scheme is opaque ("null").
bool is_trusted_page_url(std::string_view url, std::string_view page_path);

// The workspace keeps its view in the location hash ("#history"), and a hash change does not
// load another document. So the workspace page counts as itself with no fragment or with exactly
// one of these view names as its fragment; any other fragment, an empty "#" included, does not.
inline constexpr std::array<std::string_view, 8> kWorkspaceRoutes = {
    "overview", "history", "champions", "vorlith", "companion", "queue", "account", "settings"};

// `url` is the workspace page, bare or showing one of its views.
bool is_workspace_page_url(std::string_view url);

// The calling window is labelled exactly "main" and shows the workspace page.
bool passes_workspace_test(const Caller& caller);

// The caller check of one command, with that command's refusal sentence.
Result<void, UserSentence> check_caller(CommandId id, const Caller& caller);

} // namespace qb::commands
