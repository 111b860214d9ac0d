#include "lib/app_commands.h"

#include <utility>

#include <qb/settings.h>

#include "api/account_flows.h"
#include "api/relay.h"
#include "support/url.h"

namespace qb::commands {

std::string website_origin_text() {
  std::string origin(settings::kServiceOrigin);
  while (!origin.empty() && origin.back() == '/') {
    origin.pop_back();
  }
  return origin;
}

std::string website_url(std::string_view path) {
  // The origin is checked at configure time, so parsing cannot fail for a working build;
  // should it, the text is still the best answer we have.
  const std::string text = website_origin_text() + std::string(path);
  const auto parsed = Url::parse(text);
  return parsed ? parsed->href() : text;
}

std::string browser_action_url(DesktopAction action) {
  switch (action) {
  case DesktopAction::kWebsite:
    return website_url("/");
  case DesktopAction::kPrivacy:
    return website_url("/privacy");
  case DesktopAction::kTerms:
    return website_url("/terms");
  case DesktopAction::kHelp:
    return website_url("/about");
  case DesktopAction::kAbout:
  case DesktopAction::kUpdates:
    break;
  }
  return {};
}

bool may_open_from_about_window(std::string_view url) {
  return url == website_url("/") || url == website_url("/privacy");
}

nlohmann::ordered_json app_info() {
  nlohmann::ordered_json info;
  info["name"] = kProductName;
  info["version"] = settings::kVersion;
  info["channel"] = kChannel;
  info["websiteUrl"] = website_origin_text();
  info["privacyUrl"] = website_origin_text() + "/privacy";
  return info;
}

CommandResult get_app_info(const Caller& caller) {
  if (auto allowed = check_caller(CommandId::kGetAppInfo, caller); !allowed) {
    return tl::unexpected(allowed.error());
  }
  return JsonText::of(app_info());
}

CommandResult open_website(const Caller& caller, platform::BrowserOpener& browser) {
  if (auto allowed = check_caller(CommandId::kOpenWebsite, caller); !allowed) {
    return tl::unexpected(allowed.error());
  }
  if (!browser.open(website_url("/"))) {
    return refuse(std::string(kWebsiteFailed));
  }
  return JsonText();
}

CommandResult desktop_action(const Caller& caller, DesktopAction action, WindowOps& windows,
                             platform::BrowserOpener& browser) {
  if (auto allowed = check_caller(CommandId::kDesktopAction, caller); !allowed) {
    return tl::unexpected(allowed.error());
  }
  switch (action) {
  case DesktopAction::kAbout:
    if (!windows.open_about_window()) {
      return refuse(std::string(kAboutFailed));
    }
    return JsonText();
  case DesktopAction::kUpdates:
    if (!windows.open_update_window()) {
      return refuse(std::string(kUpdateWindowFailed));
    }
    return JsonText();
  case DesktopAction::kWebsite:
  case DesktopAction::kPrivacy:
  case DesktopAction::kTerms:
  case DesktopAction::kHelp:
    if (!browser.open(browser_action_url(action))) {
      return refuse(std::string(kBrowserFailed));
    }
    return JsonText();
  }
  return JsonText();
}

asio::awaitable<CommandResult> desktop_request(Caller caller, DesktopRequest request, api::ApiState& state) {
  if (auto allowed = check_caller(CommandId::kDesktopRequest, caller); !allowed) {
    co_return tl::unexpected(allowed.error());
  }
  auto validated = api::validate_desktop_request(state.origin(), request);
  if (!validated) {
    co_return tl::unexpected(validated.error());
  }
  auto execution = api::execute_desktop_request(state, std::move(*validated), api::account_flows());
  auto response = co_await std::move(execution);
  if (!response) {
    co_return tl::unexpected(response.error());
  }
  // The relay has checked the body to be one JSON value and writes the record around it, so
  // its text goes into the reply as it is.
  co_return JsonText::already_valid(api::desktop_response_json(std::move(*response)));
}

asio::awaitable<CommandResult> export_account_data(Caller caller, api::ApiState& state,
                                                   exports::ExportEnvironment environment) {
  if (auto allowed = check_caller(CommandId::kExportAccountData, caller); !allowed) {
    co_return tl::unexpected(allowed.error());
  }
  auto exporting = exports::export_account_data(state, std::move(environment));
  auto saved = co_await std::move(exporting);
  if (!saved) {
    co_return tl::unexpected(saved.error());
  }
  co_return JsonText::string(*saved);
}

} // namespace qb::commands
