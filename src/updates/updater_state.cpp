/*
 * Gives callers locked access to one shared set of updater fields, answers short questions about
 * them, and turns the status record into JSON. The queries go through lock_state and release the
 * lock on return, so two calls in a row may see different states. A failed lock becomes an empty
 * optional, and each query picks its own fallback.
 */
#include "updates/updater_state.h"

#include <array>
#include <system_error>

namespace qb::updates {

std::string_view update_status_text(UpdateStatus status) {
  static constexpr std::array<std::string_view, 6> kTexts{"idle",     "checking", "available",
                                                          "upToDate", "failed",   "installing"};
  // The texts are indexed by enum value, so their order must follow UpdateStatus; at() throws for
  // a value past the sixth.
  return kTexts.at(static_cast<std::size_t>(status));
}

nlohmann::ordered_json to_json(const UpdateStatusRecord& record) {
  // ordered_json writes keys in insertion order, so reordering these assignments changes the
  // output.
  nlohmann::ordered_json out;
  out["status"] = update_status_text(record.status);
  out["update"] = record.update ? to_json(*record.update) : nlohmann::ordered_json(nullptr);
  out["error"] =
      record.error ? nlohmann::ordered_json(record.error->text()) : nlohmann::ordered_json(nullptr);
  out["downloaded"] = record.downloaded;
  out["total"] = record.total ? nlohmann::ordered_json(*record.total) : nlohmann::ordered_json(nullptr);
  out["canInstall"] = record.can_install;
  return out;
}

std::optional<UpdaterState::Locked> UpdaterState::lock_state() const {
  // std::mutex::lock reports a failure to lock (for example a deadlock the system detects)
  // as an exception; the callers treat that as "the state cannot be read".
  try {
    std::unique_lock lock(state_mutex_);
    // The lock moves into the result and is held until that object is destroyed. The mutex is not
    // recursive, so a holder must not call the queries below.
    return Locked(std::move(lock), &fields_);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::optional<std::unique_lock<std::mutex>> UpdaterState::lock_persistence() const {
  try {
    return std::unique_lock(persistence_mutex_);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void UpdaterState::emit_update_status(const UpdateStatusRecord& record) const {
  if (sink_ != nullptr) {
    sink_->emit_update_status(record);
  }
}

std::optional<UpdateStatusRecord> UpdaterState::status_copy() const {
  auto locked = lock_state();
  if (!locked) {
    return std::nullopt;
  }
  return (*locked)->status;
}

bool UpdaterState::update_check_running() const {
  auto locked = lock_state();
  return locked && (*locked)->busy == Busy::kCheck;
}

bool UpdaterState::update_should_be_offered() const {
  auto locked = lock_state();
  if (!locked) {
    return false;
  }
  const auto& fields = **locked;
  if (!fields.status.update) {
    return false;
  }
  const auto& update = *fields.status.update;
  // With "1.2.0" dismissed, an unforced "1.2.0" gives false and "1.3.0" gives true.
  return update.forced || !fields.dismissed_version || *fields.dismissed_version != update.version;
}

bool UpdaterState::update_blocks_workspace() const {
  auto locked = lock_state();
  if (!locked) {
    // An unreadable state counts as blocking, so a forced update is not bypassed by a lock
    // failure.
    return true;
  }
  const auto& fields = **locked;
  return fields.status.update && fields.status.update->forced;
}

} // namespace qb::updates
