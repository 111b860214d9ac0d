#pragma once

// What an update check reads from the endpoint's answer by itself, before any signature is
// looked at: the release version, download URL and installer signature, and optionally the
// notes and publication time. None of it is trusted; the signed manifest must repeat it.

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"
#include "updates/rfc3339.h"

namespace qb::updates {

struct GenericUpdate {
  // The release version as the check prints it back after parsing it.
  std::string version;
  std::optional<std::string> notes;
  std::optional<ReleaseInstant> pub_date;
  // The download URL in its normalized (WHATWG-serialized) form.
  std::string url;
  std::string signature;
  // The running version text that the check sent to the endpoint.
  std::string current_version;
  // The whole response body as received, for the signed-manifest verification.
  std::string raw_json;
};

// Reads the generic members from a response body: "version" (a semantic version), "url" (a
// URL), "signature" (a string), and optionally "notes" and "pub_date" (an RFC 3339 time).
// The body is read as a generic JSON value, so a member given twice keeps its last value and
// members beyond these are ignored here. A null "notes" or "pub_date" counts as absent.
Result<GenericUpdate> read_generic_update(std::string_view raw_response_json,
                                          std::string_view running_version);

} // namespace qb::updates
