/*
 * Carries a failure note from disk into the updater state and words the sentence shown for it. At
 * start-up the path comes from the context's data folder, a size check and a bounded read come
 * before the parser, and a version comparison decides whether the note is kept or deleted. A kept
 * note stays on disk as well as in the state until forget_install_failure clears both. Faults
 * along the way end in a quiet return, so the callers are told nothing.
 */
#include "updates/install_failure.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "support/semver.h"
#include "updates/high_water.h"
#include "updates/updater_state.h"

namespace qb::updates {
namespace {

struct ReasonName {
  std::string_view word;
  InstallFailureReason reason;
};

// Matching is exact, case included. A new reason needs a row here, a larger array size and a case
// in install_failure_sentence.
constexpr std::array<ReasonName, 5> kReasons{{
    {"no-space", InstallFailureReason::kNoSpace},
    {"still-running", InstallFailureReason::kStillRunning},
    {"busy", InstallFailureReason::kBusy},
    {"damaged", InstallFailureReason::kDamaged},
    {"failed", InstallFailureReason::kFailed},
}};

// Calling an empty std::function throws, so a context without a folder callback becomes an
// ordinary failure first.
Result<std::filesystem::path> note_path(const HighWaterContext& context) {
  if (!context.data_dir) {
    return fail("no application data folder");
  }
  QB_TRY(auto folder, context.data_dir());
  return folder / kInstallFailureFile;
}

} // namespace

Result<InstallFailureNote> parse_install_failure(std::string_view text) {
  // Parsed without exceptions: a malformed note is refused, never thrown across the updater.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return fail("the note is not a JSON object");
  }
  // The lookups below use operator[] on a const object, which is only defined for members that
  // exist.
  if (json.size() != 2 || !json.contains("version") || !json.contains("reason")) {
    return fail("the note must have exactly the members version and reason");
  }
  const auto& version = json["version"];
  const auto& reason = json["reason"];
  // get<std::string>() throws for any other JSON type, so the types are settled before it is
  // called.
  if (!version.is_string() || !reason.is_string()) {
    return fail("the note's members must be strings");
  }
  InstallFailureNote note;
  note.version = version.get<std::string>();
  if (!SemVer::parse(note.version)) {
    return fail("the note's version is not a Semantic Versioning text");
  }
  const auto word = reason.get<std::string>();
  for (const auto& [name, value] : kReasons) {
    if (word == name) {
      note.reason = value;
      return note;
    }
  }
  return fail("the note's reason is not one the installer writes");
}

// Version 2.1.0 with kFailed gives "The update to Quenbrastile 2.1.0 could not be installed, so
// the version you had started again."
UserSentence install_failure_sentence(const InstallFailureNote& note) {
  const std::string head = "The update to Quenbrastile " + note.version;
  constexpr std::string_view kTail = ", so the version you had started again.";
  std::string because;
  switch (note.reason) {
  case InstallFailureReason::kNoSpace:
    because = " was not installed because there was not enough free disk space";
    break;
  case InstallFailureReason::kStillRunning:
    because = " was not installed because Quenbrastile did not close in time";
    break;
  case InstallFailureReason::kBusy:
    because = " was not installed because another installation was running";
    break;
  case InstallFailureReason::kDamaged:
    because = " was not installed because the downloaded installer was damaged";
    break;
  case InstallFailureReason::kFailed:
    because = " could not be installed";
    break;
  }
  return UserSentence(head + because + std::string(kTail));
}

void restore_install_failure(const HighWaterContext& context) {
  const auto path = note_path(context);
  if (!path) {
    return;
  }
  // A file over the limit is not a note the installer wrote: it is removed like any other bad
  // note. The bounded read refuses it as a plain error, so its size is looked at first.
  std::error_code size_error;
  // The limit is inclusive: 1024 bytes go on to the read, 1025 are removed. A missing file sets
  // size_error and falls through to the read.
  if (const auto size = std::filesystem::file_size(*path, size_error);
      !size_error && size > kInstallFailureMaxBytes) {
    (void)platform::remove_file(*path);
    return;
  }
  auto content = platform::read_file_limited(*path, kInstallFailureMaxBytes);
  if (!content || !content->has_value()) {
    // Absent, or unreadable this time: nothing to show now.
    return;
  }
  auto note = parse_install_failure(**content);
  const auto running = SemVer::parse(context.running_version);
  // The placeholder failure keeps note from being dereferenced when parsing failed.
  const auto failed = note ? SemVer::parse(note->version) : Result<SemVer>(fail("no note"));
  // While 2.1.0 runs, a note about 2.2.0 is kept, and one about 2.1.0 or 2.0.9 is removed.
  if (!note || !running || !failed || !std::is_gt(failed->precedence(*running))) {
    // Not a note, or one about a release that runs now or is older: it tells nothing any more.
    (void)platform::remove_file(*path);
    return;
  }
  // Without the lock the state stays as it was, and the file remains for the next start.
  if (auto locked = context.state->lock_state()) {
    (*locked)->install_failure = std::move(*note);
  }
}

void forget_install_failure(const HighWaterContext& context) {
  bool had = false;
  if (auto locked = context.state->lock_state()) {
    had = (*locked)->install_failure.has_value();
    (*locked)->install_failure.reset();
  }
  // The file is touched only after the lock's scope has ended, and only if the state held a note.
  if (had) {
    if (const auto path = note_path(context)) {
      (void)platform::remove_file(*path);
    }
  }
}

} // namespace qb::updates
