#pragma once

// The high-water record: a small JSON file that remembers the newest signed release manifest
// this installation accepted, and whether that release's mandatory deadline was reached. It
// refuses rollbacks across restarts, keeps a reached deadline reached when the wall clock is
// set back, and lets a verified release block the workspace again at start-up while offline.
//
// The file keeps the signed texts themselves, so every use verifies them again with the
// updater public key; a record that fails verification is treated as absent, never trusted.
// Every reason here is internal: the pages only ever see the update check's generic sentence.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "support/result.h"
#include "updates/manifest.h"
#include "updates/updater_state.h"

namespace qb::updates {

inline constexpr std::string_view kHighWaterFileName = "desktop-update-high-water.json";
inline constexpr std::size_t kHighWaterMaxBytes = 98304;
inline constexpr std::uint8_t kHighWaterSchemaVersion = 2;

// The one message the pages see when a check (or the restore, or a deadline commit) fails.
inline constexpr std::string_view kCheckFailedMessage =
    "Quenbrastile could not check for updates. Please try again.";

struct HighWaterRecord {
  std::uint8_t schema_version = kHighWaterSchemaVersion;
  std::string version;
  std::string payload_sha256;
  bool mandatory_deadline_reached = false;
  std::string signed_manifest;
  std::string manifest_signature;

  friend bool operator==(const HighWaterRecord&, const HighWaterRecord&) = default;
};

// The format rules a record must meet before anything trusts its texts: schema 2, a stable
// version, a lowercase SHA-256 digest, and the two signed fields in their canonical encodings.
Result<void> validate_high_water_record(const HighWaterRecord& record);

// Reads the JSON text of a record: exactly the six members with their JSON types, none
// repeated, nothing after the value. Does not apply validate_high_water_record.
Result<HighWaterRecord> parse_high_water_record(std::string_view text);

// The compact JSON of a record, members in the file's order. Fails only for texts that are
// not UTF-8, which a validated record never has.
Result<std::string> serialize_high_water_record(const HighWaterRecord& record);

enum class HighWaterReadKind : std::uint8_t {
  kAbsent,      // There is no file.
  kReadFailure, // The file exists but could not be read; nothing may overwrite it blindly.
  kInvalid,     // The file was read, but is too large or not a valid record.
  kValid,
};

struct HighWaterRead {
  HighWaterReadKind kind = HighWaterReadKind::kAbsent;
  std::optional<HighWaterRecord> record; // only for kValid
  std::string detail;                    // what went wrong, for diagnostics and tests
};

HighWaterRead read_high_water(const std::filesystem::path& path);

struct RestoredRelease {
  SignedReleaseManifest manifest;
  ValidatedManifest validated;
};

// Verifies the record's signed texts again and checks that they are what the record claims.
Result<RestoredRelease> restore_high_water(const HighWaterRecord& record, std::string_view key,
                                           const ManifestSettings& settings);

// How a record's bytes reach the disk: platform::replace_file, or a test's stand-in that fails
// at a chosen step.
using FileReplacer = std::function<Result<void, platform::FileError>(
    const std::filesystem::path& target, const std::filesystem::path& temp, std::string_view content)>;

// Replaces the file through a temporary file, flush and rename; the file holds the previous
// record or the new one, never a part of either. Once the rename has happened the new record
// is the file's content, so a folder flush that fails after it still counts as written.
Result<void> write_high_water(const std::filesystem::path& path, const HighWaterRecord& record,
                              const FileReplacer& replace = {});

// The two clocks the updater reads. The wall clock says when a signed deadline is due; the
// monotonic clock keeps a deadline from being delayed when someone sets the wall clock back.
class UpdaterClock {
public:
  virtual ~UpdaterClock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

// The system's clocks.
const UpdaterClock& system_updater_clock();

// What the high-water operations need from the running program. The shell builds one with
// for_build(); tests point the folder, key, domain values and clocks at their own.
struct HighWaterContext {
  UpdaterState* state = nullptr;
  // The application data folder; the record lives directly inside it.
  std::function<Result<std::filesystem::path>()> data_dir;
  // UPDATER_PUBLIC_KEY with surrounding whitespace removed; empty disables the updater.
  std::string public_key;
  ManifestSettings settings;
  std::string running_version;
  // Presents the Update window over the workspace; its failure is ignored.
  std::function<void()> present_update_over_main;
  const UpdaterClock* clock = &system_updater_clock();
  // Empty: platform::replace_file. Tests put a replacer here that fails at a chosen step.
  FileReplacer replace_file;

  static HighWaterContext for_build(UpdaterState& state, std::function<void()> present_update_over_main);
};

Result<std::filesystem::path> high_water_path(const HighWaterContext& context);

// Run after each successful verify_update_response: refuses an older manifest or a changed
// one at a seen version, merges the deadline flag both ways (it may add "mandatory-deadline"
// to release.record), and records a newer release. Returns whether the file now says the
// release's deadline was reached.
Result<bool> advance_high_water(const HighWaterContext& context, VerifiedRelease& release,
                                std::string_view key);

// Once at start-up, before the first check: shows a recorded release that is newer than the
// running program as "available" (or the status "failed" when the record cannot be used).
// Returns whether that release is forced, so the shell presents the Update window.
bool restore_at_startup(const HighWaterContext& context);

// What commit_deadline did.
enum class DeadlineCommit : std::uint8_t {
  kSkipped,      // Nothing: no key, no lock, another release on offer, or the program is ending.
  kCommitted,    // The file says the deadline was reached.
  kFailed,       // The file could not be made to say so; the status says the check failed.
  kOtherRelease, // The file speaks for another release; nothing was changed.
};

// Whether commit_deadline presents the Update window. The watcher presents it once when a
// deadline falls due and stays quiet while it only retries a write that keeps failing.
enum class DeadlinePresentation : std::uint8_t { kPresent, kQuiet };

// Records that the offered release's deadline was reached, marks the release forced, emits
// the status and presents the Update window. Does nothing unless the offered release is still
// version/payload_sha256. Once an installer has taken over (the updater stays busy installing
// with nothing left to install), the program is ending and nothing is written any more.
DeadlineCommit commit_deadline(const HighWaterContext& context, std::string_view version,
                               std::string_view payload_sha256,
                               DeadlinePresentation presentation = DeadlinePresentation::kPresent);

} // namespace qb::updates
