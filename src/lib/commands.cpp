#include "lib/commands.h"

#include <algorithm>
#include <vector>

#include <simdjson.h>

#include "lib/bridge_protocol.h"
#include "lib/caller_checks.h"
#include "support/json_grammar.h"

namespace qb::commands {
namespace {

using enum WindowLabel;

constexpr std::array<CommandDecl, kCommandCount> kCommands{{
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

// Every command has exactly one row, at the index of its value, so handler tables indexed by
// CommandId line up with this one.
constexpr bool rows_follow_the_enum() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<std::size_t>(kCommands[i].id) != i) {
      return false;
    }
  }
  return true;
}
static_assert(rows_follow_the_enum(), "the command table must list every CommandId once, in enum order");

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

// A page's JSON text, checked whole and held with the padding the parsers read past its end.
// The DOM parse is the check: it accepts exactly one valid JSON value of bounded depth. Texts
// are then read on demand where the bytes themselves are wanted (a request body), since the
// DOM keeps values, not their text.
class PageJson {
public:
  explicit PageJson(std::string_view text) : padded_(text) {
    if (nesting_depth(text) > kMaxMessageDepth) {
      return;
    }
    const simdjson::error_code parsed = parser_.parse(padded_).get(root_);
    valid_ = parsed == simdjson::SUCCESS;
    // The DOM refuses numbers it cannot hold (beyond 64-bit integers or a double) and escapes
    // of lone surrogates, though JSON.stringify writes both and they only matter inside values
    // that travel on as text (a request body). A text the grammar accepts is read through a
    // copy in which those read as 0 and U+FFFD; the members the native side reads are
    // enumerated names and paths, which no such value can pass as.
    if (parsed == simdjson::NUMBER_ERROR || parsed == simdjson::STRING_ERROR) {
      if (auto plain = json_text_with_plain_scalars(text, kMaxMessageDepth)) {
        plain_ = simdjson::padded_string(*plain);
        valid_ = parser_.parse(plain_).get(root_) == simdjson::SUCCESS;
      }
    }
  }
  [[nodiscard]] bool valid() const { return valid_; }
  [[nodiscard]] simdjson::dom::element root() const { return root_; }

  // The text of the member `path[0]`.`path[1]`... of the root, as it stands in the input.
  // Only called on a valid text whose members along the path are objects.
  [[nodiscard]] std::optional<std::string_view> member_text(std::initializer_list<std::string_view> path) {
    simdjson::ondemand::document document;
    if (on_demand_.iterate(padded_).get(document) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    simdjson::ondemand::value value;
    if (document.get_value().get(value) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    for (const auto key : path) {
      if (value.find_field_unordered(key).get(value) != simdjson::SUCCESS) {
        return std::nullopt;
      }
    }
    return value_text(value);
  }

private:
  static std::optional<std::string_view> value_text(simdjson::ondemand::value& value) {
    simdjson::ondemand::json_type type{};
    if (value.type().get(type) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    std::string_view text;
    simdjson::error_code error = simdjson::SUCCESS;
    if (type == simdjson::ondemand::json_type::object) {
      simdjson::ondemand::object object;
      error = value.get_object().get(object);
      if (error == simdjson::SUCCESS) {
        error = object.raw_json().get(text);
      }
    } else if (type == simdjson::ondemand::json_type::array) {
      simdjson::ondemand::array array;
      error = value.get_array().get(array);
      if (error == simdjson::SUCCESS) {
        error = array.raw_json().get(text);
      }
    } else {
      // A scalar's token runs up to the next structural character, whitespace included.
      text = value.raw_json_token();
    }
    if (error != simdjson::SUCCESS) {
      return std::nullopt;
    }
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
      text.remove_suffix(1);
    }
    return text;
  }

  simdjson::padded_string padded_;
  simdjson::padded_string plain_;
  simdjson::dom::parser parser_;
  simdjson::ondemand::parser on_demand_;
  simdjson::dom::element root_;
  bool valid_ = false;
};

// Every key of `object` must be one of `allowed`, and none may occur twice: with a repeated
// key the parsers would disagree about which value counts.
bool has_only_keys(simdjson::dom::object object, std::initializer_list<std::string_view> allowed) {
  std::vector<std::string_view> seen;
  for (const auto field : object) {
    if (std::find(allowed.begin(), allowed.end(), field.key) == allowed.end() ||
        std::find(seen.begin(), seen.end(), field.key) != seen.end()) {
      return false;
    }
    seen.push_back(field.key);
  }
  return true;
}

std::optional<std::string_view> string_member(simdjson::dom::object object, std::string_view key) {
  std::string_view text;
  if (object.at_key(key).get_string().get(text) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  return text;
}

Result<DesktopRequest, UserSentence> decode_request(PageJson& arguments, simdjson::dom::element value) {
  simdjson::dom::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS ||
      !has_only_keys(object, {"method", "path", "body"})) {
    return tl::unexpected(invalid_arguments());
  }
  const auto method = string_member(object, "method");
  const auto path = string_member(object, "path");
  if (!method || !path) {
    return tl::unexpected(invalid_arguments());
  }
  const auto parsed_method = parse_desktop_method(*method);
  if (!parsed_method) {
    return tl::unexpected(invalid_arguments());
  }
  DesktopRequest request{*parsed_method, std::string(*path), std::nullopt};
  simdjson::dom::element body;
  if (object.at_key("body").get(body) == simdjson::SUCCESS && !body.is_null()) {
    // The body goes to the service as the page wrote it; the text was checked above.
    const auto text = arguments.member_text({"request", "body"});
    if (!text) {
      return tl::unexpected(invalid_arguments());
    }
    request.body = api::RequestBody{std::string(*text)};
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
  // The table has one row per id at the id's index, which the build checks above.
  return kCommands.at(static_cast<std::size_t>(id));
}

const CommandDecl* find_command(std::string_view name) {
  const auto* const it = std::find_if(kCommands.begin(), kCommands.end(),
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

Result<Arguments, UserSentence> decode_arguments(ArgumentShape shape, std::string_view arguments) {
  PageJson text(arguments);
  simdjson::dom::object object;
  if (!text.valid() || text.root().get_object().get(object) != simdjson::SUCCESS) {
    return tl::unexpected(invalid_arguments());
  }
  switch (shape) {
  case ArgumentShape::kNone:
    if (object.size() != 0) {
      return tl::unexpected(invalid_arguments());
    }
    return Arguments{};
  case ArgumentShape::kAction: {
    if (!has_only_keys(object, {"action"})) {
      return tl::unexpected(invalid_arguments());
    }
    const auto action = string_member(object, "action");
    const auto parsed = action ? parse_desktop_action(*action) : std::nullopt;
    if (!parsed) {
      return tl::unexpected(invalid_arguments());
    }
    return Arguments{*parsed};
  }
  case ArgumentShape::kRequest: {
    simdjson::dom::element request;
    if (!has_only_keys(object, {"request"}) || object.at_key("request").get(request) != simdjson::SUCCESS) {
      return tl::unexpected(invalid_arguments());
    }
    auto decoded = decode_request(text, request);
    if (!decoded) {
      return tl::unexpected(decoded.error());
    }
    return Arguments{std::move(*decoded)};
  }
  }
  return tl::unexpected(invalid_arguments());
}

std::optional<BridgeMessage> decode_bridge_message(std::string_view text) {
  PageJson message(text);
  simdjson::dom::object object;
  if (!message.valid() || message.root().get_object().get(object) != simdjson::SUCCESS ||
      !has_only_keys(object, {"cmd", "args"})) {
    return std::nullopt;
  }
  const auto command = string_member(object, "cmd");
  if (!command) {
    return std::nullopt;
  }
  BridgeMessage decoded{std::string(*command), "{}"};
  if (object.at_key("args").error() == simdjson::SUCCESS) {
    const auto arguments = message.member_text({"args"});
    if (!arguments) {
      return std::nullopt;
    }
    decoded.arguments = std::string(*arguments);
  }
  return decoded;
}

Result<Invocation, UserSentence> prepare_command(std::string_view name, std::string_view arguments,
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
