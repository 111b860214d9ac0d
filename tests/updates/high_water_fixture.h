/*
 * Turns a ReleaseSpec into a signed JSON response, runs that through verify_update_response to get
 * a VerifiedRelease, and can reduce the result to a HighWaterRecord for the disk. ProgramRun joins
 * an UpdaterState and a HighWaterContext to the test's folder, key and clock, so a second
 * ProgramRun on the same folder behaves like a later start of the program. The domain line and
 * host suffix used when signing must match the ManifestSettings used when verifying, or the
 * release is rejected. The clock and the sink lock their own data, so they can be used from
 * several threads.
 */
#pragma once

// Shared pieces of the high-water tests: a private folder per test, clocks the test moves by
// hand, an event sink that keeps what was emitted, and verified releases built from real
// signed responses (so the record's texts verify exactly as they would in the program).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "minisign_signer.h"
#include "platform/platform_identity.h"
#include "support/base64.h"
#include "support/semver.h"
#include "support/url.h"
#include "updates/high_water.h"
#include "updates/manifest.h"
#include "updates/sha256.h"
#include "updates/updater_state.h"

namespace qb::updates::testing {

// Whether a release record lists the mandatory deadline among the reasons it is forced.
inline bool has_deadline_reason(const ReleaseRecord& record) {
  return std::find(record.forced_reasons.begin(), record.forced_reasons.end(),
                   ForcedReason::kMandatoryDeadline) != record.forced_reasons.end();
}

// Stands before the manifest JSON in the signed payload and goes into ManifestSettings again for
// verifying; both sides need the same bytes, the final newline included.
inline const std::string kHwDomainLine = "quenbrastile-high-water-tests-v1\n";
inline const std::string kHwHostSuffix = ".releases.example.test";
// Lies between the default minimum 0.1.0 and the default release 1.3.0, so a default release is an
// update that its minimum does not force. A minimum of 0.2.0 is above it, because a pre-release
// sorts before its release.
inline const std::string kHwRunning = "0.2.0-beta.2";

// The text must be a valid release timestamp, since the parse result is unwrapped without a check.
inline std::chrono::system_clock::time_point at(const char* rfc3339) {
  return std::chrono::system_clock::time_point(parse_release_timestamp(rfc3339).value().utc);
}

class ManualClock final : public UpdaterClock {
public:
  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void set_wall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  void set_monotonic(std::chrono::steady_clock::time_point mono) {
    std::lock_guard lock(mutex_);
    mono_ = mono;
  }
  // Time passing: both clocks move together.
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    // The system clock's unit may be coarser than the steady clock's, so the step is converted and
    // any remainder is cut off.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    mono_ += d;
  }
  // Someone sets the wall clock; the monotonic clock does not notice.
  void shift_wall(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mutex_);
    wall_ += d;
  }

private:
  mutable std::mutex mutex_;
  // Twelve hours after the pubDate of the built releases and a month before the 2025-03-01
  // deadline used in tests.
  std::chrono::system_clock::time_point wall_ = at("2025-02-01T00:00:00Z");
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
};

class RecordingSink final : public UpdateEventSink {
public:
  void emit_update_status(const UpdateStatusRecord& record) override {
    {
      std::lock_guard lock(mutex_);
      records_.push_back(record);
    }
    // The inner block has released the mutex by now, so a woken waiter can take it at once.
    changed_.notify_all();
  }
  // Returns a copy made under the lock, so the caller can walk through it while more events
  // arrive.
  std::vector<UpdateStatusRecord> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  // Returns true once count records are stored, even if they arrived before the call, and false if
  // the limit runs out first. The predicate runs under the lock, so a spurious wake-up does not
  // end the wait.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return records_.size() >= count; });
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<UpdateStatusRecord> records_;
};

// A folder of its own for each test, removed afterwards.
class TempFolder {
public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-high-water-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // buffer, and path_ may be set only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    path_ = pattern;
  }
  ~TempFolder() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would both remove the same folder, the first while the other was still using it.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// The builders return a reference to the same object, so a chain begun on a temporary must be
// copied, as initialising another ReleaseSpec does, before the full expression ends.
struct ReleaseSpec {
  std::string version = "1.3.0";
  std::optional<std::string> mandatory_after;
  std::string minimum = "0.1.0";
  std::string notes = "Faster history import.";
  std::string domain_line = kHwDomainLine;

  // Builders, so a case names only what differs from the default release.
  ReleaseSpec& with_version(std::string v) {
    version = std::move(v);
    return *this;
  }
  ReleaseSpec& with_deadline(std::string d) {
    mandatory_after = std::move(d);
    return *this;
  }
  ReleaseSpec& with_minimum(std::string m) {
    minimum = std::move(m);
    return *this;
  }
  ReleaseSpec& with_notes(std::string n) {
    notes = std::move(n);
    return *this;
  }
  ReleaseSpec& with_domain(std::string d) {
    domain_line = std::move(d);
    return *this;
  }
};

inline std::string release_url(const std::string& version) {
  return "https://dl" + kHwHostSuffix + "/" + version + "/quenbrastile_" + version +
         std::string(qb::platform::kThisPlatform.installer_suffix);
}

// A complete endpoint response for wanted, signed by signer.
inline std::string signed_response(const TestSigningKey& signer, const ReleaseSpec& wanted) {
  using Json = nlohmann::ordered_json;
  Json m = Json::object();
  m["schemaVersion"] = 1;
  m["channel"] = "public-beta";
  m["version"] = wanted.version;
  m["minimumSupportedVersion"] = wanted.minimum;
  m["blockedVersions"] = Json::array();
  m["mandatoryAfter"] = wanted.mandatory_after ? Json(*wanted.mandatory_after) : Json(nullptr);
  m["notes"] = wanted.notes;
  m["pubDate"] = "2025-01-31T12:00:00Z";
  Json a = Json::object();
  a["url"] = release_url(wanted.version);
  // No installer file exists; signature and digest are both computed over this short text, which
  // changes with the version.
  a["signature"] = signature_field(signer, "MZ installer " + wanted.version);
  a["size"] = 4096;
  a["sha256"] = *sha256_hex_of("MZ installer " + wanted.version);
  m["platforms"][std::string(qb::platform::kManifestPlatform)] = a;
  // The signature covers the domain line and the JSON together, so this exact string is both
  // signed and encoded below.
  const std::string payload = wanted.domain_line + m.dump();

  Json r = Json::object();
  r["version"] = wanted.version;
  r["notes"] = wanted.notes;
  r["pub_date"] = "2025-01-31T12:00:00Z";
  r["url"] = a["url"];
  r["signature"] = a["signature"];
  r["signedManifest"] = qb::base64_encode(payload);
  r["manifestSignature"] = signature_field(signer, payload);
  return r.dump();
}

// What the update check hands to advance_high_water for wanted.
inline VerifiedRelease verified_release(const TestSigningKey& signer, const ReleaseSpec& wanted,
                                        std::chrono::system_clock::time_point now) {
  const std::string raw = signed_response(signer, wanted);
  const auto json = nlohmann::json::parse(raw);
  GenericUpdate g;
  g.version = qb::SemVer::parse(wanted.version).value().to_string();
  g.notes = wanted.notes;
  g.pub_date = parse_release_timestamp("2025-01-31T12:00:00Z").value();
  g.url = qb::Url::parse(release_url(wanted.version)).value().href();
  g.signature = json["signature"].get<std::string>();
  g.current_version = kHwRunning;
  g.raw_json = raw;
  // The domain comes from the spec itself, so a release with another domain line verifies here and
  // is refused only when restored under kHwDomainLine.
  auto release = verify_update_response(raw, g, public_key_field(signer), now,
                                        ManifestSettings{wanted.domain_line, kHwHostSuffix});
  // There is no release to return, so the reason is reported first and the whole test process then
  // stops.
  if (!release) {
    ADD_FAILURE() << "the test release does not verify: " << release.error().reason();
    std::abort();
  }
  return std::move(*release);
}

// Tests compare this with what advance_high_water leaves in the file, so the copied fields have to
// follow what it writes.
inline HighWaterRecord record_of(const VerifiedRelease& release, bool reached = false) {
  HighWaterRecord record;
  record.version = release.record.version;
  record.payload_sha256 = release.payload_sha256;
  record.mandatory_deadline_reached = reached;
  record.signed_manifest = release.signed_manifest;
  record.manifest_signature = release.manifest_signature;
  return record;
}

// One run of the program: its own UpdaterState, the test's folder, key and clocks.
struct ProgramRun {
  explicit ProgramRun(const std::filesystem::path& folder, const TestSigningKey& signer, ManualClock& clock) {
    state.set_event_sink(&sink);
    context.state = &state;
    context.data_dir = [folder] { return qb::Result<std::filesystem::path>(folder); };
    context.public_key = public_key_field(signer);
    context.settings = ManifestSettings{kHwDomainLine, kHwHostSuffix};
    context.running_version = kHwRunning;
    context.present_update_over_main = [this] { ++presented; };
    context.clock = &clock;
  }
  // The context points at this object's state and its callback captures this, so a copy would
  // still refer to the original.
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // What the update check does after advance_high_water for a newer release: offer it.
  void offer(const VerifiedRelease& release, bool deadline_committed) {
    // Held until the function returns, so another holder of this lock cannot see the pending parts
    // without the matching status.
    auto locked = state.lock_state();
    PendingHighWater pending;
    pending.payload_sha256 = release.payload_sha256;
    pending.signed_manifest = release.signed_manifest;
    pending.manifest_signature = release.manifest_signature;
    pending.deadline = release.deadline;
    pending.version = release.version;
    pending.deadline_committed = deadline_committed;
    (*locked)->pending_high_water = std::move(pending);
    (*locked)->pending_install = PendingInstall{release.installer.url,    release.installer.signature, {}, {},
                                                release.installer.sha256, release.installer.size};
    (*locked)->status.status = UpdateStatus::kAvailable;
    (*locked)->status.update = release.record;
    (*locked)->status.can_install = true;
  }

  // Copies the fields under the lock, so a test can check them without holding it.
  UpdaterFields fields() {
    auto locked = state.lock_state();
    return **locked;
  }

  // Declared before state, which was given a pointer to it, so it is destroyed after state.
  RecordingSink sink;
  UpdaterState state;
  HighWaterContext context;
  int presented = 0;
};

} // namespace qb::updates::testing
