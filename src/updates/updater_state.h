#pragma once

// The updater's shared state: the update status record the About and Update pages show, the
// release the user put off, what the updater is busy with, and what an installation and the
// high-water record need about the offered release. One instance lives for the whole process;
// the event-loop thread and the runtime's workers share it by reference.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/result.h"
#include "support/semver.h"
#include "updates/install_failure.h"
#include "updates/manifest.h"
#include "updates/rfc3339.h"

namespace qb::updates {

enum class UpdateStatus : std::uint8_t { kIdle, kChecking, kAvailable, kUpToDate, kFailed, kInstalling };

// "idle", "checking", "available", "upToDate", "failed", "installing".
std::string_view update_status_text(UpdateStatus status);

// The record the pages display; `to_json` keeps the published member order.
struct UpdateStatusRecord {
  UpdateStatus status = UpdateStatus::kIdle;
  std::optional<ReleaseRecord> update;
  // The sentence the pages show for a failure; never an internal reason.
  std::optional<UserSentence> error;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  bool can_install = false;

  friend bool operator==(const UpdateStatusRecord&, const UpdateStatusRecord&) = default;
};

// "status", "update", "error", "downloaded", "total", "canInstall".
nlohmann::ordered_json to_json(const UpdateStatusRecord& record);

enum class Busy : std::uint8_t { kNone, kCheck, kInstall };

// What the installation needs about the offered release: the update-check facility's own
// record of it and, from the verified manifest, the installer's digest and size.
struct PendingInstall {
  std::string download_url; // normalized
  std::string signature;
  std::vector<std::pair<std::string, std::string>> request_headers;
  std::optional<std::string> proxy;
  std::string installer_sha256;
  std::uint64_t installer_size = 0;

  friend bool operator==(const PendingInstall&, const PendingInstall&) = default;
};

// The offered release as the high-water record needs it to write the file again.
struct PendingHighWater {
  std::string payload_sha256;
  std::string signed_manifest;
  std::string manifest_signature;
  std::optional<ReleaseInstant> deadline;
  SemVer version;
  // The file already says mandatoryDeadlineReached for this release.
  bool deadline_committed = false;
};

// Every member guarded by the state lock.
struct UpdaterFields {
  UpdateStatusRecord status;
  std::optional<std::string> dismissed_version;
  Busy busy = Busy::kNone;
  std::optional<PendingInstall> pending_install;
  std::optional<PendingHighWater> pending_high_water;
  // Why the last installation of a release failed, as the installer's guard recorded it.
  std::optional<InstallFailureNote> install_failure;
};

// Where "update-status" events go. The shell implements it and forwards each record to the
// About and Update windows that are open; emitting never blocks on a window.
class UpdateEventSink {
public:
  virtual ~UpdateEventSink() = default;
  virtual void emit_update_status(const UpdateStatusRecord& record) = 0;
};

class UpdaterState {
public:
  // Access to the fields while the state lock is held.
  class Locked {
  public:
    UpdaterFields& operator*() noexcept { return *fields_; }
    UpdaterFields* operator->() noexcept { return fields_; }

  private:
    friend class UpdaterState;
    Locked(std::unique_lock<std::mutex> lock, UpdaterFields* fields)
        : lock_(std::move(lock)), fields_(fields) {}
    std::unique_lock<std::mutex> lock_;
    UpdaterFields* fields_;
  };

  UpdaterState() = default;
  UpdaterState(const UpdaterState&) = delete;
  UpdaterState& operator=(const UpdaterState&) = delete;
  UpdaterState(UpdaterState&&) = delete;
  UpdaterState& operator=(UpdaterState&&) = delete;
  ~UpdaterState() = default;

  // The sink is set once by the shell before any task runs; until then events are dropped.
  void set_event_sink(UpdateEventSink* sink) noexcept { sink_ = sink; }

  // Takes the state lock; nothing when the lock cannot be taken. Held briefly, never across
  // network input or output or an event emission.
  std::optional<Locked> lock_state() const;
  // Takes the persistence lock (taken before the state lock when both are needed).
  std::optional<std::unique_lock<std::mutex>> lock_persistence() const;

  // Sends one record to the pages; call it after releasing the state lock.
  void emit_update_status(const UpdateStatusRecord& record) const;

  // A copy of the status record; nothing when the lock cannot be taken.
  std::optional<UpdateStatusRecord> status_copy() const;

  // True while a check runs; false when the state cannot be read.
  bool update_check_running() const;
  // False without an update; otherwise true when it is forced, nothing was put off, or what
  // was put off is another version. False when the state cannot be read.
  bool update_should_be_offered() const;
  // True when the update on offer is forced, and also when the state cannot be read.
  bool update_blocks_workspace() const;

private:
  mutable std::mutex state_mutex_;
  mutable std::mutex persistence_mutex_;
  mutable UpdaterFields fields_;
  UpdateEventSink* sink_ = nullptr;
};

} // namespace qb::updates
