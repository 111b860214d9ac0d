#pragma once

// The command surface the pages reach the native side through: the ten commands, declared
// once here with their argument shape, the windows that may call them and where they run, and
// the router's portable half (access table, strict argument decoding, caller checks). The GTK
// shell feeds every page message through `prepare_command` before anything runs.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/relay.h"
#include "support/result.h"

namespace qb::commands {

// The four window labels. Labels are exact and case-sensitive.
enum class WindowLabel : std::uint8_t { kStartup, kMain, kAbout, kUpdate };

inline constexpr std::array<WindowLabel, 4> kAllWindows{WindowLabel::kStartup, WindowLabel::kMain,
                                                        WindowLabel::kAbout, WindowLabel::kUpdate};

std::string_view label_text(WindowLabel label);
// Accepts a label only when it has exactly the bytes of one of the four.
std::optional<WindowLabel> parse_label(std::string_view text);

// In the order of the command table (and of the page bridge's list), so a command's value is
// its row in the table and in every table indexed by command.
enum class CommandId : std::uint8_t {
  kRetryConnection,
  kOpenWebsite,
  kGetAppInfo,
  kGetUpdateStatus,
  kCheckForUpdates,
  kInstallPendingUpdate,
  kDismissUpdate,
  kDesktopRequest,
  kDesktopAction,
  kExportAccountData,
};

// How many commands there are: the size of every table indexed by CommandId.
inline constexpr std::size_t kCommandCount = static_cast<std::size_t>(CommandId::kExportAccountData) + 1;

// What the page sends as the argument object.
enum class ArgumentShape : std::uint8_t {
  kNone,    // {}
  kAction,  // {"action": DesktopAction}
  kRequest, // {"request": DesktopRequest}
};

// Synchronous commands run on the GTK thread and answer at once; asynchronous ones run as
// tasks on the runtime and answer when they finish.
enum class Execution : std::uint8_t { kSync, kAsync };

// A set of window labels as a bit mask, so a command's callers fit in its table row.
class WindowSet {
public:
  constexpr WindowSet() = default;
  constexpr WindowSet(std::initializer_list<WindowLabel> labels) {
    for (auto label : labels) {
      bits_ = static_cast<std::uint8_t>(bits_ | bit(label));
    }
  }
  [[nodiscard]] constexpr bool contains(WindowLabel label) const { return (bits_ & bit(label)) != 0; }

private:
  static constexpr std::uint8_t bit(WindowLabel label) {
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(label));
  }
  std::uint8_t bits_ = 0;
};

struct CommandDecl {
  CommandId id;
  std::string_view name;
  ArgumentShape arguments;
  // The windows the access table grants the command to.
  WindowSet granted_to;
  Execution execution;
};

// The ten commands, in the order the page bridge lists them.
std::span<const CommandDecl> command_table();
const CommandDecl& declaration_of(CommandId id);
const CommandDecl* find_command(std::string_view name);

// One capability per window: the access table as the pages' permission model names it. The
// commands each capability grants are the rows of `command_table` whose `granted_to` holds
// the capability's window; `may_listen` says whether the window receives events.
struct Capability {
  std::string_view name;
  WindowLabel window;
  bool may_listen;
};
std::span<const Capability> capability_table();

bool is_granted(WindowLabel window, CommandId id);
// Only the About and Update windows subscribe to the "update-status" event.
bool may_receive_events(WindowLabel window);

// "allow-get-app-info" and "deny-get-app-info" for `get_app_info`.
std::string permission_name(std::string_view prefix, std::string_view command_name);

// The workspace's `desktop_action` values, exactly these six strings.
enum class DesktopAction : std::uint8_t { kAbout, kUpdates, kWebsite, kPrivacy, kTerms, kHelp };
std::optional<DesktopAction> parse_desktop_action(std::string_view text);
std::string_view desktop_action_text(DesktopAction action);

// The `request` argument of `desktop_request` is the relay's own record, so a decoded argument
// goes to the relay without conversion. A missing `body` key and a JSON null both mean "no
// body"; the relay validates the rest.
using DesktopMethod = api::DesktopMethod;
using DesktopRequest = api::DesktopRequest;
std::optional<DesktopMethod> parse_desktop_method(std::string_view text);
std::string_view desktop_method_text(DesktopMethod method);

using Arguments = std::variant<std::monostate, DesktopAction, DesktopRequest>;

// A command that passed the shell's checks: which one, and its decoded arguments.
struct Invocation {
  const CommandDecl* decl = nullptr;
  Arguments arguments;
};

// The shell's own refusals, given before any command runs. The pages treat every rejection
// from these paths as a failure; the texts only need to be honest sentences.
inline constexpr std::string_view kUnknownCommand = "Quenbrastile does not know this action.";
inline constexpr std::string_view kNotGranted = "This window is not allowed to use this action.";
inline constexpr std::string_view kInvalidArguments = "The details sent with this action could not be read.";
inline constexpr std::string_view kUnknownWindow = "This window is not part of Quenbrastile.";

// Looks the command up, checks the access table for the calling window and decodes the
// arguments strictly (no unknown or repeated key, no missing key, no wrong type, only the
// declared values). `arguments` is the JSON text of the argument object as the page wrote it.
// The caller check inside each command runs later and separately.
Result<Invocation, UserSentence> prepare_command(std::string_view name, std::string_view arguments,
                                                 std::string_view window_label);

// Decoding alone, for tests of the argument rules.
Result<Arguments, UserSentence> decode_arguments(ArgumentShape shape, std::string_view arguments);

// Arguments are read from their text, so a request body keeps the bytes the page wrote. A
// parsed value handed in by mistake would convert to text implicitly and fail only when run;
// these make it a build error instead.
template <typename Value>
requires std::same_as<std::remove_cvref_t<Value>, nlohmann::json> Result<Invocation, UserSentence>
prepare_command(std::string_view, Value&&, std::string_view)
= delete;
template <typename Value>
requires std::same_as<std::remove_cvref_t<Value>, nlohmann::json> Result<Arguments, UserSentence>
decode_arguments(ArgumentShape, Value&&)
= delete;

// One page message as the page's bridge wrote it: {"cmd": string, "args": any}, where a
// missing "args" means an empty object. `arguments` is the text of "args" exactly as it
// stands in the message; it is judged later, by prepare_command.
struct BridgeMessage {
  std::string command;
  std::string arguments;
};

// The deepest nesting of arrays and objects a page message may have. Copying, comparing and
// writing JSON values recurses once per level, so a message nested tens of thousands of levels
// deep would exhaust the native stack; no page sends more than a few levels.
inline constexpr std::size_t kMaxMessageDepth = 64;

// Reads the text the relay script posted. None when it is not one valid JSON object with a
// string "cmd" and no keys but "cmd" and "args", or when it nests deeper than
// kMaxMessageDepth; the shell refuses it as unreadable.
std::optional<BridgeMessage> decode_bridge_message(std::string_view text);

// The whole surface as JSON (commands with their argument shapes, callers and execution,
// capabilities, bridge names); src/lib/command_surface.json is this value, so the page side
// can check its own declarations against the native ones without building C++.
nlohmann::json export_command_surface();

} // namespace qb::commands
