#include "lib/command_router.h"

#include <stdexcept>
#include <utility>

#include "lib/bridge_protocol.h"

namespace qb {

// What answers on their way need after the message handler has returned. Answers reach the UI
// thread as posted tasks that may run after the router is gone (or never run at all), so they
// hold this by shared pointer and find the backend through it only while the router lives.
struct CommandRouter::Core {
  // Null once the router is destroyed. Read and written on the UI thread only.
  ShellBackend* backend = nullptr;
  // Set at construction and only read afterwards, from any thread.
  UiPoster post;

  // On the UI thread: answers `reply` with `text` if its window is still open. Either way the
  // reply is released here, once.
  void deliver(WindowId window, std::unique_ptr<ReplyHandle> reply, std::string text) const {
    if (backend != nullptr && reply != nullptr && backend->window_is_open(window)) {
      backend->deliver_reply(*reply, std::move(text));
    }
  }
};

namespace {

using commands::CommandResult;

template <typename F> std::unique_ptr<UiTask> ui_task(F fn) {
  struct Task final : UiTask {
    explicit Task(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  return std::make_unique<Task>(std::move(fn));
}

CommandResult command_failed() {
  return refuse(kCommandFailed);
}

// One message between its arrival and its answer. It answers at most once; when it is
// destroyed unanswered (its task was dropped by a stopping runtime, or a step threw) it
// answers with the generic failure, so the page's promise still settles.
class PendingCall {
public:
  PendingCall(std::shared_ptr<const CommandRouter::Core> core, WindowId window,
              std::unique_ptr<ReplyHandle> reply)
      : core_(std::move(core)), window_(window), reply_(std::move(reply)) {}
  PendingCall(PendingCall&&) noexcept = default;
  PendingCall& operator=(PendingCall&&) = delete;
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  ~PendingCall() {
    if (reply_ == nullptr) {
      return;
    }
    try {
      answer_later(command_failed());
    } catch (...) {
      // Posting failed (out of memory): the reply is released unanswered, which is all that
      // is left to do.
    }
  }

  [[nodiscard]] bool pending() const noexcept { return reply_ != nullptr; }

  // On the UI thread.
  void answer_now(CommandResult result) {
    auto reply = std::move(reply_);
    core_->deliver(window_, std::move(reply), reply_text(std::move(result)));
  }

  // From any thread: the answer is handed to the UI thread, which delivers it.
  void answer_later(CommandResult result) {
    auto reply = std::move(reply_);
    core_->post(ui_task([core = core_, window = window_, reply = std::move(reply),
                         text = reply_text(std::move(result))]() mutable {
      core->deliver(window, std::move(reply), std::move(text));
    }));
  }

private:
  std::shared_ptr<const CommandRouter::Core> core_;
  WindowId window_;
  std::unique_ptr<ReplyHandle> reply_;
};

// The task of one asynchronous command. Whatever happens inside, the call answers: with the
// command's result, with the generic failure when it throws, or from the call's destructor when
// the runtime destroys the task before it ends.
asio::awaitable<void> run_async(AsyncCommand command, commands::Caller caller, commands::Arguments arguments,
                                PendingCall call) {
  CommandResult result = command_failed();
  try {
    result = co_await command(std::move(caller), std::move(arguments));
  } catch (...) {
    // A command's internal fault reaches the page as the one generic sentence.
  }
  call.answer_later(std::move(result));
}

} // namespace

std::string reply_text(CommandResult result) {
  static constexpr std::string_view kValueHead = R"({"ok":true,"value":)";
  static constexpr std::string_view kErrorHead = R"({"ok":false,"error":)";
  std::string text;
  if (result) {
    // A large value (a relayed answer) arrives with room behind it: the head moves in front of
    // it within its own storage instead of the whole text being copied into fresh memory.
    text = std::move(*result).text();
    text.insert(0, kValueHead);
    text.push_back('}');
  } else {
    const JsonText sentence = JsonText::string(result.error().text());
    text.reserve(kErrorHead.size() + sentence.text().size() + 1);
    text.append(kErrorHead).append(sentence.text()).push_back('}');
  }
  return text;
}

CommandRouter::CommandRouter(ShellBackend& backend, Runtime& runtime, UiPoster post_to_ui)
    : core_(std::make_shared<Core>(Core{&backend, std::move(post_to_ui)})), runtime_(runtime) {}

CommandRouter::~CommandRouter() {
  core_->backend = nullptr;
}

void CommandRouter::install(CommandHandlers handlers) {
  const auto table = commands::command_table();
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    const auto& decl = table[i];
    const bool async = std::holds_alternative<AsyncCommand>(handlers[i]);
    if (async != (decl.execution == commands::Execution::kAsync)) {
      throw std::logic_error("the handler of " + std::string(decl.name) + " runs the wrong way");
    }
    const bool present =
        std::visit([](const auto& handler) { return static_cast<bool>(handler); }, handlers[i]);
    if (!present) {
      throw std::logic_error("the command " + std::string(decl.name) + " has no handler");
    }
  }
  handlers_ = std::move(handlers);
}

void CommandRouter::handle_message(const MessageSource& source, std::string_view text,
                                   std::unique_ptr<ReplyHandle> reply) {
  PendingCall call(core_, source.window, std::move(reply));
  try {
    const auto message = commands::decode_bridge_message(text);
    if (!message) {
      call.answer_now(refuse(commands::kInvalidArguments));
      return;
    }
    const std::string_view label = source.label ? commands::label_text(*source.label) : std::string_view{};
    auto prepared = commands::prepare_command(message->command, message->arguments, label);
    if (!prepared) {
      call.answer_now(tl::unexpected(prepared.error()));
      return;
    }
    const commands::CommandDecl& decl = *prepared->decl;
    commands::Caller caller{std::string(label), source.url};
    if (auto allowed = commands::check_caller(decl.id, caller); !allowed) {
      call.answer_now(tl::unexpected(allowed.error()));
      return;
    }
    if (!handlers_) {
      // The program installs its handlers before any window opens; a message that arrives
      // earlier gets the generic failure rather than silence.
      call.answer_now(command_failed());
      return;
    }
    const CommandHandler& handler = (*handlers_)[static_cast<std::size_t>(decl.id)];
    if (const auto* sync = std::get_if<SyncCommand>(&handler)) {
      CommandResult result = command_failed();
      try {
        result = (*sync)(caller, prepared->arguments);
      } catch (...) {
        // As for asynchronous commands: an internal fault is the generic sentence.
      }
      call.answer_now(std::move(result));
      return;
    }
    runtime_.spawn(run_async(std::get<AsyncCommand>(handler), std::move(caller),
                             std::move(prepared->arguments), std::move(call)));
  } catch (...) {
    if (call.pending()) {
      call.answer_now(command_failed());
    }
  }
}

void CommandRouter::emit_update_status(const updates::UpdateStatusRecord& record) {
  send_event(bridge::kUpdateStatusEvent, JsonText::of(updates::to_json(record)).text());
}

void CommandRouter::send_event(std::string_view event, std::string payload) {
  core_->post(ui_task(
      [core = std::shared_ptr<const Core>(core_), event = std::string(event), payload = std::move(payload)] {
        if (core->backend == nullptr) {
          return;
        }
        for (const auto label : commands::kAllWindows) {
          if (commands::may_receive_events(label)) {
            core->backend->post_event(label, event, payload);
          }
        }
      }));
}

} // namespace qb
