#pragma once

// The four update commands as the pages call them: each checks its calling window first (the
// second layer behind the access table) and then hands over to the updater, which owns the
// window moves and the network work.

#include <asio/awaitable.hpp>

#include "lib/app_commands.h"
#include "lib/caller_checks.h"
#include "updates/updater.h"

namespace qb::commands {

// A copy of the update status record.
CommandResult get_update_status(const Caller& caller, const updates::UpdaterState& state);

// The record the check left, or the check's sentence.
asio::awaitable<CommandResult> check_for_updates(Caller caller, const updates::UpdaterContext& context);

// "Later": null, or the reason the Update window stays.
CommandResult dismiss_update(const Caller& caller, const updates::UpdaterContext& context);

// Downloads, verifies and starts the installer. When the installer runs and the program is
// ending, the command never answers; null when the program was kept running.
asio::awaitable<CommandResult> install_pending_update(Caller caller, const updates::UpdaterContext& context);

} // namespace qb::commands
