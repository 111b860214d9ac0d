// qb-release: builds the signed answer of the update endpoint for one release, and checks an
// answer exactly as the client would. Both commands run the client's own verifier, so a
// response that `sign` prints is one that a client with the matching key accepts.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qb/settings.h>

#include "minisign_signer.h"
#include "platform/files.h"
#include "platform/platform_identity.h"
#include "support/base64.h"
#include "support/semver.h"
#include "updates/generic_update.h"
#include "updates/manifest.h"
#include "updates/rfc3339.h"
#include "updates/sha256.h"

namespace {

using Json = nlohmann::ordered_json;
using qb::Result;

constexpr std::size_t kKeyFileLimit = 4096;
constexpr std::size_t kResponseLimit = std::size_t{1024} * 1024;

constexpr std::string_view kUsage =
    "usage:\n"
    "  qb-release sign --key SECRET_KEY_FILE --installer FILE --version V --url URL\n"
    "                  [--notes TEXT] [--pub-date RFC3339] [--mandatory-after RFC3339]\n"
    "                  [--minimum-version V] [--blocked V,...] [--domain-line TEXT]\n"
    "                  [--release-host-suffix SUFFIX] [--platform linux-x86_64|windows-x86_64]\n"
    "  qb-release verify --response FILE --public-key BASE64 --running-version V --now RFC3339\n"
    "                    [--domain-line TEXT] [--release-host-suffix SUFFIX] [--platform P]\n";

using Options = std::map<std::string, std::string, std::less<>>;

// "--name value" pairs; each name at most once and only from the allowed list.
Result<Options> parse_options(int argc, char** argv, std::initializer_list<std::string_view> allowed) {
  Options options;
  for (int i = 2; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (!name.starts_with("--") ||
        std::find(allowed.begin(), allowed.end(), name.substr(2)) == allowed.end()) {
      return qb::fail("unknown option " + std::string(name));
    }
    if (i + 1 >= argc) {
      return qb::fail("option " + std::string(name) + " needs a value");
    }
    if (!options.emplace(std::string(name.substr(2)), argv[i + 1]).second) {
      return qb::fail("option " + std::string(name) + " is given twice");
    }
  }
  return options;
}

std::optional<std::string> option(const Options& options, std::string_view name) {
  const auto it = options.find(name);
  return it == options.end() ? std::nullopt : std::optional<std::string>(it->second);
}

Result<std::string> required(const Options& options, std::string_view name) {
  auto value = option(options, name);
  if (!value) {
    return qb::fail("--" + std::string(name) + " is required");
  }
  return *value;
}

Result<std::string> read_file(const std::string& path, std::size_t limit) {
  auto content = qb::platform::read_file_limited(path, limit);
  if (!content) {
    return qb::fail(path + ": " + content.error().reason());
  }
  if (!content->has_value()) {
    return qb::fail(path + ": no such file");
  }
  return std::move(**content);
}

// The signed values shared with the client: given on the command line or this build's own.
Result<qb::updates::ManifestSettings> settings_from(const Options& options) {
  auto settings = qb::updates::ManifestSettings::from_build();
  // The platform a release is for; this build's own unless named, so a Linux build signs Linux
  // releases by default and can still sign (and check) the other platform's.
  if (auto name = option(options, "platform")) {
    if (*name == qb::platform::kLinuxX86_64.manifest_platform) {
      settings.platform = qb::platform::kLinuxX86_64;
    } else if (*name == qb::platform::kWindowsX86_64.manifest_platform) {
      settings.platform = qb::platform::kWindowsX86_64;
    } else {
      return qb::fail("--platform must be linux-x86_64 or windows-x86_64");
    }
  }
  if (auto line = option(options, "domain-line")) {
    // Accepted with or without its line feed, which is part of the signed bytes either way.
    settings.domain_line = line->ends_with('\n') ? *line : *line + "\n";
  }
  if (auto suffix = option(options, "release-host-suffix")) {
    settings.release_host_suffix = *suffix;
  }
  return settings;
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  std::array<char, 32> buf{};
  const std::size_t length = std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return {buf.data(), length};
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const auto comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return items;
}

Result<std::string> sign(const Options& options) {
  const auto key_path = required(options, "key");
  const auto installer_path = required(options, "installer");
  const auto version = required(options, "version");
  const auto url = required(options, "url");
  for (const auto* missing : {&key_path, &installer_path, &version, &url}) {
    if (!*missing) {
      return qb::unexpected(missing->error());
    }
  }
  const auto key_text = read_file(*key_path, kKeyFileLimit);
  if (!key_text) {
    return qb::unexpected(key_text.error());
  }
  const auto key = qb::release::parse_minisign_secret_key(*key_text);
  if (!key) {
    return qb::fail(*key_path + ": " + key.error().reason());
  }
  const auto installer = read_file(*installer_path, qb::updates::kMaxArtifactSize);
  if (!installer) {
    return qb::unexpected(installer.error());
  }
  const auto chosen = settings_from(options);
  if (!chosen) {
    return qb::unexpected(chosen.error());
  }
  const auto& settings = *chosen;

  // minisign's own trusted comment, so `minisign -V` shows the usual line for either file.
  const std::string timestamp = "timestamp:" + std::to_string(std::time(nullptr));
  const std::string installer_name = std::filesystem::path(*installer_path).filename().string();
  const std::string installer_signature = qb::base64_encode(
      qb::release::minisign_sign(*key, *installer, timestamp + "\tfile:" + installer_name + "\thashed"));

  const std::string notes = option(options, "notes").value_or("Quenbrastile " + *version + ".");
  const std::string pub_date = option(options, "pub-date").value_or(utc_now_text());
  Json blocked = Json::array();
  for (auto& entry : split_list(option(options, "blocked").value_or(""))) {
    blocked.push_back(entry);
  }
  const auto mandatory_after = option(options, "mandatory-after");

  Json manifest = Json::object();
  manifest["schemaVersion"] = 1;
  manifest["channel"] = "public-beta";
  manifest["version"] = *version;
  manifest["minimumSupportedVersion"] = option(options, "minimum-version").value_or("0.0.0");
  manifest["blockedVersions"] = blocked;
  manifest["mandatoryAfter"] = mandatory_after ? Json(*mandatory_after) : Json(nullptr);
  manifest["notes"] = notes;
  manifest["pubDate"] = pub_date;
  Json artifact = Json::object();
  artifact["url"] = *url;
  artifact["signature"] = installer_signature;
  artifact["size"] = installer->size();
  QB_TRY(artifact["sha256"], qb::updates::sha256_hex_of(*installer));
  manifest["platforms"][std::string(settings.platform.manifest_platform)] = artifact;

  std::string payload;
  try {
    payload = settings.domain_line + manifest.dump();
  } catch (const nlohmann::json::exception&) {
    return qb::fail("the release texts are not valid UTF-8");
  }
  // The signer refuses what the client would refuse, with the client's own reason, rather
  // than publishing a release that no client can take.
  const auto parsed = qb::updates::parse_signed_payload(payload, settings.domain_line, settings.platform);
  if (!parsed) {
    return qb::unexpected(parsed.error());
  }
  if (auto valid = qb::updates::validate_manifest(*parsed, settings.release_host_suffix, settings.platform);
      !valid) {
    return qb::unexpected(valid.error());
  }

  Json response = Json::object();
  response["version"] = *version;
  response["notes"] = notes;
  response["pub_date"] = pub_date;
  response["url"] = *url;
  response["signature"] = installer_signature;
  response["signedManifest"] = qb::base64_encode(payload);
  response["manifestSignature"] =
      qb::base64_encode(qb::release::minisign_sign(*key, payload, timestamp + "\tfile:manifest\thashed"));
  const std::string raw = response.dump();

  // The whole answer once more through the client's path, with this key.
  const std::string public_key = qb::base64_encode(qb::release::minisign_public_key_file(*key));
  const auto generic = qb::updates::read_generic_update(raw, "0.0.0");
  if (!generic) {
    return qb::unexpected(generic.error());
  }
  const auto published = qb::updates::parse_release_timestamp(pub_date);
  if (!published) {
    return qb::unexpected(published.error());
  }
  const auto verified = qb::updates::verify_update_response(
      raw, *generic, public_key, std::chrono::system_clock::time_point(published->utc), settings);
  if (!verified) {
    return qb::unexpected(verified.error());
  }
  return raw + "\n";
}

Result<std::string> verify(const Options& options) {
  const auto response_path = required(options, "response");
  const auto key = required(options, "public-key");
  const auto running = required(options, "running-version");
  const auto now_text = required(options, "now");
  for (const auto* missing : {&response_path, &key, &running, &now_text}) {
    if (!*missing) {
      return qb::unexpected(missing->error());
    }
  }
  const auto raw = read_file(*response_path, kResponseLimit);
  if (!raw) {
    return qb::unexpected(raw.error());
  }
  const auto now = qb::updates::parse_release_timestamp(*now_text);
  if (!now) {
    return qb::unexpected(now.error());
  }
  // What the client's update check reads by itself first, then the client's verification.
  const auto generic = qb::updates::read_generic_update(*raw, *running);
  if (!generic) {
    return qb::unexpected(generic.error());
  }
  const auto settings = settings_from(options);
  if (!settings) {
    return qb::unexpected(settings.error());
  }
  const auto release = qb::updates::verify_update_response(
      *raw, *generic, *key, std::chrono::system_clock::time_point(now->utc), *settings);
  if (!release) {
    return qb::unexpected(release.error());
  }
  return qb::updates::to_json(release->record).dump() + "\n";
}

} // namespace

int run(int argc, char** argv) {
  const std::string_view command = argc >= 2 ? argv[1] : "";
  Result<Options> options = qb::fail("");
  if (command == "sign") {
    options = parse_options(argc, argv,
                            {"key", "installer", "version", "url", "notes", "pub-date", "mandatory-after",
                             "minimum-version", "blocked", "domain-line", "release-host-suffix", "platform"});
  } else if (command == "verify") {
    options = parse_options(argc, argv,
                            {"response", "public-key", "running-version", "now", "domain-line",
                             "release-host-suffix", "platform"});
  } else {
    std::cerr << kUsage;
    return 2;
  }
  if (!options) {
    std::cerr << "qb-release: " << options.error().reason() << "\n" << kUsage;
    return 2;
  }
  if (command == "sign") {
    const auto response = sign(*options);
    if (!response) {
      std::cerr << "qb-release: " << response.error().reason() << "\n";
      return 1;
    }
    std::cout << *response;
    return 0;
  }
  // verify: the record, or the one reason, on standard output.
  const auto record = verify(*options);
  std::cout << (record ? *record : record.error().reason() + "\n");
  return record ? 0 : 1;
}

// An exception out of main would end the tool without saying why; report it as a failure instead.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "qb-release: " << e.what() << "\n";
    return 1;
  }
}
