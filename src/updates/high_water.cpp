/*
 * Keeps one JSON file that records the newest accepted release and whether its mandatory deadline
 * was reached, so that neither an older manifest nor a clock set back can undo them. A file read
 * passes a size limit, a strict parse and field checks, and the record counts only once
 * restore_high_water has verified its signature again. advance_high_water takes in a new release,
 * restore_at_startup publishes the recorded one, and commit_deadline records a passed deadline.
 * Each takes the persistence lock before reading and keeps it through its write; where the state
 * lock is held too, it is taken second.
 */
#include "updates/high_water.h"

#include <algorithm>
#include <compare>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qb/settings.h>

#include "platform/files.h"
#include "platform/known_folders.h"
#include "support/semver.h"
#include "updates/sha256.h"

namespace qb::updates {
namespace {

using Json = nlohmann::json;

constexpr const char* kPathUnavailable = "The updater state path was unavailable.";
constexpr const char* kRecordInvalid = "The persisted updater high-water mark was invalid.";
constexpr const char* kDigestMismatch = "The persisted updater payload digest did not match.";
constexpr const char* kVersionMismatch = "The persisted updater version did not match its signed payload.";
constexpr const char* kDirectoryUnavailable = "The updater state directory was unavailable.";
constexpr const char* kDirectoryNotCreated = "The updater state directory could not be created.";
constexpr const char* kNotSerialized = "The updater high-water mark could not be serialized.";
constexpr const char* kTooLarge = "The updater high-water mark was too large.";
constexpr const char* kStaleNotRemoved = "A stale updater state file could not be removed.";
constexpr const char* kNotCreated = "The updater high-water mark could not be created.";
constexpr const char* kNotWritten = "The updater high-water mark could not be written.";
constexpr const char* kNotCommitted = "The updater high-water mark could not be committed.";
constexpr const char* kLockUnavailable = "The updater persistence lock was unavailable.";
constexpr const char* kNotRead = "The updater high-water mark could not be read.";
constexpr const char* kReleaseVersionInvalid = "A release version was invalid.";
constexpr const char* kReleaseVersionPrerelease =
    "A stable release version contained a prerelease identifier.";
constexpr const char* kOlderThanHighWater = "The signed manifest was older than the high-water mark.";
constexpr const char* kChangedAtVersion = "The signed manifest changed at an existing version.";

// The encoded length of a 32,768-byte payload.
constexpr std::size_t kSignedManifestLimit = 43692;

// SHA-256 gives 32 bytes, hence 64 digits. Upper case is refused because digests are compared as
// plain text, where "AB" and "ab" would differ.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Parses one JSON value and refuses an object that names a member twice: a plain parse keeps
// one of the two silently, and the record must mean one thing to every reader.
std::optional<Json> parse_without_repeated_members(std::string_view text) {
  // One list of names for each object still open, the innermost last. A name is compared only
  // within its own object: {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} is refused.
  std::vector<std::vector<std::string>> open_objects;
  bool repeated = false;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end && !open_objects.empty()) {
      open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty() && parsed.is_string()) {
      auto& seen = open_objects.back();
      const auto& name = parsed.get_ref<const std::string&>();
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
        repeated = true;
      } else {
        seen.push_back(name);
      }
    }
    // True keeps every value, so the callback only watches. A repeat is remembered and judged
    // after the parse, together with syntax errors.
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) {
    return std::nullopt;
  }
  return value;
}

// Builds the record for commit_deadline when the file holds no usable one. The schema version is
// left at the default of HighWaterRecord, and write_high_water checks it before anything reaches
// the disk.
HighWaterRecord record_from(const PendingHighWater& pending, bool deadline_reached) {
  HighWaterRecord record;
  record.version = pending.version.to_string();
  record.payload_sha256 = pending.payload_sha256;
  record.mandatory_deadline_reached = deadline_reached;
  record.signed_manifest = pending.signed_manifest;
  record.manifest_signature = pending.manifest_signature;
  return record;
}

bool lists_deadline(const ReleaseRecord& release) {
  const auto& reasons = release.forced_reasons;
  return std::find(reasons.begin(), reasons.end(), ForcedReason::kMandatoryDeadline) != reasons.end();
}

// The failure path of the update check, for the restore: the status says "failed" with the
// generic message; an installable release stays installable.
void set_failed(UpdaterFields& fields) {
  // The offered release in status.update is left alone, so the pages can still name it beside the
  // error.
  fields.busy = Busy::kNone;
  fields.status.status = UpdateStatus::kFailed;
  fields.status.error = UserSentence(std::string(kCheckFailedMessage));
  fields.status.downloaded = 0;
  fields.status.total.reset();
  fields.status.can_install = fields.pending_install.has_value();
}

// Returns false in every case, so restore_at_startup can return the call itself: a failed restore
// does not force an update. The status is copied under the state lock and sent after the if block
// has released it. If the lock cannot be had, nothing is sent.
bool fail_restore(const HighWaterContext& context) {
  std::optional<UpdateStatusRecord> copy;
  if (auto locked = context.state->lock_state()) {
    set_failed(**locked);
    copy = (*locked)->status;
  }
  if (copy) {
    context.state->emit_update_status(*copy);
  }
  return false;
}

// The wall clock is compared with signed UTC deadlines; the monotonic clock measures elapsed time
// and does not move when the wall clock is set.
class SystemUpdaterClock final : public UpdaterClock {
public:
  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
};

} // namespace

// Checks form only: whether the signature, digest and version agree is left to restore_high_water.
// It runs after each parse in read_high_water and before each write, so a record that the reader
// would refuse is not written.
Result<void> validate_high_water_record(const HighWaterRecord& record) {
  if (record.schema_version != kHighWaterSchemaVersion) {
    return fail(kRecordInvalid);
  }
  // A prerelease such as 2.0.0-rc.1 parses as a semantic version but is refused here, since the
  // mark follows stable releases only.
  const auto version = SemVer::parse(record.version);
  if (!version || !version->is_stable()) {
    return fail(kRecordInvalid);
  }
  if (!is_lower_hex_digest(record.payload_sha256)) {
    return fail(kRecordInvalid);
  }
  // The limit bounds the decoding work. At four characters for every three bytes begun, 32,768
  // bytes make 10,923 groups and so 43,692 characters.
  if (!decode_signed_field(record.signed_manifest, kSignedManifestLimit)) {
    return fail(kRecordInvalid);
  }
  if (!decode_signature_field(record.manifest_signature)) {
    return fail(kRecordInvalid);
  }
  return {};
}

// Accepts exactly the members that serialize_high_water_record writes, with their exact types. An
// unknown extra member makes the count seven and fails, just as a missing one does.
Result<HighWaterRecord> parse_high_water_record(std::string_view text) {
  const auto json = parse_without_repeated_members(text);
  if (!json || !json->is_object() || json->size() != 6) {
    return fail(kRecordInvalid);
  }
  // Six distinct members, each of them one of the six names: exactly the member set.
  for (const char* name : {"schemaVersion", "version", "payloadSha256", "mandatoryDeadlineReached",
                           "signedManifest", "manifestSignature"}) {
    if (!json->contains(name)) {
      return fail(kRecordInvalid);
    }
  }
  const Json& schema = json->at("schemaVersion");
  const auto is_text = [&json](const char* name) { return json->at(name).is_string(); };
  // The types are settled before any get call, which would throw on a mismatch. A schema version
  // written as 1.0 is a floating-point value and is refused.
  if (!schema.is_number_integer() || !is_text("version") || !is_text("payloadSha256") ||
      !json->at("mandatoryDeadlineReached").is_boolean() || !is_text("signedManifest") ||
      !is_text("manifestSignature")) {
    return fail(kRecordInvalid);
  }
  // is_number_integer covers both signed and unsigned readings; the range check covers both.
  const bool in_range = schema.is_number_unsigned()
                            ? schema.get<std::uint64_t>() <= 255
                            : schema.get<std::int64_t>() >= 0 && schema.get<std::int64_t>() <= 255;
  if (!in_range) {
    return fail(kRecordInvalid);
  }
  HighWaterRecord record;
  // The range test must come first: without it, 257 would narrow to 1 and pass for another schema
  // version. Whether the number is the supported version is decided in validate_high_water_record.
  record.schema_version = static_cast<std::uint8_t>(schema.get<std::int64_t>());
  record.version = json->at("version").get<std::string>();
  record.payload_sha256 = json->at("payloadSha256").get<std::string>();
  record.mandatory_deadline_reached = json->at("mandatoryDeadlineReached").get<bool>();
  record.signed_manifest = json->at("signedManifest").get<std::string>();
  record.manifest_signature = json->at("manifestSignature").get<std::string>();
  return record;
}

Result<std::string> serialize_high_water_record(const HighWaterRecord& record) {
  // The ordered variant keeps members in the order of assignment, where the plain one would sort
  // them by name.
  nlohmann::ordered_json json;
  json["schemaVersion"] = record.schema_version;
  json["version"] = record.version;
  json["payloadSha256"] = record.payload_sha256;
  json["mandatoryDeadlineReached"] = record.mandatory_deadline_reached;
  json["signedManifest"] = record.signed_manifest;
  json["manifestSignature"] = record.manifest_signature;
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into an ordinary failure
    // for write_high_water.
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("serializing the record failed: ") + e.what());
  }
}

// Separates the outcomes because callers act differently on them: an absent file ends the start-up
// restore quietly, a read failure stops advance_high_water, and an invalid file may be replaced.
// kValid means well formed, not yet verified.
HighWaterRead read_high_water(const std::filesystem::path& path) {
  // A file over the limit must count as invalid, not as unreadable: an unreadable file stops
  // every check, while an invalid one is replaced by the next verified manifest. The bounded
  // read below refuses large files as a plain error, so their size is looked at first.
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  // An error from file_size is not reported here, as a missing file causes one too. The read below
  // tells a missing file from an unreadable one.
  if (!size_error && size > kHighWaterMaxBytes) {
    return {HighWaterReadKind::kInvalid, std::nullopt, "the file is larger than the limit"};
  }
  // One byte more than the limit is allowed, because the file can grow after its size was looked
  // at. A file of limit plus one is then read and classed as invalid below instead of as a read
  // failure.
  auto content = platform::read_file_limited(path, kHighWaterMaxBytes + 1);
  if (!content) {
    return {HighWaterReadKind::kReadFailure, std::nullopt, content.error().reason()};
  }
  // The outer result says whether reading worked; the inner optional is empty when there is no
  // file.
  if (!content->has_value()) {
    return {HighWaterReadKind::kAbsent, std::nullopt, {}};
  }
  if ((*content)->size() > kHighWaterMaxBytes) {
    return {HighWaterReadKind::kInvalid, std::nullopt, "the file is larger than the limit"};
  }
  auto record = parse_high_water_record(**content);
  if (!record) {
    return {HighWaterReadKind::kInvalid, std::nullopt, record.error().reason()};
  }
  if (auto valid = validate_high_water_record(*record); !valid) {
    return {HighWaterReadKind::kInvalid, std::nullopt, valid.error().reason()};
  }
  return {HighWaterReadKind::kValid, std::move(*record), {}};
}

Result<RestoredRelease> restore_high_water(const HighWaterRecord& record, std::string_view key,
                                           const ManifestSettings& settings) {
  // The signature comes first, so that the manifest parser below sees only bytes that the key has
  // signed.
  QB_TRY(auto payload, verify_signed_payload(record.signed_manifest, record.manifest_signature, key));
  QB_TRY(auto digest, sha256_hex_of(payload));
  // The recorded digest stands outside the signed payload, so it is computed again.
  // advance_high_water later uses it to tell whether a manifest changed at the same version.
  if (digest != record.payload_sha256) {
    return fail(kDigestMismatch);
  }
  QB_TRY(auto manifest, parse_signed_payload(payload, settings.domain_line, settings.platform));
  // The version is also a copy outside the payload. Without this test the mark could stand at a
  // version that no signed manifest names.
  if (manifest.version != record.version) {
    return fail(kVersionMismatch);
  }
  // The manifest is judged by the settings of the running build. A record that these settings
  // refuse is unusable, and advance_high_water then treats it as no record.
  QB_TRY(auto validated, validate_manifest(manifest, settings.release_host_suffix, settings.platform));
  return RestoredRelease{std::move(manifest), std::move(validated)};
}

// Puts the record in place through a temporary file and a rename, so a reader finds a whole
// record, old or new. The callers here hold the persistence lock throughout. An empty replacer
// selects platform::replace_file.
Result<void> write_high_water(const std::filesystem::path& path, const HighWaterRecord& record,
                              const FileReplacer& replace) {
  // A bare file name has an empty parent path and is refused, as it would land in the current
  // directory.
  const auto folder = path.parent_path();
  if (folder.empty() || !path.has_filename()) {
    return fail(kDirectoryUnavailable);
  }
  if (!platform::ensure_dir(folder)) {
    return fail(kDirectoryNotCreated);
  }
  // Tested before the temporary file is touched, so a bad record leaves the existing file as it
  // was.
  if (!validate_high_water_record(record)) {
    return fail(kRecordInvalid);
  }
  const auto content = serialize_high_water_record(record);
  if (!content) {
    return fail(kNotSerialized);
  }
  // The same bound as in read_high_water: a record of exactly the limit is written and can be read
  // back, one byte more is refused on both sides.
  if (content->size() > kHighWaterMaxBytes) {
    return fail(kTooLarge);
  }
  // The temporary name carries the process id, so two running programs never share one, and a
  // file left by a write that failed half-way is cleared by the next write of the same id.
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + string.
  std::string temp_name = ".";
  temp_name.append(path.filename().string())
      .append(".")
      .append(std::to_string(platform::process_id()))
      .append(".tmp");
  // The temporary file sits beside its target because a rename replaces a file in one step only
  // within one file system.
  const auto temp = folder / temp_name;
  if (!platform::remove_file(temp)) {
    return fail(kStaleNotRemoved);
  }
  auto replaced = replace ? replace(path, temp, *content) : platform::replace_file(path, temp, *content);
  if (!replaced) {
    // The step that failed decides the reason. Flushing the folder is the one step whose failure
    // counts as success.
    switch (replaced.error().step()) {
    case platform::FileStep::kCreate:
      return fail(kNotCreated);
    case platform::FileStep::kWrite:
    case platform::FileStep::kFlush:
    case platform::FileStep::kClose:
      return fail(kNotWritten);
    case platform::FileStep::kRename:
      return fail(kNotCommitted);
    case platform::FileStep::kFlushFolder:
      // The rename happened: every reader now sees the new record, whole. Reporting a failure
      // would make the caller act as if the old record were in force while the file says
      // otherwise (a deadline retried forever, a check failed after its release was recorded).
      // Only a power loss before the folder reaches the disk could bring the old one back.
      return {};
    }
    // Reached only for a step that the switch does not name; it counts as a failure, so the caller
    // does not take the record as written.
    return fail(kNotCommitted);
  }
  return {};
}

const UpdaterClock& system_updater_clock() {
  // Built at the first call and kept until the program ends, so contexts can hold on to the
  // reference.
  static const SystemUpdaterClock clock;
  return clock;
}

// The context keeps a plain pointer to the state, so the state must outlive the context and its
// copies. The data folder is looked up at each use, not once here.
HighWaterContext HighWaterContext::for_build(UpdaterState& state,
                                             std::function<void()> present_update_over_main) {
  HighWaterContext context;
  context.state = &state;
  context.data_dir = [] { return platform::app_data_dir(); };
  context.public_key = updater_public_key();
  context.settings = ManifestSettings::from_build();
  context.running_version = std::string(settings::kVersion);
  context.present_update_over_main = std::move(present_update_over_main);
  return context;
}

Result<std::filesystem::path> high_water_path(const HighWaterContext& context) {
  if (!context.data_dir) {
    return fail(kPathUnavailable);
  }
  auto folder = context.data_dir();
  // An empty folder is refused like a failed lookup: joined with the file name it would give a
  // path relative to the working directory.
  if (!folder || folder->empty()) {
    return fail(kPathUnavailable);
  }
  return *folder / kHighWaterFileName;
}

// Compares an already verified release with the record and stores it when it is newer or its
// deadline has newly passed. Returns whether the deadline counts as reached, and may add that
// reason to the release passed in. Verifying the release is the caller's duty.
Result<bool> advance_high_water(const HighWaterContext& context, VerifiedRelease& release,
                                std::string_view key) {
  // Held until return, so no other holder can change the file between the comparison and the
  // write.
  auto persistence = context.state->lock_persistence();
  if (!persistence) {
    return fail(kLockUnavailable);
  }
  QB_TRY(auto path, high_water_path(context));
  const HighWaterRead read = read_high_water(path);
  // The file may hold a newer release that cannot be seen right now. Going on would accept an
  // older manifest and overwrite the mark, so the check fails instead.
  if (read.kind == HighWaterReadKind::kReadFailure) {
    return fail(kNotRead);
  }
  // A damaged record, or one that no longer verifies, protects nothing: the next verified
  // manifest replaces it.
  std::optional<HighWaterRecord> record;
  if (read.kind == HighWaterReadKind::kValid && restore_high_water(*read.record, key, context.settings)) {
    record = read.record;
  }

  // Stays true when there is no usable record, so the first verified release is written without a
  // comparison.
  bool newer = true;
  if (record) {
    const auto recorded = SemVer::parse(record->version);
    if (!recorded) {
      return fail(kReleaseVersionInvalid);
    }
    if (!recorded->is_stable()) {
      return fail(kReleaseVersionPrerelease);
    }
    // Precedence compares numbers, not text: 1.10.0 ranks above 1.9.0. With 2.3.0 recorded, an
    // offered 2.2.9 fails here.
    const auto order = release.version.precedence(*recorded);
    if (order == std::strong_ordering::less) {
      return fail(kOlderThanHighWater);
    }
    if (order == std::strong_ordering::equal) {
      // Precedence ignores build metadata, so 2.3.0+a and 2.3.0+b rank equal and the texts are
      // compared as well. A different digest means that one version was signed with two contents.
      if (release.record.version != record->version || release.payload_sha256 != record->payload_sha256) {
        return fail(kChangedAtVersion);
      }
      newer = false;
    }
  }

  // These values stand for a newer release: it is written with its own deadline state, and the
  // flag of the release before it is not carried over.
  const bool reached = lists_deadline(release.record);
  bool flag = reached;
  bool write = true;
  // For the same release the flag can go from false to true but not back. Recorded true and now
  // false puts the reason back without a write; recorded false and now true writes; equal values
  // need no write.
  if (!newer) {
    if (record->mandatory_deadline_reached && !reached) {
      // The deadline was seen as reached before; a wall clock set back since cannot undo it.
      add_forced_reason(release.record, ForcedReason::kMandatoryDeadline);
      flag = true;
      write = false;
    } else if (reached && !record->mandatory_deadline_reached) {
      flag = true;
    } else {
      flag = record->mandatory_deadline_reached;
      write = false;
    }
  }
  if (write) {
    HighWaterRecord next;
    next.version = release.record.version;
    next.payload_sha256 = release.payload_sha256;
    next.mandatory_deadline_reached = flag;
    next.signed_manifest = release.signed_manifest;
    next.manifest_signature = release.manifest_signature;
    // A failed write fails the whole call, so the caller is not told of success for a release that
    // the file does not hold.
    QB_TRY_VOID(write_high_water(path, next, context.replace_file));
  }
  return flag;
}

// Offers the recorded release again without asking the endpoint. True means a newer release was
// restored and is forced; false covers a missing key, an absent file, nothing newer and every
// failure.
bool restore_at_startup(const HighWaterContext& context) {
  // Without a key no record can be verified, so the file is not read and the status is left alone.
  if (context.public_key.empty()) {
    return false;
  }
  auto persistence = context.state->lock_persistence();
  if (!persistence) {
    return fail_restore(context);
  }
  const auto path = high_water_path(context);
  if (!path) {
    return fail_restore(context);
  }
  HighWaterRead read = read_high_water(*path);
  // No file is the normal state before the first accepted release, so it is not shown as a failed
  // check.
  if (read.kind == HighWaterReadKind::kAbsent) {
    return false;
  }
  if (read.kind != HighWaterReadKind::kValid) {
    return fail_restore(context);
  }
  HighWaterRecord& record = *read.record;
  auto restored = restore_high_water(record, context.public_key, context.settings);
  if (!restored) {
    return fail_restore(context);
  }
  auto release = evaluate_release(restored->manifest, restored->validated, context.running_version,
                                  context.clock->wall_now());
  if (!release) {
    return fail_restore(context);
  }
  // The recorded flag outweighs the present wall clock: a deadline once reached stays in force
  // after the clock is set back.
  if (record.mandatory_deadline_reached) {
    add_forced_reason(*release, ForcedReason::kMandatoryDeadline);
  }
  const auto running = SemVer::parse(context.running_version);
  if (!running) {
    return fail_restore(context);
  }
  if (restored->validated.version.precedence(*running) != std::strong_ordering::greater) {
    // The recorded release is installed, or older than what runs: nothing to offer.
    return false;
  }
  bool write_failed = false;
  // The deadline can pass while the program is not running; that is recorded here. The local
  // record changes only after the write succeeded, so deadline_committed below repeats what the
  // file holds.
  if (lists_deadline(*release) && !record.mandatory_deadline_reached) {
    HighWaterRecord reached = record;
    reached.mandatory_deadline_reached = true;
    if (write_high_water(*path, reached, context.replace_file)) {
      record = reached;
    } else {
      write_failed = true;
    }
  }
  // Released before the state lock is taken, so neither lock is held when the status is sent and a
  // page's reaction cannot wait on this function.
  persistence.reset();

  std::optional<UpdateStatusRecord> copy;
  if (auto locked = context.state->lock_state()) {
    UpdaterFields& fields = **locked;
    PendingHighWater pending;
    pending.payload_sha256 = record.payload_sha256;
    pending.signed_manifest = record.signed_manifest;
    pending.manifest_signature = record.manifest_signature;
    pending.deadline = restored->validated.mandatory_after;
    pending.version = restored->validated.version;
    // What the file says: a deadline whose write failed is not committed, so the watcher
    // keeps trying to record it.
    pending.deadline_committed = record.mandatory_deadline_reached;
    fields.pending_high_water = std::move(pending);
    // The record has nothing to fill pending_install with, so the release is shown as available
    // but cannot be installed yet.
    fields.pending_install.reset();
    fields.busy = Busy::kNone;
    fields.status.status = UpdateStatus::kAvailable;
    fields.status.update = *release;
    fields.status.error.reset();
    fields.status.downloaded = 0;
    fields.status.total.reset();
    fields.status.can_install = false;
    // Overrides the status set just above but keeps the update in it, so the release stays visible
    // beside the error.
    if (write_failed) {
      fields.status.status = UpdateStatus::kFailed;
      fields.status.error = UserSentence(std::string(kCheckFailedMessage));
    }
    copy = fields.status;
  }
  if (copy) {
    context.state->emit_update_status(*copy);
  }
  // Neither a failed write nor a missed state lock changes this answer: the release is forced for
  // this run even when the file could not say so.
  return release->forced;
}

// Records that the deadline of the named release passed. The watcher copied version and digest
// under an earlier lock, so they are compared again here. kSkipped leaves the watcher's entry
// unchanged, and it tries again next round.
DeadlineCommit commit_deadline(const HighWaterContext& context, std::string_view version,
                               std::string_view payload_sha256, DeadlinePresentation presentation) {
  if (context.public_key.empty()) {
    return DeadlineCommit::kSkipped;
  }
  auto persistence = context.state->lock_persistence();
  if (!persistence) {
    return DeadlineCommit::kSkipped;
  }
  // Taken after the persistence lock and held across the file work, so the pending release cannot
  // be exchanged between the comparison and the commit. Taking the two in the other order
  // elsewhere could deadlock.
  auto locked = context.state->lock_state();
  if (!locked) {
    return DeadlineCommit::kSkipped;
  }
  UpdaterFields& fields = **locked;
  if (!fields.pending_high_water || fields.pending_high_water->version.to_string() != version ||
      fields.pending_high_water->payload_sha256 != payload_sha256) {
    return DeadlineCommit::kSkipped;
  }
  // An installer that took over leaves the updater busy installing with nothing to install:
  // the program is on its way out, and the installed release makes the record moot.
  if (fields.busy == Busy::kInstall && !fields.pending_install) {
    return DeadlineCommit::kSkipped;
  }
  const PendingHighWater& pending = *fields.pending_high_water;
  // Kept for the comparison near the end, which decides whether a quiet retry has anything to
  // report.
  const UpdateStatusRecord before = fields.status;

  // Remains false when no path can be found, which is then handled like a failed write.
  bool committed = false;
  if (const auto path = high_water_path(context)) {
    const HighWaterRead read = read_high_water(*path);
    const bool usable = read.kind == HighWaterReadKind::kValid &&
                        restore_high_water(*read.record, context.public_key, context.settings).has_value();
    // An unreadable file is not overwritten, because it may hold the record of another release.
    // The watcher tries again later.
    if (read.kind == HighWaterReadKind::kReadFailure) {
      committed = false;
    } else if (!usable) {
      // The file is absent, damaged or no longer verifies, so a whole new record is made from the
      // pending release with the flag already set.
      committed = write_high_water(*path, record_from(pending, true), context.replace_file).has_value();
    } else if (read.record->version != version || read.record->payload_sha256 != payload_sha256) {
      // The file speaks for another release; this deadline is not ours to record there.
      return DeadlineCommit::kOtherRelease;
    } else if (read.record->mandatory_deadline_reached) {
      // The file already says so, for instance after an earlier commit; only the state in memory
      // has to catch up.
      committed = true;
    } else {
      // Only the flag changes; the signed fields are carried over from the record just verified.
      HighWaterRecord reached = *read.record;
      reached.mandatory_deadline_reached = true;
      committed = write_high_water(*path, reached, context.replace_file).has_value();
    }
  }

  fields.pending_high_water->deadline_committed = committed;
  // Done even when the write failed: the deadline has passed for this run, whatever the disk
  // holds.
  if (fields.status.update) {
    add_forced_reason(*fields.status.update, ForcedReason::kMandatoryDeadline);
  }
  // While a download or an install is running, its status stays; a failed write is shown only when
  // the updater is idle.
  if (!committed && fields.busy == Busy::kNone) {
    fields.status.status = UpdateStatus::kFailed;
    fields.status.error = UserSentence(std::string(kCheckFailedMessage));
  }
  fields.status.can_install = fields.pending_install.has_value() && fields.busy == Busy::kNone;
  const UpdateStatusRecord copy = fields.status;
  // Both locks go before the status is sent and the window callback runs, since either may lead
  // back into code that takes them.
  locked.reset();
  persistence.reset();

  // A quiet retry that changed nothing tells the pages nothing new.
  if (presentation == DeadlinePresentation::kPresent || copy != before) {
    context.state->emit_update_status(copy);
  }
  if (presentation == DeadlinePresentation::kPresent && context.present_update_over_main) {
    context.present_update_over_main();
  }
  // kFailed makes the watcher call again next round, quietly. After kCommitted, deadline_committed
  // keeps it from calling again for this release.
  return committed ? DeadlineCommit::kCommitted : DeadlineCommit::kFailed;
}

} // namespace qb::updates
