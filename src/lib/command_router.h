#pragma once

// The shell's portable core: it reads the messages the pages post, refuses what the command
// surface does not allow, runs each command (at once, or as a task on the runtime) and answers
// every message exactly once; it also sends events to the windows that listen for them. A
// window system plugs in through ShellBackend, which only delivers reply texts and events.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "lib/app_commands.h"
#include "lib/caller_checks.h"
#include "lib/commands.h"
#include "lib/ui_thread.h"
#include "support/runtime.h"
#include "updates/updater_state.h"

namespace qb {

// A command that needs nothing but the caller and its arguments, answered on the UI thread.
using SyncCommand =
    std::function<commands::CommandResult(const commands::Caller&, const commands::Arguments&)>;
// A command that runs as a task on the runtime and answers when it finishes.
using AsyncCommand =
    std::function<asio::awaitable<commands::CommandResult>(commands::Caller, commands::Arguments)>;
using CommandHandler = std::variant<SyncCommand, AsyncCommand>;
// One handler per command, at the command's index; see command_wiring.h.
using CommandHandlers = std::array<CommandHandler, commands::kCommandCount>;

// The answer when a command fails inside (it threw, or its task was dropped unfinished).
inline constexpr std::string_view kCommandFailed = "Quenbrastile could not complete this action.";

// The text a page message is answered with: {"ok":true,"value":<value>} or
// {"ok":false,"error":"<sentence>"}. The value's text goes in as it is, in its own storage
// when that has room for the envelope.
std::string reply_text(commands::CommandResult result);

// Names one window of the backend for the life of the process; a closed window's id is never
// given to another window.
using WindowId = std::uint64_t;

// The backend's record of one page message waiting for its answer. The router owns it until
// it answers and destroys it on the UI thread afterwards, or when the answer cannot be given.
class ReplyHandle {
public:
  ReplyHandle() = default;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  virtual ~ReplyHandle() = default;
};

// Where a page message came from, as the backend knows it.
struct MessageSource {
  WindowId window = 0;
  // None for windows of the backend that are not one of the four (a WebDriver session's own).
  std::optional<commands::WindowLabel> label;
  // The web view's current top-level URL, for the caller checks.
  std::optional<std::string> url;
};

// What a window system provides to the router. Every method is called on the UI thread.
class ShellBackend {
public:
  ShellBackend() = default;
  ShellBackend(const ShellBackend&) = delete;
  ShellBackend& operator=(const ShellBackend&) = delete;
  virtual ~ShellBackend() = default;

  // Answers the message behind `reply` with `text`, which the backend may keep (a large answer
  // is handed on without a copy). The router calls it at most once per reply, and only while
  // the reply's window is open.
  void deliver_reply(ReplyHandle& reply, std::string text) { deliver_reply_impl(reply, std::move(text)); }
  // Hands an event to the page of the window with `label`; nothing when no such window is open.
  void post_event(commands::WindowLabel label, std::string_view event, std::string_view payload) {
    post_event_impl(label, event, payload);
  }
  [[nodiscard]] bool window_is_open(WindowId window) const { return window_is_open_impl(window); }

protected:
  virtual void deliver_reply_impl(ReplyHandle& reply, std::string text) = 0;
  virtual void post_event_impl(commands::WindowLabel label, std::string_view event,
                               std::string_view payload) = 0;
  [[nodiscard]] virtual bool window_is_open_impl(WindowId window) const = 0;
};

// Runs a task on the UI thread; safe from any thread. The program's is `post_to_ui`; a task
// that can no longer run is destroyed unrun.
using UiPoster = std::function<void(std::unique_ptr<UiTask>)>;

class CommandRouter final : public updates::UpdateEventSink {
public:
  CommandRouter(ShellBackend& backend, Runtime& runtime, UiPoster post_to_ui);
  // On the UI thread. Answers still on their way are dropped afterwards.
  ~CommandRouter() override;
  CommandRouter(const CommandRouter&) = delete;
  CommandRouter& operator=(const CommandRouter&) = delete;

  // Takes the handler table. A row whose kind (sync or async) differs from the command's
  // declaration is a wiring mistake: it throws std::logic_error and installs nothing.
  void install(CommandHandlers handlers);

  // One message as the page posted it. Always answers through `reply`, now or later, unless
  // the window closes first. On the UI thread.
  void handle_message(const MessageSource& source, std::string_view text, std::unique_ptr<ReplyHandle> reply);

  // Sends the record to every open window that listens for update status. Safe from any thread.
  void emit_update_status(const updates::UpdateStatusRecord& record) override;

  // Sends one event to every open window that may receive events. Safe from any thread.
  void send_event(std::string_view event, std::string payload);

  // The state that answers on their way share with the router; see command_router.cpp.
  struct Core;

private:
  std::shared_ptr<Core> core_;
  Runtime& runtime_;
  std::optional<CommandHandlers> handlers_;
};

} // namespace qb
