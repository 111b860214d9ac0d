#include "lib/commands.h"

#include <algorithm>

#include "lib/bridge_protocol.h"
#include "lib/caller_checks.h"

namespace qb::commands {
namespace {

using enum WindowLabel;

constexpr std::array<CommandDecl, 10> kCommands{{
    {CommandId::kRetryConnection, "retry_connection", ArgumentShape::kNone, {kStartup}, Execution::kAsync},
    {CommandId::kOpenWebsite, "open_website", ArgumentShape::kNone, {kStartup}, Execution::kSync},
    {CommandId::kGetAppInfo, "get_app_info", ArgumentShape::kNone, {kAbout, kUpdate}, Execution::kSync},
    {CommandId::kGetUpdateStatus,
     "get_update_status",
     ArgumentShape::kNone,
     {kAbout, kUpdate},
     Execution::kSync},
    {CommandId::kCheckForUpdates,
     "check_for_updates",
     ArgumentShape::kNone,
     {kAbout, kUpdate},
     Execution::kAsync},
    {CommandId::kInstallPendingUpdate,
     "install_pending_update",
     ArgumentShape::kNone,
     {kUpdate},
     Execution::kAsync},
    {CommandId::kDismissUpdate, "dismiss_update", ArgumentShape::kNone, {kUpdate}, Execution::kSync},
    {CommandId::kDesktopRequest, "desktop_request", ArgumentShape::kRequest, {kMain}, Execution::kAsync},
    {CommandId::kDesktopAction, "desktop_action", ArgumentShape::kAction, {kMain}, Execution::kSync},
    {CommandId::kExportAccountData, "export_account_data", ArgumentShape::kNone, {kMain}, Execution::kAsync},
}};

constexpr std::array<Capability, 4> kCapabilities{{
    {"startup-local", kStartup, false},
    {"client-local", kMain, false},
    {"about-local", kAbout, true},
    {"update-local", kUpdate, true},
}};

constexpr std::array<std::string_view, 4> kLabelTexts{"startup", "main", "about", "update"};
constexpr std::array<std::string_view, 6> kActionTexts{"about",   "updates", "website",
                                                       "privacy", "terms",   "help"};
constexpr std::array<std::string_view, 3> kMethodTexts{"GET", "POST", "DELETE"};
// The texts are indexed by the relay's method values.
static_assert(static_cast<int>(DesktopMethod::kGet) == 0 && static_cast<int>(DesktopMethod::kPost) == 1 &&
              static_cast<int>(DesktopMethod::kDelete) == 2);

UserSentence invalid_arguments() {
  return UserSentence(std::string(kInvalidArguments));
}

// Every key of `object` must be one of `allowed`; the required ones must be present.
bool has_only_keys(const nlohmann::json& object, std::initializer_list<std::string_view> allowed) {
  return std::all_of(object.items().begin(), object.items().end(), [&](const auto& item) {
    return std::find(allowed.begin(), allowed.end(), item.key()) != allowed.end();
  });
}

Result<DesktopRequest, UserSentence> decode_request(const nlohmann::json& value) {
  if (!value.is_object() || !has_only_keys(value, {"method", "path", "body"})) {
    return tl::unexpected(invalid_arguments());
  }
  const auto method = value.find("method");
  const auto path = value.find("path");
  if (method == value.end() || path == value.end() || !method->is_string() || !path->is_string()) {
    return tl::unexpected(invalid_arguments());
  }
  const auto parsed_method = parse_desktop_method(method->get_ref<const std::string&>());
  if (!parsed_method) {
    return tl::unexpected(invalid_arguments());
  }
  DesktopRequest request{*parsed_method, path->get<std::string>(), std::nullopt};
  if (const auto body = value.find("body"); body != value.end() && !body->is_null()) {
    request.body = *body;
  }
  return request;
}

} // namespace

std::string_view label_text(WindowLabel label) {
  return kLabelTexts.at(static_cast<std::size_t>(label));
}

std::optional<WindowLabel> parse_label(std::string_view text) {
  for (auto label : kAllWindows) {
    if (label_text(label) == text) {
      return label;
    }
  }
  return std::nullopt;
}

std::span<const CommandDecl> command_table() {
  return kCommands;
}

const CommandDecl& declaration_of(CommandId id) {
  // The table has one row per id; a missing row is a build mistake the tests catch.
  return *std::find_if(kCommands.begin(), kCommands.end(),
                       [id](const CommandDecl& decl) { return decl.id == id; });
}

const CommandDecl* find_command(std::string_view name) {
  const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                               [name](const CommandDecl& decl) { return decl.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

std::span<const Capability> capability_table() {
  return kCapabilities;
}

bool is_granted(WindowLabel window, CommandId id) {
  return declaration_of(id).granted_to.contains(window);
}

bool may_receive_events(WindowLabel window) {
  return std::any_of(kCapabilities.begin(), kCapabilities.end(),
                     [window](const Capability& c) { return c.window == window && c.may_listen; });
}

std::string permission_name(std::string_view prefix, std::string_view command_name) {
  std::string out(prefix);
  out += '-';
  for (char c : command_name) {
    out += c == '_' ? '-' : c;
  }
  return out;
}

std::optional<DesktopAction> parse_desktop_action(std::string_view text) {
  for (std::size_t i = 0; i < kActionTexts.size(); ++i) {
    if (kActionTexts[i] == text) {
      return static_cast<DesktopAction>(i);
    }
  }
  return std::nullopt;
}

std::string_view desktop_action_text(DesktopAction action) {
  return kActionTexts.at(static_cast<std::size_t>(action));
}

std::optional<DesktopMethod> parse_desktop_method(std::string_view text) {
  for (std::size_t i = 0; i < kMethodTexts.size(); ++i) {
    if (kMethodTexts[i] == text) {
      return static_cast<DesktopMethod>(i);
    }
  }
  return std::nullopt;
}

std::string_view desktop_method_text(DesktopMethod method) {
  return kMethodTexts.at(static_cast<std::size_t>(method));
}

Result<Arguments, UserSentence> decode_arguments(ArgumentShape shape, const nlohmann::json& arguments) {
  if (!arguments.is_object()) {
    return tl::unexpected(invalid_arguments());
  }
  switch (shape) {
  case ArgumentShape::kNone:
    if (!arguments.empty()) {
      return tl::unexpected(invalid_arguments());
    }
    return Arguments{};
  case ArgumentShape::kAction: {
    const auto action = arguments.find("action");
    if (arguments.size() != 1 || action == arguments.end() || !action->is_string()) {
      return tl::unexpected(invalid_arguments());
    }
    const auto parsed = parse_desktop_action(action->get_ref<const std::string&>());
    if (!parsed) {
      return tl::unexpected(invalid_arguments());
    }
    return Arguments{*parsed};
  }
  case ArgumentShape::kRequest: {
    const auto request = arguments.find("request");
    if (arguments.size() != 1 || request == arguments.end()) {
      return tl::unexpected(invalid_arguments());
    }
    auto decoded = decode_request(*request);
    if (!decoded) {
      return tl::unexpected(decoded.error());
    }
    return Arguments{std::move(*decoded)};
  }
  }
  return tl::unexpected(invalid_arguments());
}

namespace {

// The deepest nesting of arrays and objects in a JSON text, counted over the brackets outside
// strings. Cheap enough to run before the parser builds anything.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

} // namespace

std::optional<BridgeMessage> decode_bridge_message(std::string_view text) {
  if (nesting_depth(text) > kMaxMessageDepth) {
    return std::nullopt;
  }
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) {
    return std::nullopt;
  }
  const auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    return std::nullopt;
  }
  BridgeMessage decoded{command->get<std::string>(), nlohmann::json::object()};
  if (const auto arguments = message.find("args"); arguments != message.end()) {
    decoded.arguments = std::move(*arguments);
  }
  return decoded;
}

Result<Invocation, UserSentence> prepare_command(std::string_view name, const nlohmann::json& arguments,
                                                 std::string_view window_label) {
  const auto* decl = find_command(name);
  if (decl == nullptr) {
    return refuse(std::string(kUnknownCommand));
  }
  const auto window = parse_label(window_label);
  if (!window) {
    return refuse(std::string(kUnknownWindow));
  }
  if (!decl->granted_to.contains(*window)) {
    return refuse(std::string(kNotGranted));
  }
  auto decoded = decode_arguments(decl->arguments, arguments);
  if (!decoded) {
    return tl::unexpected(decoded.error());
  }
  return Invocation{decl, std::move(*decoded)};
}

nlohmann::json export_command_surface() {
  auto shape_text = [](ArgumentShape shape) -> std::string_view {
    switch (shape) {
    case ArgumentShape::kNone:
      return "none";
    case ArgumentShape::kAction:
      return "action";
    case ArgumentShape::kRequest:
      return "request";
    }
    return "none";
  };
  auto commands = nlohmann::json::array();
  for (const auto& decl : kCommands) {
    auto windows = nlohmann::json::array();
    for (auto label : kAllWindows) {
      if (decl.granted_to.contains(label)) {
        windows.push_back(label_text(label));
      }
    }
    commands.push_back({{"name", decl.name},
                        {"arguments", shape_text(decl.arguments)},
                        {"windows", windows},
                        {"execution", decl.execution == Execution::kSync ? "sync" : "async"}});
  }
  auto capabilities = nlohmann::json::array();
  for (const auto& capability : kCapabilities) {
    auto granted = nlohmann::json::array();
    for (const auto& decl : kCommands) {
      if (decl.granted_to.contains(capability.window)) {
        granted.push_back(decl.name);
      }
    }
    capabilities.push_back({{"name", capability.name},
                            {"window", label_text(capability.window)},
                            {"commands", granted},
                            {"events", capability.may_listen}});
  }
  return {
      {"commands", commands},
      {"capabilities", capabilities},
      {"desktopActions", kActionTexts},
      {"desktopMethods", kMethodTexts},
      // The workspace views whose fragment passes the caller check; the page's route list is
      // checked against this, so a view added on one side only fails a test, not every request.
      {"workspaceRoutes", kWorkspaceRoutes},
      {"bridge",
       {{"messageHandler", bridge::kMessageHandler},
        {"scriptWorld", bridge::kScriptWorld},
        {"invokeEvent", bridge::kInvokeEvent},
        {"replyEvent", bridge::kReplyEvent},
        {"pageEvent", bridge::kPageEvent},
        {"probeEvent", bridge::kProbeEvent},
        {"events", {bridge::kUpdateStatusEvent}}}},
  };
}

} // namespace qb::commands
