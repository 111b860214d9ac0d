#pragma once

// Which code answers each command: the program's handler table, built from the services the
// commands need. Every command gets its handler here, and a command left out does not build.

#include <atomic>
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "api/api_state.h"
#include "connectivity/retry_connection.h"
#include "lib/command_router.h"
#include "lib/window_ops.h"
#include "platform/browser.h"
#include "updates/updater.h"
#include "updates/updater_state.h"

namespace qb {

// How long a workspace command waits for the account state while the start-up still builds it
// (the key store may take a couple of seconds to answer).
inline constexpr std::chrono::milliseconds kApiStateWait{10'000};

// What the commands work with. Everything referenced must outlive the router's tasks.
struct CommandServices {
  platform::BrowserOpener& browser;
  // The window moves of the shell; used on the UI thread only, by synchronous commands.
  WindowOps& windows;
  const updates::UpdaterState& updater;
  std::shared_ptr<const updates::UpdaterContext> updater_context;
  // The hand-over's window work, forwarded to the UI thread.
  connectivity::HandOverWindows& hand_over;
  // The account state once the start-up has built it, null until then.
  const std::atomic<api::ApiState*>& api_state;
  std::chrono::steady_clock::duration api_state_wait = kApiStateWait;
};

CommandHandlers wire_commands(const CommandServices& services);

// Waits (without holding a worker) until `slot` holds the account state or `limit` passes;
// null when it never came.
asio::awaitable<api::ApiState*> wait_for_api_state(const std::atomic<api::ApiState*>& slot,
                                                   std::chrono::steady_clock::duration limit);

} // namespace qb
