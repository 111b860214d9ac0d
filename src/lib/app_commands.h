#pragma once

// The commands that belong to the shell itself (`get_app_info`, `open_website`,
// `desktop_action`) and the workspace's two service commands (`desktop_request`,
// `export_account_data`), plus the website addresses the shell and the About window use.
// They are written against small interfaces so they are tested without a window system.

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/api_state.h"
#include "exports/account_export.h"
#include "lib/caller_checks.h"
#include "lib/commands.h"
#include "lib/json_text.h"
#include "lib/window_ops.h"
#include "platform/browser.h"
#include "support/result.h"

namespace qb::commands {

// A command's answer: the text of its JSON value, or the sentence the page shows.
using CommandResult = Result<JsonText, UserSentence>;

inline constexpr std::string_view kProductName = "Quenbrastile";
inline constexpr std::string_view kChannel = "Public Beta";

inline constexpr std::string_view kWebsiteFailed = "The website could not be opened.";
inline constexpr std::string_view kAboutFailed = "The About window could not be opened.";
inline constexpr std::string_view kUpdateWindowFailed = "The update window could not be opened.";
inline constexpr std::string_view kBrowserFailed = "The page could not be opened in your browser.";

// The web origin as text without a trailing slash ("https://quenbrastile.com").
std::string website_origin_text();
// The normalised URL of the home page ("https://quenbrastile.com/") and of a page under it.
std::string website_url(std::string_view path = "/");
// The URL a browser action opens ("website", "privacy", "terms", "help"); empty for the two
// window actions.
std::string browser_action_url(DesktopAction action);
// True exactly for the home page and the privacy page, compared as whole URL texts.
bool may_open_from_about_window(std::string_view url);

// AppInfo with its keys in the published order.
nlohmann::ordered_json app_info();

CommandResult get_app_info(const Caller& caller);
CommandResult open_website(const Caller& caller, platform::BrowserOpener& browser);
CommandResult desktop_action(const Caller& caller, DesktopAction action, WindowOps& windows,
                             platform::BrowserOpener& browser);

// Relays one request of the workspace page to the service (account endpoints through the
// account flows) and answers {"status", "body"}, with the relay's text as it is.
asio::awaitable<CommandResult> desktop_request(Caller caller, DesktopRequest request, api::ApiState& state);

// Saves the signed-in account's data in the Downloads folder and answers the file's name.
asio::awaitable<CommandResult> export_account_data(Caller caller, api::ApiState& state,
                                                   exports::ExportEnvironment environment = {});

} // namespace qb::commands
