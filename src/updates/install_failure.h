#pragma once

// Why the last update was not installed. The installer's update guard writes
// "update-install-failure.json" into the application data folder when an installation started
// by the program fails, and starts the version that was running before. That version reads the
// note at start-up: while the failed release is on offer, it shows as a failed installation
// with the reason, instead of installing again by itself and failing the same way. The note
// stays until the user starts another installation or a newer version runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qb::updates {

class UpdaterState;
struct HighWaterContext;

inline constexpr std::string_view kInstallFailureFile = "update-install-failure.json";
// The note is one short line; anything larger is not one.
inline constexpr std::size_t kInstallFailureMaxBytes = 1024;

enum class InstallFailureReason : std::uint8_t {
  kNoSpace,      // "no-space": not enough free disk space for the new version or its unpacking
  kStillRunning, // "still-running": the running program did not end in time
  kBusy,         // "busy": another installation held the install lock
  kDamaged,      // "damaged": the installer was incomplete or failed its own checksum
  kFailed,       // "failed": any other fault
};

struct InstallFailureNote {
  std::string version;
  InstallFailureReason reason = InstallFailureReason::kFailed;

  friend bool operator==(const InstallFailureNote&, const InstallFailureNote&) = default;
};

// Reads the note's text: a JSON object with exactly "version" (a Semantic Versioning text) and
// "reason" (one of the words above). Anything else is refused.
Result<InstallFailureNote> parse_install_failure(std::string_view text);

// The one sentence the About and Update windows show for the note.
UserSentence install_failure_sentence(const InstallFailureNote& note);

// Once at start-up, before the high-water record is restored: reads the note in the data
// folder into the state when it names a release newer than the running version. A note about
// this version or an older one (the update took place since) and a note that is not one are
// removed; a note that cannot be read now is left for the next start.
void restore_install_failure(const HighWaterContext& context);

// The user starts another installation: the note has served its purpose.
void forget_install_failure(const HighWaterContext& context);

} // namespace qb::updates
