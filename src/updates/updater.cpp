#include "updates/updater.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <qb/settings.h>

#include "support/semver.h"

// GCC 12 at -O2 inlines asio's coroutine frame allocation (aligned_alloc) and its matching
// operator delete in the larger coroutines here, and then reports them as mismatched; they are
// asio's own pair, so the warning is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qb::updates {
namespace {

std::optional<std::string_view> busy_refusal(Busy busy) {
  switch (busy) {
  case Busy::kCheck:
    return kCheckInProgress;
  case Busy::kInstall:
    return kInstallInProgress;
  case Busy::kNone:
    break;
  }
  return std::nullopt;
}

bool lists_reason(const ReleaseRecord& record, ForcedReason reason) {
  return std::find(record.forced_reasons.begin(), record.forced_reasons.end(), reason) !=
         record.forced_reasons.end();
}

// The check ends through fail_check; the command fails with the same sentence.
unexpected<UserSentence> check_failed(UpdaterState& state, std::string_view message) {
  (void)fail_check(state, message);
  return refuse(message);
}

// A newer verified release: offer it (under the state lock), then move the windows.
StatusResult offer_release(const UpdaterContext& context, CheckKind kind, VerifiedRelease release,
                           const FacilityRecord& facility, bool deadline_committed) {
  PendingHighWater entry;
  entry.payload_sha256 = release.payload_sha256;
  entry.signed_manifest = release.signed_manifest;
  entry.manifest_signature = release.manifest_signature;
  entry.deadline = release.deadline;
  entry.version = release.version;
  entry.deadline_committed = deadline_committed;

  UpdaterState& state = context.state();
  UpdateStatusRecord record;
  bool was_forced = false;
  bool show = true;
  {
    auto locked = state.lock_state();
    if (!locked) {
      return refuse(kStateNotChanged);
    }
    auto& fields = **locked;
    was_forced = fields.status.update && fields.status.update->forced;
    // A deadline that was reached for this very release stays reached, even when the clock
    // has been set back since: the watcher (or an earlier check) recorded it.
    const auto& old = fields.pending_high_water;
    if (old && old->version.to_string() == entry.version.to_string() &&
        old->payload_sha256 == entry.payload_sha256 && fields.status.update &&
        lists_reason(*fields.status.update, ForcedReason::kMandatoryDeadline)) {
      add_forced_reason(release.record, ForcedReason::kMandatoryDeadline);
      entry.deadline_committed = entry.deadline_committed || old->deadline_committed;
    }
    fields.pending_install =
        PendingInstall{facility.download_url, facility.signature,       facility.request_headers,
                       facility.proxy,        release.installer.sha256, release.installer.size};
    fields.pending_high_water = std::move(entry);
    fields.busy = Busy::kNone;
    show = release.record.forced || fields.dismissed_version != release.record.version;
    fields.status =
        UpdateStatusRecord{UpdateStatus::kAvailable, release.record, std::nullopt, 0, std::nullopt, true};
    // The installation of this very release failed before this start: it is offered as a
    // failed installation that says why, so the Update window does not start the same
    // installation again by itself; the user retries it.
    if (fields.install_failure && fields.install_failure->version == release.record.version) {
      fields.status.status = UpdateStatus::kFailed;
      fields.status.error = install_failure_sentence(*fields.install_failure);
    }
    record = fields.status;
  }
  state.emit_update_status(record);
  if (release.record.forced) {
    context.windows->open_update_window_over_main();
  } else {
    if (was_forced) {
      context.windows->return_to_workspace();
    }
    if (show || kind == CheckKind::kManual) {
      context.windows->open_update_window();
    }
  }
  return record;
}

// The running version is the current release: nothing is on offer any more.
StatusResult report_up_to_date(const UpdaterContext& context, CheckKind kind) {
  UpdaterState& state = context.state();
  UpdateStatusRecord record;
  bool was_forced = false;
  {
    auto locked = state.lock_state();
    if (!locked) {
      return refuse(kStateNotChanged);
    }
    auto& fields = **locked;
    was_forced = fields.status.update && fields.status.update->forced;
    fields.pending_install.reset();
    fields.pending_high_water.reset();
    fields.busy = Busy::kNone;
    fields.status =
        UpdateStatusRecord{UpdateStatus::kUpToDate, std::nullopt, std::nullopt, 0, std::nullopt, false};
    record = fields.status;
  }
  state.emit_update_status(record);
  if (was_forced || kind == CheckKind::kAutomatic) {
    context.windows->return_to_workspace();
  }
  return record;
}

// Steps 9 and 10 of an installation: the state after the installer started (and whether the
// program now ends), or after a failure.
enum class InstallEnd : std::uint8_t { kStarted, kProgramEnding, kFailed };

Result<void, UserSentence> settle_install(UpdaterState& state, InstallEnd end) {
  const bool failed = end == InstallEnd::kFailed;
  UpdateStatusRecord record;
  {
    auto locked = state.lock_state();
    if (!locked) {
      return refuse(kStateNotChanged);
    }
    auto& fields = **locked;
    // When the installer takes over and the program is ending, the updater stays busy
    // installing: the shutdown that follows must not see an idle updater and start a check,
    // or write the high-water record, while the windows close.
    fields.busy = end == InstallEnd::kProgramEnding ? Busy::kInstall : Busy::kNone;
    if (failed) {
      fields.status.status = UpdateStatus::kFailed;
      fields.status.error = UserSentence(std::string(kInstallFailed));
      fields.status.can_install = true;
    } else {
      fields.status.status = UpdateStatus::kInstalling;
      fields.status.error.reset();
      fields.status.can_install = false;
      fields.pending_install.reset();
    }
    record = fields.status;
  }
  state.emit_update_status(record);
  return {};
}

} // namespace

UpdaterContext UpdaterContext::for_build(UpdaterState& state, UpdaterWindows& windows,
                                         platform::UpdateInstaller& installer) {
  UpdaterContext context;
  context.high_water =
      HighWaterContext::for_build(state, [&windows] { windows.open_update_window_over_main(); });
  context.configure_check = []() -> Result<std::shared_ptr<UpdateCheckFacility>> {
    QB_TRY(auto network, http::Network::shared());
    return make_http_update_check(network,
                                  UpdateCheckSettings{std::string(settings::kUpdateEndpoint), kCheckTimeout,
                                                      UpdaterTransport::from_build()});
  };
  context.network = [] { return http::Network::shared(); };
  context.download.transport = UpdaterTransport::from_build();
  context.installer = &installer;
  context.windows = &windows;
  return context;
}

Result<void, UserSentence> begin_check(UpdaterState& state) {
  UpdateStatusRecord record;
  {
    auto locked = state.lock_state();
    if (!locked) {
      return refuse(kStateNotChanged);
    }
    auto& fields = **locked;
    if (auto refused = busy_refusal(fields.busy)) {
      return refuse(*refused);
    }
    fields.busy = Busy::kCheck;
    fields.status.status = UpdateStatus::kChecking;
    fields.status.error.reset();
    fields.status.downloaded = 0;
    fields.status.total.reset();
    fields.status.can_install = false;
    record = fields.status;
  }
  state.emit_update_status(record);
  return {};
}

UpdateStatusRecord fail_check(UpdaterState& state, std::string_view message) {
  UpdateStatusRecord record;
  {
    auto locked = state.lock_state();
    if (!locked) {
      // Nothing can be recorded; the caller still reports the failure it had.
      record.status = UpdateStatus::kFailed;
      record.error = UserSentence(std::string(message));
      return record;
    }
    auto& fields = **locked;
    fields.busy = Busy::kNone;
    fields.status.status = UpdateStatus::kFailed;
    fields.status.error = UserSentence(std::string(message));
    fields.status.downloaded = 0;
    fields.status.total.reset();
    fields.status.can_install = fields.pending_install.has_value();
    record = fields.status;
  }
  state.emit_update_status(record);
  return record;
}

asio::awaitable<StatusResult> run_update_check(const UpdaterContext& context, CheckKind kind) {
  UpdaterState& state = context.state();
  const std::string& key = context.high_water.public_key;
  if (key.empty()) {
    co_return check_failed(state, kNoPublicKey);
  }
  // A build whose endpoint template is not a URL cannot check at all; the check still ends
  // as a failure, so the updater is not left busy.
  auto facility = context.configure_check
                      ? context.configure_check()
                      : Result<std::shared_ptr<UpdateCheckFacility>>(fail("no check facility"));
  if (!facility || !*facility) {
    co_return check_failed(state, kCheckFailedMessage);
  }
  auto checking = (*facility)->check(context.high_water.running_version);
  auto answer = co_await std::move(checking);
  if (!answer || !answer->has_value()) {
    co_return check_failed(state, kCheckFailedMessage);
  }
  const FacilityUpdate& found = **answer;
  const auto now = context.high_water.clock->wall_now();
  auto release =
      verify_update_response(found.update.raw_json, found.update, key, now, context.high_water.settings);
  if (!release) {
    co_return check_failed(state, kCheckFailedMessage);
  }
  const auto running = SemVer::parse(found.update.current_version);
  if (!running) {
    co_return check_failed(state, kCheckFailedMessage);
  }
  // A release older than the running program is never offered, and never recorded.
  const auto order = release->version.precedence(*running);
  if (std::is_lt(order)) {
    co_return check_failed(state, kCheckFailedMessage);
  }
  auto committed = advance_high_water(context.high_water, *release, key);
  if (!committed) {
    co_return check_failed(state, kCheckFailedMessage);
  }
  if (std::is_gt(order)) {
    co_return offer_release(context, kind, std::move(*release), found.record, *committed);
  }
  co_return report_up_to_date(context, kind);
}

void start_automatic_check(std::shared_ptr<const UpdaterContext> context, Runtime& runtime) {
  UpdaterState& state = context->state();
  if (!begin_check(state)) {
    if (auto record = state.status_copy()) {
      state.emit_update_status(*record);
    }
    return;
  }
  runtime.spawn([](std::shared_ptr<const UpdaterContext> held) -> asio::awaitable<void> {
    auto checking = run_update_check(*held, CheckKind::kAutomatic);
    (void)co_await std::move(checking);
  }(std::move(context)));
}

asio::awaitable<StatusResult> check_for_updates(const UpdaterContext& context) {
  QB_CO_TRY_VOID(begin_check(context.state()));
  auto checking = run_update_check(context, CheckKind::kManual);
  co_return co_await std::move(checking);
}

StatusResult get_update_status(const UpdaterState& state) {
  auto record = state.status_copy();
  if (!record) {
    return refuse(kStateNotRead);
  }
  return *record;
}

Result<void, UserSentence> dismiss_update_core(const UpdaterContext& context) {
  {
    auto locked = context.state().lock_state();
    if (!locked) {
      return refuse(kStateNotChanged);
    }
    auto& fields = **locked;
    if (auto refused = busy_refusal(fields.busy)) {
      return refuse(*refused);
    }
    if (fields.status.update && fields.status.update->forced) {
      return refuse(kCannotDefer);
    }
    // The window closes while the lock is held, so no check can offer a release between the
    // decision and the close. The release counts as put off only once the window is gone: a
    // close that failed leaves the Update window up, and the offer must stay as it was.
    if (!context.windows->close_update_window()) {
      return refuse(kUpdateWindowNotClosed);
    }
    if (fields.status.update) {
      fields.dismissed_version = fields.status.update->version;
    }
  }
  context.windows->return_to_workspace();
  return {};
}

Result<PendingInstall, UserSentence> begin_install(const UpdaterContext& context) {
  if (context.high_water.public_key.empty()) {
    return refuse(kNoPublicKey);
  }
  UpdaterState& state = context.state();
  PendingInstall pending;
  UpdateStatusRecord record;
  {
    auto locked = state.lock_state();
    if (!locked) {
      return refuse(kInstallNotPrepared);
    }
    auto& fields = **locked;
    if (fields.busy == Busy::kInstall) {
      return refuse(kInstallInProgress);
    }
    if (fields.busy == Busy::kCheck) {
      return refuse(kCheckInProgress);
    }
    if (!fields.pending_install || !fields.status.can_install) {
      return refuse(kNothingToInstall);
    }
    fields.busy = Busy::kInstall;
    fields.status.status = UpdateStatus::kInstalling;
    fields.status.error.reset();
    fields.status.downloaded = 0;
    fields.status.total.reset();
    fields.status.can_install = false;
    pending = *fields.pending_install;
    record = fields.status;
  }
  state.emit_update_status(record);
  forget_install_failure(context.high_water);
  return pending;
}

std::string installer_file_name(std::string_view download_url) {
  const auto end = download_url.find_first_of("?#");
  download_url = download_url.substr(0, end);
  const auto slash = download_url.rfind('/');
  return std::string(slash == std::string_view::npos ? download_url : download_url.substr(slash + 1));
}

asio::awaitable<Result<InstallAnswer, UserSentence>> download_and_install(const UpdaterContext& context,
                                                                          PendingInstall pending) {
  UpdaterState& state = context.state();
  // Progress: every accepted chunk counts at once, without throttling, while the updater is
  // still installing.
  const std::uint64_t total = pending.installer_size;
  auto progress = [&state, total](std::uint64_t length) {
    UpdateStatusRecord record;
    {
      auto locked = state.lock_state();
      if (!locked || (*locked)->busy != Busy::kInstall) {
        return;
      }
      auto& status = (*locked)->status;
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - status.downloaded;
      status.downloaded += std::min(length, room);
      status.total = total;
      record = status;
    }
    state.emit_update_status(record);
  };

  Result<platform::InstallOutcome> installed = fail(std::string(kDownloadNotPrepared));
  auto network =
      context.network ? context.network() : Result<std::shared_ptr<http::Network>>(fail("no network"));
  if (network) {
    auto downloading = download_artifact(*network, pending, context.download, progress);
    auto artifact = co_await std::move(downloading);
    if (!artifact) {
      installed = unexpected(artifact.error());
    } else if (auto verified = verify_artifact_signature(artifact->prehash(), pending.signature,
                                                         context.high_water.public_key);
               !verified) {
      installed = unexpected(verified.error());
    } else if (context.installer == nullptr) {
      installed = fail("no install facility");
    } else {
      const auto parts = artifact->parts();
      installed = context.installer->install(installer_file_name(pending.download_url), parts);
    }
  }

  if (!installed) {
    QB_CO_TRY_VOID(settle_install(state, InstallEnd::kFailed));
    co_return refuse(kInstallFailed);
  }
  const bool ending = *installed == platform::InstallOutcome::kProgramEnding;
  QB_CO_TRY_VOID(settle_install(state, ending ? InstallEnd::kProgramEnding : InstallEnd::kStarted));
  co_return ending ? InstallAnswer::kProgramEnding : InstallAnswer::kStartedWithoutExit;
}

asio::awaitable<Result<InstallAnswer, UserSentence>> install_pending_update(const UpdaterContext& context) {
  QB_CO_TRY(auto pending, begin_install(context));
  auto installing = download_and_install(context, std::move(pending));
  co_return co_await std::move(installing);
}

} // namespace qb::updates
