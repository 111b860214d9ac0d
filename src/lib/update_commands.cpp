#include "lib/update_commands.h"

#include <chrono>
#include <utility>

#include "support/runtime.h"

namespace qb::commands {

CommandResult get_update_status(const Caller& caller, const updates::UpdaterState& state) {
  if (auto allowed = check_caller(CommandId::kGetUpdateStatus, caller); !allowed) {
    return tl::unexpected(allowed.error());
  }
  auto record = updates::get_update_status(state);
  if (!record) {
    return tl::unexpected(record.error());
  }
  return JsonText::of(updates::to_json(*record));
}

asio::awaitable<CommandResult> check_for_updates(Caller caller, const updates::UpdaterContext& context) {
  if (auto allowed = check_caller(CommandId::kCheckForUpdates, caller); !allowed) {
    co_return tl::unexpected(allowed.error());
  }
  auto checking = updates::check_for_updates(context);
  auto record = co_await std::move(checking);
  if (!record) {
    co_return tl::unexpected(record.error());
  }
  co_return JsonText::of(updates::to_json(*record));
}

CommandResult dismiss_update(const Caller& caller, const updates::UpdaterContext& context) {
  if (auto allowed = check_caller(CommandId::kDismissUpdate, caller); !allowed) {
    return tl::unexpected(allowed.error());
  }
  if (auto dismissed = updates::dismiss_update_core(context); !dismissed) {
    return tl::unexpected(dismissed.error());
  }
  return JsonText();
}

asio::awaitable<CommandResult> install_pending_update(Caller caller, const updates::UpdaterContext& context) {
  if (auto allowed = check_caller(CommandId::kInstallPendingUpdate, caller); !allowed) {
    co_return tl::unexpected(allowed.error());
  }
  auto installing = updates::install_pending_update(context);
  auto answer = co_await std::move(installing);
  if (!answer) {
    co_return tl::unexpected(answer.error());
  }
  if (*answer == updates::InstallAnswer::kProgramEnding) {
    // The installer runs and the program is shutting down; the page gets no answer. The wait
    // ends when the runtime stops on the way out.
    for (;;) {
      co_await sleep_for(std::chrono::hours(1));
    }
  }
  co_return JsonText();
}

} // namespace qb::commands
