/*
 * Builds the table that ties each command id to the code answering it, at the id's own index.
 * Synchronous entries call the command and return its result; asynchronous ones return a coroutine
 * that the router runs as a task. Entries keep addresses and a context taken from the services, so
 * what these point to must outlive the calls made through the table. Commands that need the API
 * state first wait a limited time for its slot to be filled.
 */
#include "lib/command_wiring.h"

#include <utility>

#include "lib/app_commands.h"
#include "lib/update_commands.h"
#include "support/runtime.h"

namespace qb {
namespace {

using commands::Arguments;
using commands::Caller;
using commands::CommandId;
using commands::CommandResult;

// The coroutines behind the asynchronous handlers take everything by value, so they never
// depend on the lambda that started them staying alive.
asio::awaitable<CommandResult> hand_over(Caller caller, const updates::UpdaterState* updater,
                                         connectivity::HandOverWindows* windows) {
  // Only the caller's label is passed on. A refusal keeps its own sentence, while success answers
  // with a default JsonText because there is no value to report.
  auto handing_over = connectivity::retry_connection(std::move(caller.label), *updater, *windows);
  auto result = co_await std::move(handing_over);
  if (!result) {
    co_return tl::unexpected(result.error());
  }
  co_return JsonText();
}

asio::awaitable<CommandResult> request_when_ready(Caller caller, commands::DesktopRequest request,
                                                  const std::atomic<api::ApiState*>* slot,
                                                  std::chrono::steady_clock::duration wait) {
  api::ApiState* state = co_await wait_for_api_state(*slot, wait);
  // Null means the wait ran out: the command is not started, and the page gets the same sentence
  // as for an internal fault.
  if (state == nullptr) {
    co_return refuse(kCommandFailed);
  }
  auto running = commands::desktop_request(std::move(caller), std::move(request), *state);
  co_return co_await std::move(running);
}

asio::awaitable<CommandResult> export_when_ready(Caller caller, const std::atomic<api::ApiState*>* slot,
                                                 std::chrono::steady_clock::duration wait) {
  api::ApiState* state = co_await wait_for_api_state(*slot, wait);
  if (state == nullptr) {
    co_return refuse(kCommandFailed);
  }
  auto running = commands::export_account_data(std::move(caller), *state);
  co_return co_await std::move(running);
}

// One handler per command. The primary template has no body, so a command without its own
// specialisation below is a compile error in `wire_commands`, not an answer at run time.
template <CommandId Id> CommandHandler handler_for(const CommandServices& services) = delete;

template <> CommandHandler handler_for<CommandId::kRetryConnection>(const CommandServices& services) {
  // Addresses are captured, not the objects, and they are dereferenced only once the coroutine
  // runs, so both objects must still exist then.
  return AsyncCommand([updater = &services.updater,
                       windows = &services.hand_over](Caller caller, const Arguments& /*arguments*/) {
    return hand_over(std::move(caller), updater, windows);
  });
}

template <> CommandHandler handler_for<CommandId::kOpenWebsite>(const CommandServices& services) {
  return SyncCommand([browser = &services.browser](const Caller& caller, const Arguments&) {
    return commands::open_website(caller, *browser);
  });
}

template <> CommandHandler handler_for<CommandId::kGetAppInfo>(const CommandServices& /*services*/) {
  return SyncCommand([](const Caller& caller, const Arguments&) { return commands::get_app_info(caller); });
}

template <> CommandHandler handler_for<CommandId::kGetUpdateStatus>(const CommandServices& services) {
  return SyncCommand([updater = &services.updater](const Caller& caller, const Arguments&) {
    return commands::get_update_status(caller, *updater);
  });
}

template <> CommandHandler handler_for<CommandId::kCheckForUpdates>(const CommandServices& services) {
  // The handler keeps its own copy of the context, as do the install and dismiss handlers below,
  // so the three reach the same updater.
  return AsyncCommand([context = services.updater_context](Caller caller, const Arguments& /*arguments*/) {
    return commands::check_for_updates(std::move(caller), *context);
  });
}

template <> CommandHandler handler_for<CommandId::kInstallPendingUpdate>(const CommandServices& services) {
  return AsyncCommand([context = services.updater_context](Caller caller, const Arguments& /*arguments*/) {
    return commands::install_pending_update(std::move(caller), *context);
  });
}

template <> CommandHandler handler_for<CommandId::kDismissUpdate>(const CommandServices& services) {
  return SyncCommand([context = services.updater_context](const Caller& caller, const Arguments&) {
    return commands::dismiss_update(caller, *context);
  });
}

template <> CommandHandler handler_for<CommandId::kDesktopRequest>(const CommandServices& services) {
  // The slot's address is captured rather than its present value: the API state may be stored
  // after the table is built, and each call reads it afresh.
  return AsyncCommand(
      [slot = &services.api_state, wait = services.api_state_wait](Caller caller, Arguments arguments) {
        // Arguments arrive by value here so that the request can be moved out of them instead of
        // copied.
        return request_when_ready(std::move(caller), std::get<commands::DesktopRequest>(std::move(arguments)),
                                  slot, wait);
      });
}

template <> CommandHandler handler_for<CommandId::kDesktopAction>(const CommandServices& services) {
  return SyncCommand([windows = &services.windows, browser = &services.browser](const Caller& caller,
                                                                                const Arguments& arguments) {
    return commands::desktop_action(caller, std::get<commands::DesktopAction>(arguments), *windows, *browser);
  });
}

template <> CommandHandler handler_for<CommandId::kExportAccountData>(const CommandServices& services) {
  return AsyncCommand([slot = &services.api_state,
                       wait = services.api_state_wait](Caller caller, const Arguments& /*arguments*/) {
    return export_when_ready(std::move(caller), slot, wait);
  });
}

// The analyzer of clang-tidy 14 loses track of the std::function objects moved into the array
// and reports a leak at the closing brace; every handler is owned by the array it returns.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
template <std::size_t... I>
CommandHandlers handlers_for(const CommandServices& services, std::index_sequence<I...> /*ids*/) {
  return CommandHandlers{handler_for<static_cast<CommandId>(I)>(services)...};
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

} // namespace

CommandHandlers wire_commands(const CommandServices& services) {
  return handlers_for(services, std::make_index_sequence<commands::kCommandCount>{});
}

// Looks once before any sleep, so a filled slot returns at once even with a limit of zero. With 50
// ms and a slot that stays empty it looks at about 0, 20, 40 and 60 ms: the deadline is tested
// before each sleep, so the wait can overrun by about one sleep.
asio::awaitable<api::ApiState*> wait_for_api_state(const std::atomic<api::ApiState*>& slot,
                                                   std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  api::ApiState* state = slot.load(std::memory_order_acquire);
  while (state == nullptr && std::chrono::steady_clock::now() < deadline) {
    co_await sleep_for(std::chrono::milliseconds(20));
    // Paired with a release store, the acquire load also makes visible what was written to the
    // state before its pointer was stored.
    state = slot.load(std::memory_order_acquire);
  }
  co_return state;
}

} // namespace qb
