#pragma once

// The update-check facility: one GET on the update endpoint that answers "no update" (204),
// a failure, or the generic update read from the body together with the facility's own record
// of what an installation would need (download URL, signature, request headers, proxy). It
// goes through the program's one HTTP layer with a client of its own: no cookies, its own user
// agent, HTTPS only, no redirects, a 10 second deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/http_client.h"
#include "support/result.h"
#include "updates/generic_update.h"

namespace qb::updates {

inline constexpr std::string_view kCheckUserAgent = "QuenbrastileUpdateCheck/1";
inline constexpr std::chrono::milliseconds kCheckTimeout{10000};
// The endpoint's answer is a handful of short members around one signed manifest of at most
// 43,692 characters; anything near this size is not an update description.
inline constexpr std::uint64_t kCheckResponseMaxBytes = 1U << 20U;

// How the updater's two clients reach their hosts. Production builds leave both empty; the
// dev and test builds map the update and download hosts to the local stand-in and trust its CA.
struct UpdaterTransport {
  std::vector<std::string> connect_to;
  std::string extra_ca_file;

  static UpdaterTransport from_build();
};

// The facility's own record of an offered release: what the installer download reuses.
struct FacilityRecord {
  std::string download_url; // normalized
  std::string signature;
  std::vector<std::pair<std::string, std::string>> request_headers;
  // The facility's proxy for the download; none means the HTTP client's default discovery.
  std::optional<std::string> proxy;
};

struct FacilityUpdate {
  GenericUpdate update;
  FacilityRecord record;
};

// The request URL: the template with "{{target}}" and "{{arch}}" as this build's platform asks
// for its release ("linux" and "x86_64" on Linux, "windows" and "x86_64" on Windows), and
// "{{current_version}}" as the running version with control characters, '+' and non-ASCII
// bytes percent-encoded, in its parsed (normalized) form. Fails when the result is not a URL.
Result<std::string> update_request_url(std::string_view endpoint_template, std::string_view running_version);

class UpdateCheckFacility {
public:
  virtual ~UpdateCheckFacility() = default;
  // One request. Nothing (no value) for the no-update answer; a failure for everything else
  // that is not a readable generic update.
  virtual asio::awaitable<Result<std::optional<FacilityUpdate>>> check(std::string running_version) = 0;
};

struct UpdateCheckSettings {
  std::string endpoint_template;
  std::chrono::milliseconds timeout = kCheckTimeout;
  UpdaterTransport transport;
};

// The facility over the HTTP layer. Fails when the template does not parse as a URL or the
// client cannot be made.
Result<std::shared_ptr<UpdateCheckFacility>> make_http_update_check(std::shared_ptr<http::Network> network,
                                                                    UpdateCheckSettings settings);

} // namespace qb::updates
