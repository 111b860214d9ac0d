/*
 * Checks how a signed update response becomes a verified release, and how that release is judged
 * against the running version and the clock. A Scenario holds the inputs and edit hooks, build()
 * turns it into a payload, signature, response body and the update check's own reading, and
 * verify() hands these to verify_update_response. The acceptance and refusal tables apply one
 * setup to a fresh Scenario per row, and rows with two faults pin down the order of the checks.
 * The judging tests leave out key and signature and call the parse, validate and evaluate steps
 * directly.
 */
#include "updates/manifest.h"

#include <cstdint>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "minisign_signer.h"
#include "platform/platform_identity.h"
#include "support/base64.h"
#include "support/semver.h"
#include "support/url.h"
#include "updates/sha256.h"

namespace {

namespace t = qb::updates::testing;
using Json = nlohmann::ordered_json;
using qb::updates::ForcedReason;
using std::chrono::system_clock;

// Test values of the build settings; the production values are not used, so the tests also
// show that nothing reads the build settings behind the operations' backs.
const std::string kDomainLine = "quenbrastile-unit-test-domain-01\n";
// The leading dot is part of the rule. It keeps evilreleases.example.test from matching, and the
// bare releases.example.test as well, since that host has no label in front of the dot.
const std::string kHostSuffix = ".releases.example.test";
// The manifest carries this text's signature and SHA-256. Its size member is a fixed 123456
// instead of this text's length, which does not matter to verify_update_response, as it is given
// no installer bytes.
const std::string kInstaller = "MZ installer bytes";
// The platform whose release the operations accept unless told otherwise: this build's own.
constexpr qb::platform::PlatformIdentity kPlatform = qb::platform::kThisPlatform;
// The part of the installer's file name after the version. The refusal rows append it to
// hand-written URLs, so that only the intended part of the URL is wrong on whichever platform the
// tests are built for.
const std::string kInstallerSuffix(kPlatform.installer_suffix);

// The version goes in twice, as the folder and inside the file name, and is inserted as written.
// "1.4.0+build.7" therefore keeps its plus sign in both places, which is how the URL rule expects
// it.
std::string release_url(const std::string& version, const qb::platform::PlatformIdentity& platform) {
  return "https://dl" + kHostSuffix + "/" + version + "/quenbrastile_" + version +
         std::string(platform.installer_suffix);
}

// Offsets are resolved to UTC, so "2025-03-01T01:00:00+01:00" and "2025-03-01T00:00:00Z" give the
// same time point. The result has the range of system_clock, so use this for the current time and
// for near dates, not for a deadline in the year 9999.
system_clock::time_point at(const char* rfc3339) {
  return system_clock::time_point(qb::updates::parse_release_timestamp(rfc3339).value().utc);
}

std::string release_url(const std::string& version) {
  return release_url(version, kPlatform);
}

// The one member of "platforms", whatever platform it names.
Json& artifact(Json& manifest) {
  // Returns a reference into the manifest, so assigning through it changes the manifest itself.
  // "platforms" must have at least one member, because begin() of an empty object cannot be
  // dereferenced.
  return manifest["platforms"].begin().value();
}

// The baseline that the other cases change in one place. Its values satisfy the rules together:
// 1.4.0 is a stable version above the minimum, both blocked versions are older than it, and the
// deadline comes after the publication time. When changing a value here, check the rows that
// search the payload for "Faster", for "size":123456 or for the channel member.
Json good_manifest(const t::TestSigningKey& signer) {
  // ordered_json writes members in the order they were added, and some payload edits depend on it.
  // Replacing ,"channel" needs a member before the channel, and the repeated-platform row needs
  // "platforms" to be the last member.
  Json m = Json::object();
  m["schemaVersion"] = 1;
  m["channel"] = "public-beta";
  m["version"] = "1.4.0";
  m["minimumSupportedVersion"] = "0.1.0";
  m["blockedVersions"] = Json::array({"0.1.5", "1.3.0-rc.1"});
  m["mandatoryAfter"] = "2025-03-01T00:00:00Z";
  m["notes"] = "Faster history import.\n\nFixes a crash in the party chat.";
  m["pubDate"] = "2025-01-31T12:00:00Z";
  Json a = Json::object();
  a["url"] = release_url("1.4.0");
  // Signed with the scenario's own key, so the same public key verifies both the manifest and the
  // installer.
  a["signature"] = t::signature_field(signer, kInstaller);
  a["size"] = 123456;
  a["sha256"] = *qb::updates::sha256_hex_of(kInstaller);
  m["platforms"][std::string(kPlatform.manifest_platform)] = a;
  return m;
}

// Gives an empty string for a missing member or one of another type. This lets build() still
// assemble a response when a case has erased "pubDate" or set "notes" to null, so that the
// verifier is what reports the fault.
std::string string_member(const Json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Everything one signed update response is built from, with hooks that change it at each
// stage: the manifest before it is written, the payload before it is signed, the response
// object after it is assembled, the generic update the check read, and the raw body.
struct Scenario {
  // Must be declared before manifest: members are initialized in declaration order, and the
  // default manifest is signed with this key.
  t::TestSigningKey signer = t::make_signing_key(1);
  std::optional<std::string> key_text; // the updater key; the signer's own key when absent
  Json manifest = good_manifest(signer);
  // Written in front of the manifest when the payload is built. verify() passes kDomainLine to the
  // verifier whatever stands here, so changing this member makes the two disagree under a valid
  // signature.
  std::string domain_line = kDomainLine;
  t::TestAlgorithm algorithm = t::TestAlgorithm::kPrehashed;
  // The minisign signature covers this text too. One refusal row changes the last digit of the
  // timestamp after signing and looks for exactly this number.
  std::string trusted_comment = "timestamp:1738324800\tfile:manifest.json";
  std::string running = "0.2.0-beta.2";
  // Given to the verifier as the current time. It lies between the publication on January 31 and
  // the deadline on March 1, so the baseline release is not forced.
  system_clock::time_point now = at("2025-02-01T00:00:00Z");
  // The hooks run in build() and not when they are set. A setup may therefore install a hook first
  // and change the manifest afterwards, and the hook still sees the final manifest.
  std::function<void(std::string&)> edit_payload;
  std::function<void(Json&)> edit_response;
  std::function<void(qb::updates::GenericUpdate&)> edit_generic;
  std::function<void(std::string&)> edit_raw;
  // The platform the client reading the answer was built for.
  qb::platform::PlatformIdentity platform = kPlatform;
};

// What one scenario produces. raw and generic are two readings of the same response, which the
// verifier compares with the signed payload; payload is kept so that a test can compute its
// digest.
struct Built {
  std::string payload;
  std::string raw;
  qb::updates::GenericUpdate generic;
  std::string key;
};

// The order of the steps decides what an edit can reach. A payload edit happens before encoding
// and signing, so its fault arrives with a valid signature. A response edit happens after signing,
// so it breaks the signature or the agreement with the manifest. An edit of the generic update
// comes last and leaves the response body alone.
Built build(const Scenario& s) {
  Built b;
  // dump() without an indent writes no whitespace between tokens, which the compact-JSON rule
  // requires of the payload.
  b.payload = s.domain_line + s.manifest.dump();
  if (s.edit_payload) {
    s.edit_payload(b.payload);
  }
  // The const operator[] needs the member to exist, so a setup may replace "platforms" but must
  // not erase it or leave it empty.
  const Json& a = s.manifest["platforms"].begin().value();
  Json response = Json::object();
  response["version"] = string_member(s.manifest, "version");
  response["notes"] = string_member(s.manifest, "notes");
  response["pub_date"] = string_member(s.manifest, "pubDate");
  response["url"] = string_member(a, "url");
  response["signature"] = string_member(a, "signature");
  // The payload is encoded after its edit, and the signature below is made over the same edited
  // bytes. A row that edits the payload thus gets past the signature check and reaches the rule it
  // is about.
  response["signedManifest"] = qb::base64_encode(b.payload);
  response["manifestSignature"] =
      qb::base64_encode(t::sign_file(s.signer, b.payload, s.trusted_comment, s.algorithm));
  if (s.edit_response) {
    s.edit_response(response);
  }
  b.raw = response.dump();
  // For faults in the JSON text itself, such as a cut-off body or a repeated member, which a Json
  // object cannot hold. The generic fields below are not read from the edited text.
  if (s.edit_raw) {
    s.edit_raw(b.raw);
  }

  // What the update check itself would have read: the version printed back, the URL
  // normalized, the publication time parsed.
  auto& g = b.generic;
  // Read from the response after its edit, unlike the fields below, which come from the manifest.
  // Text that is not SemVer is passed on unchanged, so the verifier still gets to see it.
  const auto version = qb::SemVer::parse(string_member(response, "version"));
  g.version = version ? version->to_string() : string_member(response, "version");
  g.notes = string_member(s.manifest, "notes");
  // A time that does not parse leaves pub_date unset, as for a check that read no publication
  // time.
  if (auto instant = qb::updates::parse_release_timestamp(string_member(s.manifest, "pubDate"))) {
    g.pub_date = *instant;
  }
  const auto url = qb::Url::parse(string_member(a, "url"));
  g.url = url ? url->href() : string_member(a, "url");
  g.signature = string_member(a, "signature");
  g.current_version = s.running;
  g.raw_json = b.raw;
  if (s.edit_generic) {
    s.edit_generic(g);
  }
  // Only an absent key_text selects the signer's own key; a text such as "not a key" is passed on
  // as it is.
  b.key = s.key_text.value_or(t::public_key_field(s.signer));
  return b;
}

// The expected domain line and host suffix are fixed here, while key, clock and platform come from
// the scenario. Rows that need another domain therefore change what is signed, not what is
// expected.
qb::Result<qb::updates::VerifiedRelease> verify(const Scenario& s) {
  const Built b = build(s);
  return qb::updates::verify_update_response(
      b.raw, b.generic, b.key, s.now, qb::updates::ManifestSettings{kDomainLine, kHostSuffix, s.platform});
}

// Edits of the minisign signature file inside the "manifestSignature" field.
std::function<void(Json&)> edit_manifest_signature_file(std::function<void(std::string&)> edit) {
  // Decodes the file, edits it and encodes it again, so the field stays canonical Base64 and the
  // fault lies only in the file's content. The edit is captured by value because it runs later,
  // inside build().
  return [edit](Json& response) {
    std::string file =
        qb::base64_decode_canonical(response["manifestSignature"].get<std::string>(), 4096).value();
    edit(file);
    response["manifestSignature"] = qb::base64_encode(file);
  };
}

// Replaces the first occurrence of from in text (which must be there).
void replace_once(std::string& text, const std::string& from, const std::string& to) {
  // In a helper, ASSERT_NE returns from this function only. The missing text is recorded as a
  // failure and the case goes on with unchanged text, so a row whose search text no longer fits
  // the manifest shows up here first.
  const auto pos = text.find(from);
  ASSERT_NE(pos, std::string::npos) << from;
  text.replace(pos, from.size(), to);
}

std::function<void(std::string&)> payload_replace(std::string from, std::string to) {
  // Both strings are captured by value: the hook runs in build(), long after the arguments of this
  // call are gone.
  return [from, to](std::string& payload) { replace_once(payload, from, to); };
}

// Notes of a length that makes the payload's Base64 end in fill characters ('=').
void needs_fill_characters(Scenario& s) {
  std::string notes = "Faster.";
  s.manifest["notes"] = notes;
  // Base64 turns three bytes into four characters and adds '=' only when the length is not a
  // multiple of three. One more dot is one more byte, so the loop runs at most once: a payload of
  // 300 bytes becomes 301, which ends in "==".
  while ((s.domain_line + s.manifest.dump()).size() % 3 == 0) {
    notes += '.';
    s.manifest["notes"] = notes;
  }
}

std::function<void(Scenario&)> manifest_set(const char* name, Json value) {
  // Replaces a member or, for a new name such as "beta", adds it. A nullptr value writes a JSON
  // null, which is not the same as erasing the member. The name is kept as a pointer, so pass a
  // string literal.
  return [name, value](Scenario& s) { s.manifest[name] = value; };
}
std::function<void(Scenario&)> artifact_set(const char* name, Json value) {
  // The artifact is looked up when the setup runs, so the change applies to the manifest of that
  // row's own scenario. build() copies "url" and "signature" from there into the response, so both
  // sides still agree after such a change.
  return [name, value](Scenario& s) { artifact(s.manifest)[name] = value; };
}
std::function<void(Scenario&)> response_set(const char* name, Json value) {
  // Fills the single edit_response slot. A second call for the same scenario would replace the
  // first edit, not add to it. Only the response changes here; the signed manifest keeps its
  // value.
  return [name, value](Scenario& s) { s.edit_response = [name, value](Json& r) { r[name] = value; }; };
}

TEST(VerifyUpdateResponse, accepts_the_good_response_and_reports_every_verified_fact) {
  // The test's line has to be as long as the length the updater declares: 32 characters and the
  // line feed make 33 bytes.
  ASSERT_EQ(kDomainLine.size(), qb::updates::kManifestDomainLineBytes);
  Scenario s;
  const Built b = build(s);
  // The platform is left out, so this also checks its default: the good manifest names this
  // build's platform and would be refused under another one.
  const auto release = qb::updates::verify_update_response(
      b.raw, b.generic, b.key, s.now, qb::updates::ManifestSettings{kDomainLine, kHostSuffix});
  ASSERT_TRUE(release.has_value()) << release.error().reason();
  const Json response = Json::parse(b.raw);

  EXPECT_EQ(release->payload_sha256, *qb::updates::sha256_hex_of(b.payload)); // domain line included
  EXPECT_EQ(release->signed_manifest, response["signedManifest"].get<std::string>());
  EXPECT_EQ(release->manifest_signature, response["manifestSignature"].get<std::string>());
  EXPECT_EQ(release->installer.url, release_url("1.4.0"));
  EXPECT_EQ(release->installer.size, 123456u);
  EXPECT_EQ(release->installer.sha256, *qb::updates::sha256_hex_of(kInstaller));
  EXPECT_EQ(release->installer.signature, artifact(s.manifest)["signature"].get<std::string>());
  ASSERT_TRUE(release->deadline.has_value());
  EXPECT_EQ(release->deadline->utc, at("2025-03-01T00:00:00Z"));
  EXPECT_EQ(release->version.to_string(), "1.4.0");

  // The values are positional and follow the member order of the record's JSON. Both flags are
  // false because 0.2.0-beta.2 is above the minimum 0.1.0, is not in the blocked list, and is
  // judged a month before the deadline.
  const qb::updates::ReleaseRecord expected{"1.4.0",
                                            "0.2.0-beta.2",
                                            s.manifest["notes"].get<std::string>(),
                                            "2025-01-31T12:00:00Z",
                                            false,
                                            {},
                                            "0.1.0",
                                            false,
                                            "2025-03-01T00:00:00Z"};
  EXPECT_EQ(release->record, expected);

  // The installer signature in the manifest really is usable for the download step.
  EXPECT_TRUE(qb::updates::verify_artifact_signature(kInstaller, release->installer.signature, b.key));
}

// The setup gets a fresh Scenario before build() runs, so it can change the manifest, the key or
// the running version as well as install hooks.
struct Accepted {
  const char* name;
  std::function<void(Scenario&)> setup;
};

TEST(VerifyUpdateResponse, accepts_every_variation_that_is_still_canonical) {
  // Many rows sit on the last permitted value of a rule. 14:00 at +02:00 is 12:00 UTC, exactly the
  // publication time; 536870912 is 512 MiB; and 100 blocked versions pass where the refusal table
  // has 101. The repeated response member is inserted right after the opening brace, so the
  // genuine version comes later and wins. The signed manifest is stricter and allows no repeated
  // member.
  const Accepted cases[] = {
      {"mandatoryAfter absent", [](Scenario& s) { s.manifest.erase("mandatoryAfter"); }},
      {"mandatoryAfter null", manifest_set("mandatoryAfter", nullptr)},
      {"deadline equal to the publication time", manifest_set("mandatoryAfter", "2025-01-31T14:00:00+02:00")},
      {"minimum version equal to the release", manifest_set("minimumSupportedVersion", "1.4.0")},
      {"build metadata on a stable release",
       [](Scenario& s) {
         // The URL has to carry the build metadata too. Changing the version alone is one of the
         // refused rows.
         s.manifest["version"] = "1.4.0+build.7";
         artifact(s.manifest)["url"] = release_url("1.4.0+build.7");
       }},
      {"a string with spaces, an escaped quote and an escaped backslash before a quote",
       manifest_set("notes", "Say \"hi\" to the new C:\\")},
      {"non-ASCII notes", manifest_set("notes", "Neue \xC3\x9C"
                                                "bersicht \xE2\x80\x94 schneller.")},
      {"the largest installer size", artifact_set("size", 536870912)},
      {"a blocked list of 100 pre-release versions",
       [](Scenario& s) {
         // SemVer ranks a pre-release below its release, so rc.1 to rc.100 are all older than
         // 1.4.0 and differ from each other. The length of the list is then the only thing on
         // trial.
         Json list = Json::array();
         for (int i = 1; i <= 100; ++i) {
           list.push_back("1.4.0-rc." + std::to_string(i));
         }
         s.manifest["blockedVersions"] = list;
       }},
      {"an empty blocked list", manifest_set("blockedVersions", Json::array())},
      {"members in another order",
       [](Scenario& s) {
         // Reversing the members puts "platforms" first and "schemaVersion" last, and ordered_json
         // keeps that order in the payload. Member order must not matter to the parser.
         Json reordered = Json::object();
         for (auto it = s.manifest.rbegin(); it != s.manifest.rend(); ++it) {
           reordered[it.key()] = it.value();
         }
         s.manifest = reordered;
       }},
      {"a response member given twice keeps its last value",
       [](Scenario& s) { s.edit_raw = [](std::string& raw) { raw.insert(1, R"("version":"0.0.1",)"); }; }},
      {"the check's publication time is the same instant in another offset",
       [](Scenario& s) {
         // 07:00 at -05:00 is 12:00 UTC. The check's reading is compared as an instant, whereas
         // the response's pub_date is compared as text: the same instant written differently is
         // refused there.
         s.edit_generic = [](qb::updates::GenericUpdate& g) {
           g.pub_date = qb::updates::parse_release_timestamp("2025-01-31T07:00:00-05:00").value();
         };
       }},
      {"a pre-release running version that is not blocked", [](Scenario& s) { s.running = "1.3.0-rc.2"; }},
  };
  for (const auto& c : cases) {
    Scenario s;
    c.setup(s);
    const auto release = verify(s);
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // of a successful result.
    EXPECT_TRUE(release.has_value()) << c.name << ": " << release.error().reason();
  }
}

// The reason is compared as a whole string, so rewording one of the verifier's messages means
// changing the rows that quote it.
struct Refused {
  const char* name;
  const char* reason;
  std::function<void(Scenario&)> setup;
};

// Each case is one change to the good response; the reason says which rule caught it.
TEST(VerifyUpdateResponse, refuses_each_fault_with_its_reason) {
  // One character over the limit. The largest payload, 32,768 bytes, makes 10,923 groups of three
  // once rounded up, and four characters for each give 43,692. The length 43,693 is not a multiple
  // of four either, so the expected reason also shows that the length is checked before decoding.
  const std::string long_field(43693, 'A');
  // The byte 0xFF does not occur in UTF-8. The field itself is valid Base64, so it passes that
  // check and fails on the decoded text.
  const std::string non_utf8_file = qb::base64_encode("untrusted comment: \xFF\n");
  // Valid Base64 and valid UTF-8, so it gets as far as the minisign decoder. It serves as a bad
  // key, a bad manifest signature and a bad installer signature, each with a reason of its own.
  const std::string not_minisign = qb::base64_encode("hello\n");
  // The groups follow the order in which the verifier works: response object, encoding, key and
  // signature, payload text, schema, validation rules, agreement, running version. A row with two
  // faults expects the reason of the earlier check, so moving a check in the verifier makes such
  // rows fail. A new row should have a single fault, or else state in its name which order it
  // fixes.
  const Refused cases[] = {
      // The response object.
      {"an eighth member", "The updater response had an invalid schema.",
       response_set("channel", "public-beta")},
      {"notes given as null", "The updater response had an invalid schema.", response_set("notes", nullptr)},
      {"a number member", "The updater response had an invalid schema.", response_set("version", 140)},
      {"a missing member", "The updater response had an invalid schema.",
       [](Scenario& s) { s.edit_response = [](Json& r) { r.erase("manifestSignature"); }; }},
      {"a body that is not JSON", "The updater response had an invalid schema.",
       [](Scenario& s) { s.edit_raw = [](std::string& raw) { raw.pop_back(); }; }},
      {"a body that is an array", "The updater response had an invalid schema.",
       [](Scenario& s) { s.edit_raw = [](std::string& raw) { raw = "[" + raw + "]"; }; }},

      // Canonical Base64 of the signed manifest.
      {"an empty signed manifest", "A signed update field had an invalid length.",
       response_set("signedManifest", "")},
      {"a signed manifest over 43,692 characters", "A signed update field had an invalid length.",
       response_set("signedManifest", long_field)},
      {"a line break in the signed manifest", "A signed update field was not valid base64.",
       [](Scenario& s) {
         // A line feed after 76 characters is how MIME wraps Base64, and lenient decoders skip it.
         // The canonical form has no line breaks, so that each payload has exactly one accepted
         // spelling.
         s.edit_response = [](Json& r) {
           r["signedManifest"] = r["signedManifest"].get<std::string>().insert(76, "\n");
         };
       }},
      {"the signed manifest without its final '='", "A signed update field was not valid base64.",
       [](Scenario& s) {
         s.edit_response = [](Json& r) {
           std::string text = r["signedManifest"].get<std::string>();
           while (text.ends_with('=')) {
             text.pop_back();
           }
           r["signedManifest"] = text;
         };
         // The hook above runs later, so it sees the payload made with these notes. Without fill
         // characters it would remove nothing, and the response would be a good one.
         needs_fill_characters(s);
         ASSERT_NE((s.domain_line + s.manifest.dump()).size() % 3, 0u);
       }},
      {"non-zero leftover bits in the signed manifest", "A signed update field was not valid base64.",
       [](Scenario& s) {
         needs_fill_characters(s);
         s.edit_response = [](Json& r) {
           std::string text = r["signedManifest"].get<std::string>();
           // The last character before '=' holds four or two bits that belong to no byte, and an
           // encoder leaves them zero. Its place in the alphabet is then a multiple of 16 or 4, at
           // most 60, so the next letter exists and differs only in such a bit. "Zg==" for the
           // letter f would become "Zh==", which a lenient decoder reads as the same byte.
           const auto last = text.find_last_not_of('=');
           const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
           text[last] = alphabet[alphabet.find(text[last]) + 1]; // sets the lowest leftover bit
           r["signedManifest"] = text;
         };
       }},
      {"a payload of 32,769 bytes, before any key or signature work",
       "The signed update manifest was too large.",
       [](Scenario& s) {
         // 32,769 is three times 10,923, so the Base64 has 43,692 characters and just passes the
         // character limit. Only the limit on the decoded bytes can catch this payload.
         s.edit_payload = [](std::string& payload) { payload.resize(32769, 'x'); };
         // A second fault on purpose. The size must be what is reported, which shows that an
         // oversized payload is dropped before the key is decoded.
         s.key_text = "not a key";
       }},

      // The public key and the signature field.
      {"a key that is not base64", "A signed update field was not valid base64.",
       [](Scenario& s) { s.key_text = "RWQ*"; }},
      {"a key whose text is not UTF-8", "A signed update field was not valid UTF-8.",
       [=](Scenario& s) { s.key_text = non_utf8_file; }},
      {"a key that is not a minisign public key", "The updater public key could not be decoded.",
       [=](Scenario& s) { s.key_text = not_minisign; }},
      {"the key is read before the signature", "The updater public key could not be decoded.",
       [=](Scenario& s) {
         // Neither field can be decoded, and the two have different reasons, so the reported one
         // tells which was read first.
         s.key_text = not_minisign;
         s.edit_response = [=](Json& r) { r["manifestSignature"] = not_minisign; };
       }},
      {"a signature that is not a minisign signature", "An update signature could not be decoded.",
       response_set("manifestSignature", not_minisign)},
      {"a signature whose text is not UTF-8", "A signed update field was not valid UTF-8.",
       response_set("manifestSignature", non_utf8_file)},
      {"a signature field over 4,096 characters", "A signed update field had an invalid length.",
       response_set("manifestSignature", std::string(4100, 'A'))},

      // Minisign verification.
      {"signed with another key", "The update manifest signature was invalid.",
       [](Scenario& s) { s.key_text = t::public_key_field(t::make_signing_key(2)); }},
      {"the other key's id with the right key material", "The update manifest signature was invalid.",
       [](Scenario& s) {
         // Flips one bit of the key id in a copy and keeps the key material. The signature itself
         // would still fit the key, so the refusal has to come from comparing the ids.
         t::TestSigningKey renamed = s.signer;
         renamed.key_id[0] ^= 1;
         s.key_text = t::public_key_field(renamed);
       }},
      {"the legacy algorithm", "The update manifest signature was invalid.",
       [](Scenario& s) { s.algorithm = t::TestAlgorithm::kLegacy; }},
      {"a payload changed after signing", "The update manifest signature was invalid.",
       [](Scenario& s) {
         // "Slower" is as long as "Faster", and the payload keeps its domain line and stays valid
         // JSON. Nothing but the signature can reveal the change.
         s.edit_response = [](Json& r) {
           std::string payload =
               qb::base64_decode_canonical(r["signedManifest"].get<std::string>(), 43692).value();
           replace_once(payload, "Faster", "Slower");
           r["signedManifest"] = qb::base64_encode(payload);
         };
       }},
      {"a changed trusted comment", "The update manifest signature was invalid.",
       [](Scenario& s) {
         // The signature over the payload is still good after this edit. Minisign has a second
         // signature that covers the trusted comment as well, and the verifier must check that one
         // too.
         s.edit_response = edit_manifest_signature_file(
             [](std::string& file) { replace_once(file, "timestamp:1738324800", "timestamp:1738324801"); });
       }},
      {"the signature is checked before the payload is read", "The update manifest signature was invalid.",
       [](Scenario& s) {
         // The other domain line is a second fault, validly signed by a key the verifier does not
         // accept. The signature must be what is reported, because the payload's content is not to
         // be interpreted before its signature holds.
         s.key_text = t::public_key_field(t::make_signing_key(2));
         s.domain_line = "quenbrastile-unit-test-domain-02\n";
       }},

      // The payload: domain line and compact JSON.
      {"another domain line", "The update manifest had the wrong domain.",
       [](Scenario& s) { s.domain_line = "quenbrastile-unit-test-domain-02\n"; }},
      {"a payload shorter than the domain line", "The update manifest had the wrong domain.",
       [](Scenario& s) { s.edit_payload = [](std::string& p) { p = "quenbrastile"; }; }},
      {"the domain line without its line feed", "The update manifest had the wrong domain.",
       [](Scenario& s) { s.edit_payload = payload_replace("01\n{", "01{"); }},
      {"a domain line alone", "The signed update manifest was not valid compact JSON.",
       [](Scenario& s) { s.edit_payload = [](std::string& p) { p = kDomainLine; }; }},
      {"a byte-order mark", "The signed update manifest was not valid compact JSON.",
       [](Scenario& s) { s.edit_payload = payload_replace("01\n{", "01\n\xEF\xBB\xBF{"); }},
      {"one space after a colon", "The signed update manifest was not valid compact JSON.",
       [](Scenario& s) { s.edit_payload = payload_replace("\"channel\":", "\"channel\": "); }},
      {"a line feed at the end", "The signed update manifest was not valid compact JSON.",
       [](Scenario& s) { s.edit_payload = [](std::string& p) { p += "\n"; }; }},
      {"a tab between members", "The signed update manifest was not valid compact JSON.",
       [](Scenario& s) { s.edit_payload = payload_replace(",\"channel\"", ",\t\"channel\""); }},
      {"a string left open", "The signed update manifest was not valid compact JSON.",
       [](Scenario& s) { s.edit_payload = [](std::string& p) { p = kDomainLine + R"({"a":"x)"; }; }},
      {"an escape left pending", "The signed update manifest was not valid compact JSON.",
       [](Scenario& s) { s.edit_payload = [](std::string& p) { p = kDomainLine + R"({"a":"x\)"; }; }},

      // The payload: exact schema.
      {"a repeated manifest member", "The signed update manifest had an invalid schema.",
       [](Scenario& s) { s.edit_payload = payload_replace("01\n{", "01\n{\"channel\":\"public-beta\","); }},
      {"a repeated artifact member", "The signed update manifest had an invalid schema.",
       [](Scenario& s) {
         // The extra size stands in front of the real one, so a parser that keeps the last value
         // would see an ordinary manifest. To refuse it, repeated names must be noticed during
         // parsing.
         const std::string member = "\"" + std::string(kPlatform.manifest_platform) + "\":{";
         s.edit_payload = payload_replace(member, member + "\"size\":1,");
       }},
      {"a repeated platform", "The signed update manifest had an invalid schema.",
       [](Scenario& s) {
         s.edit_payload = [](std::string& p) {
           const auto start = p.find("\"" + std::string(kPlatform.manifest_platform) + "\"");
           // "platforms" is the last member, so the payload ends with the braces of the artifact,
           // of "platforms" and of the manifest. Leaving off two characters keeps the artifact's
           // own brace, and the copy is one whole platform member.
           const std::string platform = p.substr(start, p.size() - 2 - start);
           p.insert(start, platform + ",");
         };
       }},
      {"an unknown manifest member", "The signed update manifest had an invalid schema.",
       manifest_set("beta", true)},
      {"a missing manifest member", "The signed update manifest had an invalid schema.",
       [](Scenario& s) { s.manifest.erase("pubDate"); }},
      {"a second platform", "The signed update manifest had an invalid schema.",
       [](Scenario& s) {
         // Picks the platform that the good manifest does not name, so the row adds a second
         // member instead of overwriting the first, both on Linux and on Windows.
         const std::string other =
             kPlatform.manifest_platform == "linux-x86_64" ? "windows-x86_64" : "linux-x86_64";
         s.manifest["platforms"][other] = artifact(s.manifest);
       }},
      {"an unknown artifact member", "The signed update manifest had an invalid schema.",
       artifact_set("md5", "00")},
      {"a missing artifact member", "The signed update manifest had an invalid schema.",
       [](Scenario& s) { artifact(s.manifest).erase("sha256"); }},
      {"schemaVersion 256", "The signed update manifest had an invalid schema.",
       manifest_set("schemaVersion", 256)},
      {"schemaVersion -1", "The signed update manifest had an invalid schema.",
       manifest_set("schemaVersion", -1)},
      {"schemaVersion 1.0", "The signed update manifest had an invalid schema.",
       manifest_set("schemaVersion", 1.0)},
      {"schemaVersion as a string", "The signed update manifest had an invalid schema.",
       manifest_set("schemaVersion", "1")},
      {"a negative size", "The signed update manifest had an invalid schema.", artifact_set("size", -5)},
      {"a fractional size", "The signed update manifest had an invalid schema.", artifact_set("size", 1.5)},
      {"a size beyond 64 bits", "The signed update manifest had an invalid schema.",
       [](Scenario& s) {
         // This is 2 to the power of 64, one more than an unsigned 64-bit integer holds, so it is
         // edited into the text instead of set as a Json number. The largest value that does fit,
         // UINT64_MAX, passes the schema and is refused later by the size rule.
         s.edit_payload = payload_replace("\"size\":123456", "\"size\":18446744073709551616");
       }},
      {"a blocked version that is a number", "The signed update manifest had an invalid schema.",
       manifest_set("blockedVersions", Json::array({"0.1.5", 1}))},
      {"mandatoryAfter as a number", "The signed update manifest had an invalid schema.",
       manifest_set("mandatoryAfter", 1740787200)},
      {"notes as null", "The signed update manifest had an invalid schema.", manifest_set("notes", nullptr)},
      {"a second value after the manifest", "The signed update manifest had an invalid schema.",
       [](Scenario& s) { s.edit_payload = [](std::string& p) { p += "{}"; }; }},
      {"invalid UTF-8 inside a string", "The signed update manifest had an invalid schema.",
       [](Scenario& s) { s.edit_payload = payload_replace("Faster", "Fast\xFFr"); }},
      {"an escaped lone surrogate", "The signed update manifest had an invalid schema.",
       [](Scenario& s) { s.edit_payload = payload_replace("Faster", "Fast\\ud800r"); }},
      {"an escaped NUL in the notes", "The signed release notes were not sanitized.",
       [](Scenario& s) { s.edit_payload = payload_replace("Faster", "Fast\\u0000r"); }},
      {"not JSON", "The signed update manifest had an invalid schema.",
       [](Scenario& s) { s.edit_payload = [](std::string& p) { p = kDomainLine + "manifest"; }; }},
      {"an array instead of an object", "The signed update manifest had an invalid schema.",
       [](Scenario& s) { s.edit_payload = [](std::string& p) { p = kDomainLine + "[1]"; }; }},

      // Validation rules, in their order.
      {"schemaVersion 2", "The signed update manifest used an unsupported schema or channel.",
       manifest_set("schemaVersion", 2)},
      {"another channel", "The signed update manifest used an unsupported schema or channel.",
       manifest_set("channel", "Public-beta")},
      {"channel before version", "The signed update manifest used an unsupported schema or channel.",
       [](Scenario& s) {
         // Two faults: the version is not SemVer either. The channel must be reported, since the
         // other rules only have a meaning within the expected channel.
         s.manifest["channel"] = "stable";
         s.manifest["version"] = "1.4";
       }},
      {"a release version that is not SemVer", "A release version was invalid.",
       manifest_set("version", "1.4")},
      {"a release version with a 'v'", "A release version was invalid.", manifest_set("version", "v1.4.0")},
      {"a pre-release release version", "A stable release version contained a prerelease identifier.",
       manifest_set("version", "1.4.0-rc.1")},
      {"a minimum version that is not SemVer", "A release version was invalid.",
       manifest_set("minimumSupportedVersion", "0.1")},
      {"a pre-release minimum version", "A stable release version contained a prerelease identifier.",
       manifest_set("minimumSupportedVersion", "0.2.0-beta.3")},
      {"a minimum newer than the release", "The signed minimum version was newer than the release.",
       manifest_set("minimumSupportedVersion", "1.4.1")},
      {"101 blocked versions", "The signed blocked-version list was invalid.",
       [](Scenario& s) {
         // The entries 0.0.1 to 0.0.101 are valid, distinct and older than the release, so only
         // their number is wrong: one more than the list the acceptance table allows.
         Json list = Json::array();
         for (int i = 1; i <= 101; ++i) {
           list.push_back("0.0." + std::to_string(i));
         }
         s.manifest["blockedVersions"] = list;
       }},
      {"a blocked version listed twice", "The signed blocked-version list was invalid.",
       manifest_set("blockedVersions", Json::array({"0.1.5", "0.1.6", "0.1.5"}))},
      {"a list problem before an invalid entry", "The signed blocked-version list was invalid.",
       manifest_set("blockedVersions", Json::array({"x", "x"}))},
      {"a blocked version with a leading zero", "A blocked version was invalid.",
       manifest_set("blockedVersions", Json::array({"0.1.5", "0.2.0-beta.02"}))},
      {"a blocked version equal to the release", "A blocked version was not older than the release.",
       manifest_set("blockedVersions", Json::array({"1.4.0"}))},
      {"a blocked version equal in precedence", "A blocked version was not older than the release.",
       manifest_set("blockedVersions", Json::array({"1.4.0+other"}))},
      {"a blocked version newer than the release", "A blocked version was not older than the release.",
       manifest_set("blockedVersions", Json::array({"2.0.0"}))},
      {"blocked entries are checked in list order (newer first)",
       "A blocked version was not older than the release.",
       manifest_set("blockedVersions", Json::array({"2.0.0", "x"}))},
      {"blocked entries are checked in list order (invalid first)", "A blocked version was invalid.",
       manifest_set("blockedVersions", Json::array({"x", "2.0.0"}))},
      {"notes with markup", "The signed release notes were not sanitized.",
       manifest_set("notes", "<b>New</b>")},
      {"notes with three line feeds", "The signed release notes were not sanitized.",
       manifest_set("notes", "One.\n\n\nTwo.")},
      {"empty notes", "The signed release notes were not sanitized.", manifest_set("notes", "")},
      {"a publication time with a space", "A release timestamp had an invalid shape.",
       manifest_set("pubDate", "2025-01-31 12:00:00Z")},
      {"a publication time on February 30", "A release timestamp was invalid.",
       manifest_set("pubDate", "2025-02-30T12:00:00Z")},
      {"a deadline without a zone colon", "A release timestamp had an invalid shape.",
       manifest_set("mandatoryAfter", "2025-03-01T00:00:00+0000")},
      {"a deadline at hour 24", "A release timestamp was invalid.",
       manifest_set("mandatoryAfter", "2025-03-01T24:00:00Z")},
      {"a deadline one second before publication", "The signed mandatory deadline preceded publication.",
       manifest_set("mandatoryAfter", "2025-01-31T11:59:59Z")},
      {"a deadline earlier in absolute time despite a later clock",
       "The signed mandatory deadline preceded publication.",
       manifest_set("mandatoryAfter", "2025-01-31T13:00:00+02:00")},
      {"an installer URL that does not parse", "The signed artifact URL was invalid.",
       artifact_set("url", "dl.releases.example.test/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"an installer URL without a host", "The signed artifact URL had no host.",
       artifact_set("url", "quenbrastile:/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"an upper-case letter in the host", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", "https://DL.releases.example.test/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"an explicit default port", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url",
                    "https://dl.releases.example.test:443/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"another port", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url",
                    "https://dl.releases.example.test:8443/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"an empty query", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", release_url("1.4.0") + "?")},
      {"a query", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", release_url("1.4.0") + "?x=1")},
      {"a fragment", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", release_url("1.4.0") + "#x")},
      {"plain http", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", "http://dl.releases.example.test/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"a user name", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", "https://u@dl.releases.example.test/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"a host outside the release storage", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", "https://dl.example.test/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"a host that only ends with the suffix's text",
       "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", "https://evilreleases.example.test/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"the suffix itself as the host", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", "https://releases.example.test/1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"a dot segment in the path", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url",
                    "https://dl.releases.example.test/x/../1.4.0/quenbrastile_1.4.0" + kInstallerSuffix)},
      {"another version in the path", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", release_url("1.3.9"))},
      {"build metadata missing from the path", "The signed artifact URL was not an allowed release URL.",
       manifest_set("version", "1.4.0+build.7")},
      {"another file name", "The signed artifact URL was not an allowed release URL.",
       artifact_set("url", "https://dl.releases.example.test/1.4.0/Quenbrastile_1.4.0" + kInstallerSuffix)},
      {"an installer signature that is not base64", "The signed artifact signature was invalid.",
       artifact_set("signature", "c2ln\n")},
      {"an installer signature that is not a minisign file", "The signed artifact signature was invalid.",
       artifact_set("signature", not_minisign)},
      {"size 0", "The signed artifact integrity metadata was invalid.", artifact_set("size", 0)},
      {"a size over 512 MiB", "The signed artifact integrity metadata was invalid.",
       artifact_set("size", 536870913)},
      {"the largest 64-bit size", "The signed artifact integrity metadata was invalid.",
       artifact_set("size", UINT64_MAX)},
      {"an upper-case digest", "The signed artifact integrity metadata was invalid.",
       artifact_set("sha256", std::string(64, 'A'))},
      {"a 63-digit digest", "The signed artifact integrity metadata was invalid.",
       artifact_set("sha256", std::string(63, 'a'))},
      {"a 65-digit digest", "The signed artifact integrity metadata was invalid.",
       artifact_set("sha256", std::string(65, 'a'))},
      {"a digest with a non-hex letter", "The signed artifact integrity metadata was invalid.",
       artifact_set("sha256", std::string(63, 'a') + "g")},

      // Agreement between the signed manifest, the response and the check's own reading.
      {"a response version the manifest does not have",
       "The signed manifest did not match the updater response.", response_set("version", "1.4.1")},
      {"response notes that differ", "The signed manifest did not match the updater response.",
       response_set("notes", "Other notes.")},
      {"a response pub_date that is the same instant written differently",
       "The signed manifest did not match the updater response.",
       response_set("pub_date", "2025-01-31T14:00:00+02:00")},
      {"a response url that differs", "The signed manifest did not match the updater response.",
       response_set("url", release_url("1.4.0") + "x")},
      {"a response signature that differs", "The signed manifest did not match the updater response.",
       response_set("signature", "c2ln")},
      {"the check read another version", "The signed manifest did not match the updater response.",
       [](Scenario& s) { s.edit_generic = [](auto& g) { g.version = "1.4.1"; }; }},
      {"the check read no notes", "The signed manifest did not match the updater response.",
       [](Scenario& s) { s.edit_generic = [](auto& g) { g.notes.reset(); }; }},
      {"the check read other notes", "The signed manifest did not match the updater response.",
       [](Scenario& s) { s.edit_generic = [](auto& g) { g.notes = "Other notes."; }; }},
      {"the check read no publication time", "The signed manifest did not match the updater response.",
       [](Scenario& s) { s.edit_generic = [](auto& g) { g.pub_date.reset(); }; }},
      {"the check read another instant", "The signed manifest did not match the updater response.",
       [](Scenario& s) {
         // One millisecond after the manifest's publication time. The instants must agree to the
         // fraction, not just to the second.
         s.edit_generic = [](auto& g) {
           g.pub_date = qb::updates::parse_release_timestamp("2025-01-31T12:00:00.001Z").value();
         };
       }},
      {"the check read another URL", "The signed manifest did not match the updater response.",
       [](Scenario& s) { s.edit_generic = [](auto& g) { g.url = "https://dl.releases.example.test/"; }; }},
      {"the check read another signature", "The signed manifest did not match the updater response.",
       [](Scenario& s) { s.edit_generic = [](auto& g) { g.signature = "c2ln"; }; }},
      {"agreement before the running version", "The signed manifest did not match the updater response.",
       [](Scenario& s) {
         // The running version is invalid as well, but the mismatch must be reported: the response
         // has to agree with the signed manifest before the release is judged for this client.
         s.running = "0.2";
         s.edit_generic = [](auto& g) { g.signature = "c2ln"; };
       }},

      // The running version.
      {"a running version that is not SemVer", "The current version was invalid.",
       [](Scenario& s) { s.running = "0.2"; }},
      {"an empty running version", "The current version was invalid.", [](Scenario& s) { s.running = ""; }},
  };
  for (const auto& c : cases) {
    Scenario s;
    c.setup(s);
    const auto release = verify(s);
    // Recording the failure and going on lets the remaining rows run, where an ASSERT would end
    // the test at the first accepted row. It also keeps error() from being asked of a successful
    // result.
    if (release.has_value()) {
      ADD_FAILURE() << c.name << ": accepted";
      continue;
    }
    EXPECT_EQ(release.error().reason(), c.reason) << c.name;
  }
}

// ---- Judging a verified release -------------------------------------------------------------

struct Judged {
  // The reasons as text codes, in the order in which they were added to the record.
  std::vector<std::string> reasons;
  bool forced;
  bool blocked;
};

// Runs the steps behind the signature check directly, so no key, response or update check is
// needed. The manifest has to be valid, because each step takes the value of the one before. Use
// verify() for cases that should be refused.
Judged judge(const Json& manifest, const char* running, const char* now) {
  const auto m = qb::updates::parse_signed_payload(kDomainLine + manifest.dump(), kDomainLine).value();
  const auto v = qb::updates::validate_manifest(m, kHostSuffix).value();
  const auto record = qb::updates::evaluate_release(m, v, running, at(now)).value();
  Judged j{{}, record.forced, record.blocked};
  // Turned into their codes so that the expected values are the same strings the record's JSON
  // shows.
  for (const auto reason : record.forced_reasons) {
    j.reasons.emplace_back(qb::updates::forced_reason_code(reason));
  }
  return j;
}

// A release is made for one platform, and a client takes only its own: the manifest member
// must be its platform's name and the installer its platform's file.
TEST(VerifyUpdateResponse, takes_only_the_release_of_its_own_platform) {
  using qb::platform::PlatformIdentity;
  const PlatformIdentity linux_x64 = qb::platform::kLinuxX86_64;
  const PlatformIdentity windows_x64 = qb::platform::kWindowsX86_64;
  struct Case {
    const char* name;
    PlatformIdentity member;    // the platform the manifest names
    PlatformIdentity installer; // the platform whose installer file name the URL has
    PlatformIdentity reader;    // the platform of the client
    const char* reason;         // nullptr: accepted
  };
  // The two reasons come from different steps. A manifest member that is not the reader's platform
  // already fails the schema, while a wrong installer file name is noticed only when the URL is
  // checked.
  const char* schema = "The signed update manifest had an invalid schema.";
  const char* url = "The signed artifact URL was not an allowed release URL.";
  // In the refused rows just one of the three platforms differs from the other two. Reader against
  // member gives the schema reason, and installer against member gives the URL reason.
  const Case cases[] = {
      {"a Linux client takes a Linux release", linux_x64, linux_x64, linux_x64, nullptr},
      {"a Windows client takes a Windows release", windows_x64, windows_x64, windows_x64, nullptr},
      {"a Linux client refuses a Windows release", windows_x64, windows_x64, linux_x64, schema},
      {"a Windows client refuses a Linux release", linux_x64, linux_x64, windows_x64, schema},
      {"a Linux release that points at the Windows installer", linux_x64, windows_x64, linux_x64, url},
      {"a Windows release that points at the Linux installer", windows_x64, linux_x64, windows_x64, url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    // A copy, not a reference: "platforms" is replaced two lines further on, and a reference into
    // the old object would not survive that.
    Json a = artifact(s.manifest);
    // build() takes the response's url from the manifest, so the two still agree and the file name
    // is the only thing that can be wrong.
    a["url"] = release_url("1.4.0", c.installer);
    s.manifest["platforms"] = Json::object();
    s.manifest["platforms"][std::string(c.member.manifest_platform)] = a;
    s.platform = c.reader;
    const auto release = verify(s);
    if (c.reason == nullptr) {
      ASSERT_TRUE(release.has_value()) << release.error().reason();
      EXPECT_EQ(release->installer.url, release_url("1.4.0", c.installer));
    } else {
      ASSERT_FALSE(release.has_value());
      EXPECT_EQ(release.error().reason(), c.reason);
    }
  }
  // Both platforms' members together are refused by either client, as any second member is.
  for (const PlatformIdentity& reader : {linux_x64, windows_x64}) {
    Scenario s;
    s.manifest["platforms"]["windows-x86_64"] = artifact(s.manifest);
    s.manifest["platforms"]["linux-x86_64"] = artifact(s.manifest);
    s.platform = reader;
    const auto release = verify(s);
    ASSERT_FALSE(release.has_value());
    EXPECT_EQ(release.error().reason(), schema);
  }
}

TEST(EvaluateRelease, adds_forced_reasons_in_their_order_of_evaluation) {
  using V = std::vector<std::string>;
  Json m = good_manifest(t::make_signing_key(1));
  // A minimum of 0.2.0 puts 0.2.0-beta.2 below it, since a pre-release ranks under its release.
  // Together with the blocked list and the deadline, this version can meet all three reasons at
  // once.
  m["minimumSupportedVersion"] = "0.2.0";
  m["mandatoryAfter"] = "2025-03-01T02:00:00+02:00"; // 2025-03-01T00:00:00Z
  m["blockedVersions"] = Json::array({"0.1.5", "0.2.0-beta.2"});

  struct Case {
    const char* running;
    const char* now;
    V reasons;
    bool blocked;
  };
  // The first three rows move the clock across the deadline: one millisecond before, exactly at
  // it, and the same instant written with another offset, 01:00 at +01:00 being midnight UTC. The
  // deadline counts as reached at its own instant. The row with "+local" shows two ways of
  // comparing: the minimum goes by precedence and ignores build metadata, while blocking needs the
  // same text.
  const Case cases[] = {
      {"0.2.0-beta.2", "2025-02-28T23:59:59.999Z", V{"below-minimum-version", "blocked-version"}, true},
      {"0.2.0-beta.2", "2025-03-01T00:00:00Z",
       V{"below-minimum-version", "blocked-version", "mandatory-deadline"}, true},
      {"0.2.0-beta.2", "2025-03-01T01:00:00+01:00",
       V{"below-minimum-version", "blocked-version", "mandatory-deadline"}, true},
      {"0.2.0", "2025-02-01T00:00:00Z", V{}, false}, // equal to the minimum
      {"0.2.0", "2025-03-02T00:00:00Z", V{"mandatory-deadline"}, false},
      {"0.1.5", "2025-02-01T00:00:00Z", V{"below-minimum-version", "blocked-version"}, true},
      {"0.2.0-beta.2+local", "2025-02-01T00:00:00Z", V{"below-minimum-version"},
       false}, // blocking compares text
      {"1.4.0", "2025-02-01T00:00:00Z", V{}, false},
  };
  for (const auto& c : cases) {
    const Judged j = judge(m, c.running, c.now);
    // The vectors are compared with their order, so evaluating the rules in another sequence fails
    // here even if the same reasons are found.
    EXPECT_EQ(j.reasons, c.reasons) << c.running << " at " << c.now;
    // forced has to be true exactly when there is a reason, also for a version that is not
    // blocked.
    EXPECT_EQ(j.forced, !c.reasons.empty()) << c.running << " at " << c.now;
    EXPECT_EQ(j.blocked, c.blocked) << c.running << " at " << c.now;
  }
}

TEST(EvaluateRelease, the_running_beta_below_a_stable_minimum_is_forced_for_that_reason_alone) {
  Json m = good_manifest(t::make_signing_key(1));
  // Only the minimum changes. The default blocked list does not name 0.2.0-beta.2, and February 1
  // is before the default deadline, so neither of the other rules can add a reason.
  m["minimumSupportedVersion"] = "0.2.0";
  const Judged j = judge(m, "0.2.0-beta.2", "2025-02-01T00:00:00Z");
  EXPECT_EQ(j.reasons, std::vector<std::string>{"below-minimum-version"});
  EXPECT_TRUE(j.forced);
}

TEST(EvaluateRelease, a_release_without_deadline_is_never_forced_by_the_clock) {
  Json m = good_manifest(t::make_signing_key(1));
  m.erase("mandatoryAfter");
  // The running version is above the minimum and not blocked, so a reason could only come from the
  // clock. 2099 is far ahead and still within the range of system_clock, which at() needs.
  EXPECT_TRUE(judge(m, "0.2.0-beta.2", "2099-01-01T00:00:00Z").reasons.empty());
}

TEST(ReleaseRecord, serializes_its_members_in_the_record_order) {
  // Starts with forced false and no reasons, but blocked true. The JSON below expects forced to be
  // true, so adding a reason must set that flag as well, while blocked stays as given here.
  qb::updates::ReleaseRecord record{"1.4.0", "0.2.0-beta.2", "Notes.",    "2025-01-31T12:00:00Z", false, {},
                                    "0.2.0", true,           std::nullopt};
  qb::updates::add_forced_reason(record, ForcedReason::kBlockedVersion);
  qb::updates::add_forced_reason(record, ForcedReason::kMandatoryDeadline);
  qb::updates::add_forced_reason(record, ForcedReason::kBlockedVersion); // at most once
  // Comparing the dumped text checks names, order and values in one step. A record without a
  // deadline must write null and not leave the member out.
  EXPECT_EQ(
      qb::updates::to_json(record).dump(),
      R"({"version":"1.4.0","currentVersion":"0.2.0-beta.2","notes":"Notes.","pubDate":"2025-01-31T12:00:00Z",)"
      R"("forced":true,"forcedReasons":["blocked-version","mandatory-deadline"],"minimumSupportedVersion":"0.2.0",)"
      R"("blocked":true,"mandatoryAfter":null})");
  record.mandatory_after = "2025-03-01T00:00:00Z";
  // Once the list is empty, a reason can be added like the first one. Adding refuses duplicates by
  // looking at what the list holds.
  record.forced_reasons.clear();
  qb::updates::add_forced_reason(record, ForcedReason::kBelowMinimumVersion);
  EXPECT_EQ(qb::updates::to_json(record)["mandatoryAfter"], "2025-03-01T00:00:00Z");
  EXPECT_EQ(qb::updates::to_json(record)["forcedReasons"], Json::array({"below-minimum-version"}));
}

// ---- Single operations ---------------------------------------------------------------------

TEST(ParseSignedPayload, an_absent_and_a_null_deadline_give_the_same_manifest) {
  Json m = good_manifest(t::make_signing_key(1));
  m.erase("mandatoryAfter");
  const auto absent = qb::updates::parse_signed_payload(kDomainLine + m.dump(), kDomainLine);
  // Assigning after the erase puts the member at the end of the object, which makes no difference,
  // as the parser accepts members in another order.
  m["mandatoryAfter"] = nullptr;
  const auto null = qb::updates::parse_signed_payload(kDomainLine + m.dump(), kDomainLine);
  ASSERT_TRUE(absent.has_value());
  ASSERT_TRUE(null.has_value());
  // Compares the whole parsed manifests, so the code that uses them does not have to tell a null
  // deadline from a missing one.
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->mandatory_after.has_value());
}

TEST(DecodeSignedField, applies_the_character_limit_inclusively_before_decoding) {
  // The limit counts encoded characters, not decoded bytes: these 8 characters hold 6 bytes and
  // pass a limit of 8.
  EXPECT_EQ(qb::updates::decode_signed_field("Zm9vYmFy", 8).value(), "foobar");
  EXPECT_EQ(qb::updates::decode_signed_field("Zm9vYmFy", 7).error().reason(),
            "A signed update field had an invalid length.");
  // Seven characters are within the limit, so the missing '=' is what gets reported.
  EXPECT_EQ(qb::updates::decode_signed_field("Zm9vYmE", 8).error().reason(),
            "A signed update field was not valid base64.");
  // The canonical text for these five bytes, "fooba", is "Zm9vYmE=". F differs from E only in a
  // leftover bit that belongs to no byte, and such a second spelling is refused.
  EXPECT_EQ(qb::updates::decode_signed_field("Zm9vYmF=", 8).error().reason(),
            "A signed update field was not valid base64.");
  // 32,768 bytes encode to exactly the signed-manifest limit.
  EXPECT_EQ(qb::base64_encode(std::string(32768, 'x')).size(), qb::updates::kSignedManifestMaxChars);
}

TEST(CheckReleaseUrl, returns_the_serialization_it_checked) {
  const std::string url = release_url("1.4.0");
  // The URL is already in normal form, with a lower-case host and no port, so its serialization
  // equals the input. A caller should go on with the returned text, since that is what was
  // checked.
  EXPECT_EQ(qb::updates::check_release_url(url, "1.4.0", kHostSuffix).value(), url);
  // The version is matched as written: "1.4.0" in the path does not satisfy "1.4.0+build.7".
  EXPECT_FALSE(qb::updates::check_release_url(url, "1.4.0+build.7", kHostSuffix).has_value());
}

// Installer signatures made by the minisign tool (fixtures/README.txt).
TEST(VerifyArtifactSignature, accepts_the_minisign_tool_signature_and_refuses_every_tampering) {
  const std::string key = qb::base64_encode(t::read_fixture("release.pub"));
  const std::string payload = t::read_fixture("payload.bin");
  const auto signature = [](const char* name) { return qb::base64_encode(t::read_fixture(name)); };
  EXPECT_TRUE(qb::updates::verify_artifact_signature(payload, signature("payload.bin.minisig"), key));

  // Each pair has one thing wrong: the payload with its genuine signature, then the genuine
  // payload with a signature by another key, of the legacy kind, or with a changed comment.
  const std::pair<std::string, std::string> refused[] = {
      {t::read_fixture("payload.tampered.bin"), signature("payload.bin.minisig")},
      {payload, signature("payload.bin.other-key.minisig")},
      {payload, signature("payload.bin.legacy.minisig")},
      {payload, signature("payload.bin.tampered-comment.minisig")},
  };
  for (const auto& [bytes, sig] : refused) {
    const auto verified = qb::updates::verify_artifact_signature(bytes, sig, key);
    ASSERT_FALSE(verified.has_value());
    // All four share one reason, so the message does not tell which part of the verification
    // failed.
    EXPECT_EQ(verified.error().reason(), "The update artifact signature was invalid.");
  }
  // Decoding failures keep their own reasons: the key first, then the signature.
  EXPECT_EQ(qb::updates::verify_artifact_signature(payload, "%%%%", "%%%%").error().reason(),
            "A signed update field was not valid base64.");
  EXPECT_EQ(qb::updates::verify_artifact_signature(payload, qb::base64_encode("x"), key).error().reason(),
            "An update signature could not be decoded.");
}

TEST(BuildSettings, the_convenience_values_come_from_the_build) {
  // The other tests use their own settings, so the values set for the build are looked at only
  // here, and only for their form: a wrong length or a missing line feed would keep the signed
  // payload from matching the domain line.
  const auto settings = qb::updates::ManifestSettings::from_build();
  EXPECT_EQ(settings.domain_line.size(), qb::updates::kManifestDomainLineBytes);
  EXPECT_EQ(settings.domain_line.back(), '\n');
  // Without the leading dot, a host that merely ends with the same letters would count as a
  // release host.
  EXPECT_TRUE(settings.release_host_suffix.starts_with("."));
  const std::string key = qb::updates::updater_public_key();
  // The key field is decoded as canonical Base64, so a blank or line break carried over from the
  // build configuration would make it unusable.
  EXPECT_EQ(key.find_first_of(" \t\r\n"), std::string::npos);
}

} // namespace

// A far-future deadline must stay in the future: comparing it on the system clock's
// nanosecond scale would overflow and could mark it reached at once.
TEST(EvaluateRelease, a_deadline_after_2262_is_not_reached_today) {
  Json m = good_manifest(t::make_signing_key(1));
  // A signed 64-bit count of nanoseconds from 1970 covers about 292 years, hence the year 2262.
  // The deadline goes into the manifest as text and not through at(), which has that range.
  m["mandatoryAfter"] = "9999-12-31T23:59:59Z";
  // Version 1.4.0 is above the minimum and not blocked, so a reason in the result could only be
  // the deadline.
  EXPECT_TRUE(judge(m, "1.4.0", "2025-02-01T00:00:00Z").reasons.empty());
}
