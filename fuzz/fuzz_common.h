#pragma once

// Fixed inputs of the fuzz targets. The seed corpora in fuzz/seeds were made with qb-release
// and the development key, so these values must stay the ones the seeds were signed with.

#include <chrono>
#include <string_view>

#include "updates/manifest.h"
#include "updates/rfc3339.h"

namespace qb::fuzz {

// Base64 of tools/dev-service/keys/test-signing.pub.
inline constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEIwRjk1NzI0NTk4NTMzRgpSV1EvVTVoRmNwVVBpOTU1ei9BUWcv"
    "UU1yZ3V2WEdRMFEwZUZuZ1ZacmhZV29ROXdDL2RCMHZuSAo=";
inline constexpr std::string_view kRunningVersion = "0.2.0-beta.2";

inline updates::ManifestSettings settings() {
  return updates::ManifestSettings{"quenbrastile-desktop-manifest-v1\n", ".releases.quenbrastile.com"};
}

inline std::chrono::system_clock::time_point now() {
  return std::chrono::system_clock::time_point(
      updates::parse_release_timestamp("2025-02-01T00:00:00Z").value().utc);
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

} // namespace qb::fuzz
