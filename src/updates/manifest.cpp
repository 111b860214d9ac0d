/*
 * Decides whether an update announced by the server may be offered, and what the pages and the
 * installer are told about it. In verify_update_response the raw answer is read, its signed
 * payload decoded and its signature checked, and only then is the payload parsed, validated field
 * by field and compared with the unsigned values. evaluate_release then judges the result against
 * the running version and the clock. The steps share no state: each takes the previous step's
 * result, and the first failure ends the chain with one fixed sentence. The installer's own
 * signature is a separate, later check, because it needs the downloaded bytes or their prehash.
 */
#include "updates/manifest.h"

#include <algorithm>
#include <array>
#include <compare>
#include <initializer_list>
#include <variant>

#include <nlohmann/json.hpp>
#include <qb/settings.h>
#include <sodium.h>

#include "support/base64.h"
#include "support/url.h"
#include "updates/sha256.h"
#include "updates/utf8.h"

namespace qb::updates {
namespace {

using Json = nlohmann::json;

// The fixed failure sentences. They are internal reasons: the update check reports its own
// generic sentence to the pages, but tests and the high-water record rely on these exact texts.
constexpr const char* kFieldLength = "A signed update field had an invalid length.";
constexpr const char* kFieldNotBase64 = "A signed update field was not valid base64.";
constexpr const char* kFieldNotCanonical = "A signed update field was not canonical base64.";
constexpr const char* kFieldNotUtf8 = "A signed update field was not valid UTF-8.";
constexpr const char* kSignatureUndecodable = "An update signature could not be decoded.";
constexpr const char* kPublicKeyUndecodable = "The updater public key could not be decoded.";
constexpr const char* kManifestTooLarge = "The signed update manifest was too large.";
constexpr const char* kManifestSignatureInvalid = "The update manifest signature was invalid.";
constexpr const char* kWrongDomain = "The update manifest had the wrong domain.";
constexpr const char* kNotCompactJson = "The signed update manifest was not valid compact JSON.";
// Also the answer for text that passes the whitespace scan but is not valid JSON, or that repeats
// a member, because parse_signed_payload reports both parser failures and shape failures with it.
constexpr const char* kManifestSchema = "The signed update manifest had an invalid schema.";
constexpr const char* kSchemaOrChannel = "The signed update manifest used an unsupported schema or channel.";
constexpr const char* kReleaseVersionInvalid = "A release version was invalid.";
constexpr const char* kReleaseVersionPrerelease =
    "A stable release version contained a prerelease identifier.";
constexpr const char* kMinimumNewer = "The signed minimum version was newer than the release.";
constexpr const char* kBlockedListInvalid = "The signed blocked-version list was invalid.";
constexpr const char* kBlockedVersionInvalid = "A blocked version was invalid.";
constexpr const char* kBlockedNotOlder = "A blocked version was not older than the release.";
constexpr const char* kNotesNotSanitized = "The signed release notes were not sanitized.";
constexpr const char* kDeadlineBeforePublication = "The signed mandatory deadline preceded publication.";
constexpr const char* kUrlInvalid = "The signed artifact URL was invalid.";
constexpr const char* kUrlNoHost = "The signed artifact URL had no host.";
constexpr const char* kUrlNotAllowed = "The signed artifact URL was not an allowed release URL.";
// Means that the signature field inside the manifest could not be decoded. A signature that
// decodes but does not match the installer gives kArtifactSignatureRefused instead.
constexpr const char* kArtifactSignatureInvalid = "The signed artifact signature was invalid.";
constexpr const char* kIntegrityInvalid = "The signed artifact integrity metadata was invalid.";
constexpr const char* kCurrentVersionInvalid = "The current version was invalid.";
constexpr const char* kResponseSchema = "The updater response had an invalid schema.";
constexpr const char* kResponseMismatch = "The signed manifest did not match the updater response.";
constexpr const char* kArtifactSignatureRefused = "The update artifact signature was invalid.";

constexpr std::string_view kSupportedChannel = "public-beta";
constexpr std::uint8_t kSupportedSchemaVersion = 1;

// ---- JSON reading ------------------------------------------------------------------------

// Parses text as one JSON value and refuses any object that names a member twice. A plain
// parse would silently keep one of the two values, and a signed document must mean exactly
// one thing to every reader.
std::optional<Json> parse_without_repeated_members(std::string_view text) {
  // A stack with one list of seen names per object still open, so names are compared only within
  // the same object: {"a":{"a":1}} is accepted, while {"a":1,"a":2} is not.
  std::vector<std::vector<std::string>> open_objects;
  bool repeated = false;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
    case Json::parse_event_t::object_start:
      open_objects.emplace_back();
      break;
    case Json::parse_event_t::object_end:
      if (!open_objects.empty()) {
        open_objects.pop_back();
      }
      break;
    case Json::parse_event_t::key:
      // For a key event the parser passes the member name itself as the parsed value.
      if (!open_objects.empty() && parsed.is_string()) {
        auto& seen = open_objects.back();
        const auto& name = parsed.get_ref<const std::string&>();
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) {
          repeated = true;
        } else {
          seen.push_back(name);
        }
      }
      break;
    default:
      break;
    }
    // Returning false would drop the value from the result without failing the parse, so a repeat
    // is only noted in the flag here and turned into a refusal after parsing.
    return true;
  };
  // With exceptions off, malformed text yields a discarded value instead of a throw, which is why
  // is_discarded must be tested before the value is used.
  Json value = Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated) {
    return std::nullopt;
  }
  return value;
}

// True when object has every required member and no member outside required + optional.
bool has_exact_members(const Json& object, std::initializer_list<std::string_view> required,
                       std::initializer_list<std::string_view> optional = {}) {
  // This has to come first, because it.key() in the loop below throws for anything that is not an
  // object.
  if (!object.is_object()) {
    return false;
  }
  for (const auto name : required) {
    if (!object.contains(name)) {
      return false;
    }
  }
  // The loop above finds missing members and this one finds surplus ones. An optional name may be
  // absent, but a name in neither list fails the whole object, so adding a member to the signed
  // format means adding it to the caller's list too.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    const auto listed = [&name](std::initializer_list<std::string_view> names) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (!listed(required) && !listed(optional)) {
      return false;
    }
  }
  return true;
}

// Throws if the member is missing or is not a string, so callers check both beforehand. The
// reference points into object and is valid only while that object lives unchanged.
const std::string& text_of(const Json& object, const char* name) {
  return object.at(name).get_ref<const std::string&>();
}

// Checks shape only. An unsigned number rules out -1 and 1.5, but a size of 0 passes here and is
// refused later by validate_manifest, as is a malformed digest.
std::optional<SignedArtifact> read_artifact(const Json& j) {
  if (!has_exact_members(j, {"url", "signature", "size", "sha256"}) || !j.at("url").is_string() ||
      !j.at("signature").is_string() || !j.at("size").is_number_unsigned() || !j.at("sha256").is_string()) {
    return std::nullopt;
  }
  return SignedArtifact{text_of(j, "url"), text_of(j, "signature"), j.at("size").get<std::uint64_t>(),
                        text_of(j, "sha256")};
}

// Turns the JSON into a typed manifest without judging its values: versions, dates, the URL and
// the list limits are left to validate_manifest. All checks run before the first field is filled,
// so a partly read manifest is never returned.
std::optional<SignedReleaseManifest> read_manifest(const Json& j, std::string_view platform_member) {
  if (!has_exact_members(j,
                         {"schemaVersion", "channel", "version", "minimumSupportedVersion", "blockedVersions",
                          "notes", "pubDate", "platforms"},
                         {"mandatoryAfter"})) {
    return std::nullopt;
  }
  const Json& schema = j.at("schemaVersion");
  // The range is tested before the cast to eight bits. Without it 257 would wrap to 1 and pass for
  // the supported schema version.
  if (!schema.is_number_unsigned() || schema.get<std::uint64_t>() > 255) {
    return std::nullopt;
  }
  // This loop is what allows the text_of calls further down to run without throwing.
  for (const char* name : {"channel", "version", "minimumSupportedVersion", "notes", "pubDate"}) {
    if (!j.at(name).is_string()) {
      return std::nullopt;
    }
  }
  const Json& blocked = j.at("blockedVersions");
  if (!blocked.is_array() ||
      !std::all_of(blocked.begin(), blocked.end(), [](const Json& entry) { return entry.is_string(); })) {
    return std::nullopt;
  }
  std::optional<std::string> mandatory_after;
  if (const auto it = j.find("mandatoryAfter"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::nullopt;
    }
    mandatory_after = it->get<std::string>();
  }
  const Json& platforms = j.at("platforms");
  // Exactly one platform is allowed, the one asked for. A manifest that lists a second platform
  // beside it is refused as a whole, so each platform needs its own signed manifest.
  if (!has_exact_members(platforms, {platform_member})) {
    return std::nullopt;
  }
  auto artifact = read_artifact(platforms.at(std::string(platform_member)));
  if (!artifact) {
    return std::nullopt;
  }
  SignedReleaseManifest m;
  m.schema_version = static_cast<std::uint8_t>(schema.get<std::uint64_t>());
  m.channel = text_of(j, "channel");
  m.version = text_of(j, "version");
  m.minimum_supported_version = text_of(j, "minimumSupportedVersion");
  for (const Json& entry : blocked) {
    m.blocked_versions.push_back(entry.get<std::string>());
  }
  m.mandatory_after = std::move(mandatory_after);
  m.notes = text_of(j, "notes");
  m.pub_date = text_of(j, "pubDate");
  m.platforms.artifact = std::move(*artifact);
  return m;
}

// The endpoint's answer: exactly seven string members. It is read as a generic JSON value,
// as the update check itself read it, so a repeated member counts once with its last value.
struct SignedUpdateResponse {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  // The encoded payload. The five members above repeat parts of its content in the clear and count
  // for nothing until verify_update_response has found them equal to the signed values.
  std::string signed_manifest;
  std::string manifest_signature;
};

std::optional<SignedUpdateResponse> read_response(std::string_view raw) {
  const Json j = Json::parse(raw.begin(), raw.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !has_exact_members(j, {"version", "notes", "pub_date", "url", "signature",
                                                 "signedManifest", "manifestSignature"})) {
    return std::nullopt;
  }
  for (const auto& [name, value] : j.items()) {
    if (!value.is_string()) {
      return std::nullopt;
    }
  }
  return SignedUpdateResponse{text_of(j, "version"),          text_of(j, "notes"),
                              text_of(j, "pub_date"),         text_of(j, "url"),
                              text_of(j, "signature"),        text_of(j, "signedManifest"),
                              text_of(j, "manifestSignature")};
}

// ---- Compactness -------------------------------------------------------------------------

// One pass over the JSON text: whitespace outside strings is refused, and every string must
// be closed. Bytes inside strings are left to the JSON reader.
bool is_compact_json(std::string_view json) {
  // Works on the raw text because the JSON parser skips whitespace and would leave no trace of it.
  // {"a":"b c"} passes, since its space is inside a string, and {"a": 1} fails at the space after
  // the colon.
  bool in_string = false;
  bool escape_pending = false;
  for (const char c : json) {
    if (in_string) {
      // The character after a backslash is consumed without being looked at. In "a\"b" the middle
      // quote therefore does not end the string, while in "a\\" the second backslash is the
      // consumed one and the quote after it does.
      if (escape_pending) {
        escape_pending = false;
      } else if (c == '\\') {
        escape_pending = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
      return false;
    }
  }
  return !in_string && !escape_pending;
}

bool is_lower_hex_digest(std::string_view text) {
  // Upper-case digits are refused, so a digest has a single spelling. The 64 digits stand for the
  // 32 bytes of a SHA-256 value.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Parses a version that must be a stable release version (rules 2 and 3 of the validation).
Result<SemVer> parse_stable_version(std::string_view text) {
  auto version = SemVer::parse(text);
  if (!version) {
    return fail(kReleaseVersionInvalid);
  }
  // Tested after parsing so that a well-formed prerelease gets its own sentence. Both the release
  // version and the minimum version pass through here and share these two reasons.
  if (!version->is_stable()) {
    return fail(kReleaseVersionPrerelease);
  }
  return version;
}

// Decodes the key and the signature field (their reasons pass through), then verifies the
// signature over data, which is given either whole or as its prehash.
Result<std::string> verify_minisign(const std::variant<std::string_view, const MinisignDigest*>& data,
                                    std::string_view signature, std::string_view key, const char* failure) {
  // The key is decoded before the signature, so when both are bad the key's reason is the one
  // reported. The failure argument covers only the case where both decode but the signature does
  // not match.
  QB_TRY(auto public_key, decode_public_key(key));
  QB_TRY(auto decoded, decode_signature_field(signature));
  // The alternative held by data selects the check: a view is verified as the whole message, a
  // pointer as a prehash computed earlier. The pointer is dereferenced without a test, so it must
  // not be null.
  const auto verified =
      std::holds_alternative<std::string_view>(data)
          ? minisign_verify(public_key, decoded, std::get<std::string_view>(data))
          : minisign_verify_digest(public_key, decoded, *std::get<const MinisignDigest*>(data));
  if (!verified) {
    return fail(failure);
  }
  // The string carries no information; callers use QB_TRY_VOID and look only at success or
  // failure.
  return std::string{};
}

} // namespace

ManifestSettings ManifestSettings::from_build() {
  // The build setting holds the domain line without its line feed, which is added here because
  // parse_signed_payload compares the line feed as part of the line. The platform keeps its
  // default, this build's own.
  return ManifestSettings{std::string(settings::kManifestDomainLine) + "\n",
                          std::string(settings::kReleaseHostSuffix)};
}

std::string updater_public_key() {
  std::string_view key = settings::kUpdaterPublicKey;
  constexpr std::string_view kWhitespace = " \t\n\v\f\r";
  const auto first = key.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) {
    return {};
  }
  // A non-whitespace character is known to exist at this point, so last is valid and not before
  // first. For "  ab\n" first is 2 and last is 3, which gives a length of 2. Whitespace inside the
  // key is kept.
  const auto last = key.find_last_not_of(kWhitespace);
  return std::string(key.substr(first, last - first + 1));
}

std::string_view forced_reason_code(ForcedReason reason) {
  switch (reason) {
  case ForcedReason::kBelowMinimumVersion:
    return "below-minimum-version";
  case ForcedReason::kBlockedVersion:
    return "blocked-version";
  case ForcedReason::kMandatoryDeadline:
    return "mandatory-deadline";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new reason has no code.
  return "";
}

void add_forced_reason(ReleaseRecord& record, ForcedReason reason) {
  if (std::find(record.forced_reasons.begin(), record.forced_reasons.end(), reason) ==
      record.forced_reasons.end()) {
    record.forced_reasons.push_back(reason);
  }
  record.forced = !record.forced_reasons.empty();
}

nlohmann::ordered_json to_json(const ReleaseRecord& record) {
  // The reasons keep the order in which they were added: minimum version, blocked version, then
  // deadline when they come from evaluate_release.
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  for (const ForcedReason reason : record.forced_reasons) {
    reasons.push_back(std::string(forced_reason_code(reason)));
  }
  // The ordered type keeps insertion order, whereas plain nlohmann::json sorts its members by
  // name, so the order of the assignments below is the order in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["version"] = record.version;
  j["currentVersion"] = record.current_version;
  j["notes"] = record.notes;
  j["pubDate"] = record.pub_date;
  j["forced"] = record.forced;
  j["forcedReasons"] = std::move(reasons);
  j["minimumSupportedVersion"] = record.minimum_supported_version;
  j["blocked"] = record.blocked;
  // Without a deadline the member is written as null rather than left out, so the pages receive
  // the same set of members each time.
  j["mandatoryAfter"] = record.mandatory_after ? nlohmann::ordered_json(*record.mandatory_after) : nullptr;
  return j;
}

Result<std::string> decode_signed_field(std::string_view text, std::size_t limit) {
  // The length is tested before any decoding work.
  if (text.empty() || text.size() > limit) {
    return fail(kFieldLength);
  }
  auto bytes = base64_decode_canonical(text, limit);
  if (!bytes) {
    return fail(kFieldNotBase64);
  }
  // The decoder is already strict; encoding again makes the canonical form a property this
  // function guarantees by itself rather than one it borrows from the decoder.
  if (base64_encode(*bytes) != text) {
    return fail(kFieldNotCanonical);
  }
  return bytes;
}

Result<MinisignSignature> decode_signature_field(std::string_view text) {
  QB_TRY(auto bytes, decode_signed_field(text, kSignatureFieldMaxChars));
  // The three layers fail with separate reasons: the Base64 field, its text encoding, and the
  // minisign file format.
  if (!is_valid_utf8(bytes)) {
    return fail(kFieldNotUtf8);
  }
  auto signature = parse_minisign_signature(bytes);
  if (!signature) {
    return fail(kSignatureUndecodable);
  }
  return signature;
}

Result<MinisignPublicKey> decode_public_key(std::string_view text) {
  // Shares the character limit of signatures. An empty key, as updater_public_key returns for a
  // blank setting, fails here with the length reason.
  QB_TRY(auto bytes, decode_signed_field(text, kSignatureFieldMaxChars));
  if (!is_valid_utf8(bytes)) {
    return fail(kFieldNotUtf8);
  }
  auto key = parse_minisign_public_key(bytes);
  if (!key) {
    return fail(kPublicKeyUndecodable);
  }
  return key;
}

Result<std::string> verify_signed_payload(std::string_view signed_manifest,
                                          std::string_view manifest_signature, std::string_view key) {
  auto bytes = decode_signed_field(signed_manifest, kSignedManifestMaxChars);
  if (!bytes) {
    return bytes;
  }
  // The size bound comes before any signature work, so an oversized payload costs nothing.
  if (bytes->size() > kSignedPayloadMaxBytes) {
    return fail(kManifestTooLarge);
  }
  QB_TRY_VOID(verify_minisign(std::string_view(*bytes), manifest_signature, key, kManifestSignatureInvalid));
  // These are the very bytes the signature was checked over, so the caller parses and hashes what
  // was signed.
  return bytes;
}

Result<SignedReleaseManifest> parse_signed_payload(std::string_view payload, std::string_view domain_line,
                                                   const platform::PlatformIdentity& platform) {
  // Ties the signature to this one use: text signed with the same key for another purpose lacks
  // the line and is refused before any JSON is read. A domain_line that is not exactly 33 bytes
  // long can never match.
  if (payload.size() < kManifestDomainLineBytes ||
      payload.substr(0, kManifestDomainLineBytes) != domain_line) {
    return fail(kWrongDomain);
  }
  // A payload of exactly 33 bytes has a domain line and no JSON. The upper bound is repeated for
  // callers that did not come through verify_signed_payload.
  if (payload.size() < kManifestDomainLineBytes + 1 || payload.size() > kSignedPayloadMaxBytes) {
    return fail(kNotCompactJson);
  }
  const std::string_view json = payload.substr(kManifestDomainLineBytes);
  // The JSON parser silently skips a leading byte order mark and the compactness scan does not
  // look for one, so it has to be refused here.
  if (json.starts_with("\xEF\xBB\xBF")) {
    return fail(kNotCompactJson);
  }
  if (!is_compact_json(json)) {
    return fail(kNotCompactJson);
  }
  const auto value = parse_without_repeated_members(json);
  if (!value) {
    return fail(kManifestSchema);
  }
  auto manifest = read_manifest(*value, platform.manifest_platform);
  if (!manifest) {
    return fail(kManifestSchema);
  }
  return std::move(*manifest);
}

Result<SignedReleaseManifest> parse_signed_payload(std::string_view payload) {
  // The settings object is a temporary that lives until the end of this statement. That is long
  // enough for the call, but a view of its domain line must not be kept.
  return parse_signed_payload(payload, ManifestSettings::from_build().domain_line);
}

Result<std::string> check_release_url(std::string_view text, std::string_view version,
                                      std::string_view release_host_suffix,
                                      const platform::PlatformIdentity& platform) {
  const auto url = Url::parse(text);
  if (!url) {
    return fail(kUrlInvalid);
  }
  if (!url->has_host() || url->hostname().empty()) {
    return fail(kUrlNoHost);
  }
  const std::string href = url->href();
  const std::string& host = url->hostname();
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "/" + string.
  std::string expected_tail = "/";
  // For version 1.4.0 the path must end in a directory named 1.4.0 followed by a file name that
  // contains 1.4.0 and the platform's installer suffix, so a URL that belongs to another version
  // or platform does not fit.
  expected_tail.append(version).append("/quenbrastile_").append(version).append(platform.installer_suffix);
  // Comparing the serialization with the text refuses every spelling that the parser would
  // have normalized (upper-case host, default port, dot segments, unescaped characters), so
  // the URL that is checked here is exactly the one that will be downloaded.
  const bool allowed = href == text && url->scheme() == "https" && url->username().empty() &&
                       url->password().empty() && !url->port_number().has_value() &&
                       !url->query().has_value() && !url->fragment().has_value() &&
                       url->host_kind() == HostKind::kDomain && host.size() > release_host_suffix.size() &&
                       host.ends_with(release_host_suffix) && url->pathname().ends_with(expected_tail);
  if (!allowed) {
    return fail(kUrlNotAllowed);
  }
  return href;
}

Result<std::string> check_release_url(std::string_view text, std::string_view version) {
  return check_release_url(text, version, ManifestSettings::from_build().release_host_suffix);
}

Result<ValidatedManifest> validate_manifest(const SignedReleaseManifest& m,
                                            std::string_view release_host_suffix,
                                            const platform::PlatformIdentity& platform) {
  if (m.schema_version != kSupportedSchemaVersion || m.channel != kSupportedChannel) {
    return fail(kSchemaOrChannel);
  }
  QB_TRY(auto version, parse_stable_version(m.version));
  QB_TRY(auto minimum, parse_stable_version(m.minimum_supported_version));
  // Equality is allowed: a 1.4.0 release may require 1.4.0, but not 1.5.0.
  if (std::is_gt(minimum.precedence(version))) {
    return fail(kMinimumNewer);
  }

  const auto& blocked = m.blocked_versions;
  // The cap comes before the duplicate search, which compares each entry with those after it and
  // so needs at most 4,950 comparisons for 100 entries.
  if (blocked.size() > kMaxBlockedVersions) {
    return fail(kBlockedListInvalid);
  }
  for (std::size_t i = 0; i < blocked.size(); ++i) {
    if (std::find(blocked.begin() + static_cast<std::ptrdiff_t>(i) + 1, blocked.end(), blocked[i]) !=
        blocked.end()) {
      return fail(kBlockedListInvalid);
    }
  }
  for (const std::string& entry : blocked) {
    // Uses the plain parser rather than parse_stable_version, so prerelease builds can be blocked
    // as well.
    const auto blocked_version = SemVer::parse(entry);
    if (!blocked_version) {
      return fail(kBlockedVersionInvalid);
    }
    // Equal precedence is refused too, so a release cannot block itself.
    if (std::is_gteq(blocked_version->precedence(version))) {
      return fail(kBlockedNotOlder);
    }
  }

  // The notes are refused, not cleaned, because a changed text would no longer be the one that was
  // signed.
  if (!release_notes_are_sanitized(m.notes)) {
    return fail(kNotesNotSanitized);
  }
  QB_TRY(auto pub_date, parse_release_timestamp(m.pub_date));
  std::optional<ReleaseInstant> deadline;
  if (m.mandatory_after) {
    QB_TRY(auto parsed, parse_release_timestamp(*m.mandatory_after));
    // A deadline equal to the publication time is accepted.
    if (parsed < pub_date) {
      return fail(kDeadlineBeforePublication);
    }
    deadline = parsed;
  }

  const SignedArtifact& artifact = m.platforms.artifact;
  QB_TRY(auto url, check_release_url(artifact.url, m.version, release_host_suffix, platform));
  // Only the form of the signature is checked here, and the decoded value is dropped. Whether it
  // matches the installer is decided by verify_artifact_signature once the installer's bytes or
  // prehash are at hand.
  if (!decode_signature_field(artifact.signature)) {
    return fail(kArtifactSignatureInvalid);
  }
  if (artifact.size < 1 || artifact.size > kMaxArtifactSize || !is_lower_hex_digest(artifact.sha256)) {
    return fail(kIntegrityInvalid);
  }
  // The values are matched to the members of ValidatedManifest by position, so the order here must
  // follow the declaration.
  return ValidatedManifest{std::move(url), std::move(version), std::move(minimum), pub_date,
                           deadline,       artifact.size,      artifact.sha256};
}

Result<ValidatedManifest> validate_manifest(const SignedReleaseManifest& manifest) {
  return validate_manifest(manifest, ManifestSettings::from_build().release_host_suffix);
}

Result<ReleaseRecord> evaluate_release(const SignedReleaseManifest& m, const ValidatedManifest& v,
                                       std::string_view running_version,
                                       std::chrono::system_clock::time_point now) {
  // The running version only has to parse; unlike the release version it may be a prerelease.
  const auto running = SemVer::parse(running_version);
  if (!running) {
    return fail(kCurrentVersionInvalid);
  }
  ReleaseRecord record;
  record.version = m.version;
  record.current_version = std::string(running_version);
  record.notes = m.notes;
  record.pub_date = m.pub_date;
  record.minimum_supported_version = m.minimum_supported_version;
  // Blocking compares the texts, not precedence: a blocked build is named exactly.
  record.blocked = std::find(m.blocked_versions.begin(), m.blocked_versions.end(), running_version) !=
                   m.blocked_versions.end();
  record.mandatory_after = m.mandatory_after;
  // A running version equal to the minimum is not forced: with a minimum of 1.2.0, 1.1.9 is forced
  // and 1.2.0 is not.
  if (std::is_lt(running->precedence(v.minimum_version))) {
    add_forced_reason(record, ForcedReason::kBelowMinimumVersion);
  }
  if (record.blocked) {
    add_forced_reason(record, ForcedReason::kBlockedVersion);
  }
  // Compare in milliseconds: converting a far-future deadline to the clock's nanoseconds would
  // overflow (anything after 2262) and could mark it reached at once.
  if (v.mandatory_after && std::chrono::floor<std::chrono::milliseconds>(now) >= v.mandatory_after->utc) {
    add_forced_reason(record, ForcedReason::kMandatoryDeadline);
  }
  record.forced = !record.forced_reasons.empty();
  return record;
}

Result<VerifiedRelease> verify_update_response(std::string_view raw_response_json,
                                               const GenericUpdate& generic, std::string_view key,
                                               std::chrono::system_clock::time_point now,
                                               const ManifestSettings& settings) {
  const auto response = read_response(raw_response_json);
  if (!response) {
    return fail(kResponseSchema);
  }
  // The order of these three calls matters: no byte of the payload is interpreted until its
  // signature has been verified, and the URL and dates compared below exist only after validation.
  QB_TRY(auto payload, verify_signed_payload(response->signed_manifest, response->manifest_signature, key));
  QB_TRY(auto manifest, parse_signed_payload(payload, settings.domain_line, settings.platform));
  QB_TRY(auto validated, validate_manifest(manifest, settings.release_host_suffix, settings.platform));

  // Only the signed manifest is trusted; everything the unsigned answer and the update check
  // said must agree with it, so no unsigned value can reach the user or the installer.
  const SignedArtifact& artifact = manifest.platforms.artifact;
  const bool response_agrees = response->version == manifest.version && response->notes == manifest.notes &&
                               response->pub_date == manifest.pub_date && response->url == artifact.url &&
                               response->signature == artifact.signature;
  // Missing notes or a missing date count as a mismatch. The date is compared here as a parsed
  // instant, while the answer's own date above must equal the signed text exactly.
  const bool generic_agrees = generic.version == response->version && generic.notes.has_value() &&
                              *generic.notes == response->notes && generic.pub_date.has_value() &&
                              *generic.pub_date == validated.pub_date && generic.url == validated.url &&
                              generic.signature == response->signature;
  if (!response_agrees || !generic_agrees) {
    return fail(kResponseMismatch);
  }

  // The running version comes from the update check; the manifest has no value to compare it with.
  QB_TRY(auto record, evaluate_release(manifest, validated, generic.current_version, now));
  VerifiedRelease release;
  release.record = std::move(record);
  QB_TRY(release.payload_sha256, sha256_hex_of(payload));
  release.signed_manifest = response->signed_manifest;
  release.manifest_signature = response->manifest_signature;
  // The digest, URL and signature are all strings set by position, so swapping two of them would
  // still compile.
  release.installer = InstallerFacts{validated.sha256, validated.size, validated.url, artifact.signature};
  release.deadline = validated.mandatory_after;
  // Moved last, after the other validated fields have been read.
  release.version = std::move(validated.version);
  return release;
}

Result<VerifiedRelease> verify_update_response(std::string_view raw_response_json,
                                               const GenericUpdate& generic, std::string_view key,
                                               std::chrono::system_clock::time_point now) {
  return verify_update_response(raw_response_json, generic, key, now, ManifestSettings::from_build());
}

Result<void> verify_artifact_signature(std::string_view bytes, std::string_view signature,
                                       std::string_view key) {
  // Expects the signature as the encoded field, in the form that InstallerFacts carries it, not as
  // a decoded minisign file.
  QB_TRY_VOID(verify_minisign(bytes, signature, key, kArtifactSignatureRefused));
  return {};
}

Result<void> verify_artifact_signature(const MinisignDigest& prehash, std::string_view signature,
                                       std::string_view key) {
  // Passing the address selects the prehash branch of verify_minisign. The pointer is used only
  // during the call, so the caller's digest need not outlive it.
  QB_TRY_VOID(verify_minisign(&prehash, signature, key, kArtifactSignatureRefused));
  return {};
}

} // namespace qb::updates
