#pragma once

// The signed release manifest: the canonical encodings of its fields, the verification of
// the manifest signature, every validation rule in the order it is applied, and the judgement
// of a verified release against the running version and the clock. Everything here is pure:
// text and bytes in, a value or one fixed failure sentence (the Error's reason) out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/platform_identity.h"
#include "support/result.h"
#include "support/semver.h"
#include "updates/generic_update.h"
#include "updates/minisign.h"
#include "updates/release_notes.h"
#include "updates/rfc3339.h"

namespace qb::updates {

// Character limits of the canonical Base64 fields.
inline constexpr std::size_t kSignedManifestMaxChars = 43692; // the encoded length of 32,768 bytes
inline constexpr std::size_t kSignatureFieldMaxChars = 4096;  // signatures and the public key
inline constexpr std::size_t kSignedPayloadMaxBytes = 32768;
inline constexpr std::size_t kManifestDomainLineBytes = 33;
inline constexpr std::uint64_t kMaxArtifactSize = 536870912; // 512 MiB
inline constexpr std::size_t kMaxBlockedVersions = 100;

// The values that the release signer, the release storage and this client must share. The
// pure operations take them as arguments so tests can use their own keys and domains;
// from_build() gives the values compiled into this build.
struct ManifestSettings {
  // MANIFEST_DOMAIN_LINE: 32 printable characters followed by one line feed.
  std::string domain_line;
  // RELEASE_HOST_SUFFIX: the release storage domain, beginning with a dot.
  std::string release_host_suffix;
  // The platform whose release is accepted: the manifest member and the installer file name.
  // Always this build's own platform in the program; the release tool and tests name others.
  platform::PlatformIdentity platform = platform::kThisPlatform;

  static ManifestSettings from_build();
};

// UPDATER_PUBLIC_KEY with surrounding whitespace removed; empty when this build has no
// update checking.
std::string updater_public_key();

struct SignedArtifact {
  std::string url;
  std::string signature;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const SignedArtifact&, const SignedArtifact&) = default;
};

// The manifest's "platforms" object, which holds exactly one member: the platform that the
// reader asked for.
struct SignedPlatforms {
  SignedArtifact artifact;
  friend bool operator==(const SignedPlatforms&, const SignedPlatforms&) = default;
};

struct SignedReleaseManifest {
  std::uint8_t schema_version = 0;
  std::string channel;
  std::string version;
  std::string minimum_supported_version;
  std::vector<std::string> blocked_versions;
  // Absent and null both mean that the release has no deadline.
  std::optional<std::string> mandatory_after;
  std::string notes;
  std::string pub_date;
  SignedPlatforms platforms;
  friend bool operator==(const SignedReleaseManifest&, const SignedReleaseManifest&) = default;
};

struct ValidatedManifest {
  std::string url; // the normalized installer URL
  SemVer version;
  SemVer minimum_version;
  ReleaseInstant pub_date;
  std::optional<ReleaseInstant> mandatory_after;
  std::uint64_t size = 0;
  std::string sha256;
};

enum class ForcedReason { kBelowMinimumVersion, kBlockedVersion, kMandatoryDeadline };

// "below-minimum-version", "blocked-version", "mandatory-deadline".
std::string_view forced_reason_code(ForcedReason reason);

struct ReleaseRecord {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  bool forced = false;
  std::vector<ForcedReason> forced_reasons;
  std::string minimum_supported_version;
  bool blocked = false;
  std::optional<std::string> mandatory_after;
  friend bool operator==(const ReleaseRecord&, const ReleaseRecord&) = default;
};

// Adds reason unless it is already there, and keeps "forced" true exactly when the list is
// not empty. The deadline watcher uses it to add "mandatory-deadline" later.
void add_forced_reason(ReleaseRecord& record, ForcedReason reason);

// The record as the pages receive it: members in the order "version", "currentVersion",
// "notes", "pubDate", "forced", "forcedReasons", "minimumSupportedVersion", "blocked",
// "mandatoryAfter".
nlohmann::ordered_json to_json(const ReleaseRecord& record);

// The installer as the signed manifest describes it.
struct InstallerFacts {
  std::string sha256;
  std::uint64_t size = 0;
  std::string url; // normalized
  std::string signature;
};

struct VerifiedRelease {
  ReleaseRecord record;
  // SHA-256 of the whole decoded payload, domain line included.
  std::string payload_sha256;
  // The two signed texts exactly as received, so they can be stored and verified again.
  std::string signed_manifest;
  std::string manifest_signature;
  InstallerFacts installer;
  std::optional<ReleaseInstant> deadline;
  SemVer version;
};

// Canonical Base64 of 1 to limit characters, decoded.
Result<std::string> decode_signed_field(std::string_view text, std::size_t limit);
// A signature field: canonical Base64 of the UTF-8 text of a minisign signature file.
Result<MinisignSignature> decode_signature_field(std::string_view text);
// The updater public key: canonical Base64 of the UTF-8 text of a minisign public key file.
Result<MinisignPublicKey> decode_public_key(std::string_view text);

// Decodes "signedManifest" and checks "manifestSignature" over it with key; the payload bytes.
Result<std::string> verify_signed_payload(std::string_view signed_manifest,
                                          std::string_view manifest_signature, std::string_view key);

// Domain line, compactness scan, then the exact manifest schema.
Result<SignedReleaseManifest>
parse_signed_payload(std::string_view payload, std::string_view domain_line,
                     const platform::PlatformIdentity& platform = platform::kThisPlatform);
Result<SignedReleaseManifest> parse_signed_payload(std::string_view payload);

Result<ValidatedManifest>
validate_manifest(const SignedReleaseManifest& manifest, std::string_view release_host_suffix,
                  const platform::PlatformIdentity& platform = platform::kThisPlatform);
Result<ValidatedManifest> validate_manifest(const SignedReleaseManifest& manifest);

Result<ReleaseRecord> evaluate_release(const SignedReleaseManifest& manifest,
                                       const ValidatedManifest& validated, std::string_view running_version,
                                       std::chrono::system_clock::time_point now);

Result<VerifiedRelease> verify_update_response(std::string_view raw_response_json,
                                               const GenericUpdate& generic, std::string_view key,
                                               std::chrono::system_clock::time_point now,
                                               const ManifestSettings& settings);
Result<VerifiedRelease> verify_update_response(std::string_view raw_response_json,
                                               const GenericUpdate& generic, std::string_view key,
                                               std::chrono::system_clock::time_point now);

Result<void> verify_artifact_signature(std::string_view bytes, std::string_view signature,
                                       std::string_view key);
// The same check for an installer whose BLAKE2b-512 prehash was computed while it arrived.
Result<void> verify_artifact_signature(const MinisignDigest& prehash, std::string_view signature,
                                       std::string_view key);

// The installer URL rules; returns the URL's serialization (equal to text when accepted).
Result<std::string> check_release_url(std::string_view text, std::string_view version,
                                      std::string_view release_host_suffix,
                                      const platform::PlatformIdentity& platform = platform::kThisPlatform);
Result<std::string> check_release_url(std::string_view text, std::string_view version);

} // namespace qb::updates
