#pragma once

// The desktop request relay: how a request of the workspace page becomes a request to the data
// service. The request is checked against a fixed allow-list of methods, paths and query
// rules, sent with the session cookie, and the answer is bounded, checked to be JSON and
// handed back as the service sent it; afterwards the session is reconciled with the jar.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/api_state.h"
#include "api/http_client.h"
#include "support/result.h"
#include "support/url.h"

namespace qb::api {

inline constexpr std::size_t kMaxRequestPathBytes = 2048;
inline constexpr std::size_t kMaxRequestBodyBytes = 65536;
inline constexpr std::uint64_t kMaxResponseBodyBytes = 8'388'608;

inline constexpr std::string_view kBodyNotAllowed = "This desktop data request cannot include a body.";
inline constexpr std::string_view kBodyInvalid = "The desktop request body is invalid.";
inline constexpr std::string_view kBodyTooLarge = "The desktop request body is too large.";
inline constexpr std::string_view kPathNotAllowed = "That desktop data path is not allowed.";
inline constexpr std::string_view kRequestNotAllowed = "That desktop data request is not allowed.";
inline constexpr std::string_view kServiceUnreachable = "Quenbrastile could not reach the data service.";
inline constexpr std::string_view kResponseTooLarge = "The Quenbrastile response was too large.";
inline constexpr std::string_view kResponseIncomplete = "Quenbrastile returned an incomplete response.";

// The session probe's path; a 200 answer with `signedIn` false there ends the local session.
inline constexpr std::string_view kSessionProbePath = "/api/desktop/v2/auth/session";

enum class DesktopMethod : std::uint8_t { kGet, kPost, kDelete };

// A request body as the page wrote it: the text of one JSON value, sent to the service byte
// for byte and never rebuilt. Whoever makes one from outside input has checked the text first
// (the bridge decoder does, as part of reading the page's message).
struct RequestBody {
  std::string text;

  friend bool operator==(const RequestBody&, const RequestBody&) = default;
};

// The `request` argument of desktop_request. A missing body and a JSON null both mean none.
struct DesktopRequest {
  DesktopMethod method = DesktopMethod::kGet;
  std::string path;
  std::optional<RequestBody> body;
};

struct ValidatedRequest {
  Url url;
  DesktopMethod method = DesktopMethod::kGet;
  std::optional<RequestBody> body;
};

// The result for the page. `body` is one complete JSON text: the service's body exactly as
// it arrived (checked, with surrounding whitespace trimmed, never re-serialised), "null" for
// an empty body, or a synthetic envelope.
struct DesktopResponse {
  int status = 0;
  std::string body;

  friend bool operator==(const DesktopResponse&, const DesktopResponse&) = default;
};

// {"status":N,"body":...}, the command's result as the page receives it. The body's text goes
// in as it is, in the body's own storage when it has room behind it.
std::string desktop_response_json(DesktopResponse response);

// Checks that `body` is exactly one JSON value (whitespace around it allowed, nothing else)
// and gives back the value's text without that whitespace, reusing the string's storage when
// nothing needs trimming. None when the text is not JSON. The text is checked, never rebuilt.
std::optional<std::string> checked_json_text(std::string body);

// The two synthetic error envelopes, always with status 502.
DesktopResponse redirect_blocked_response();
DesktopResponse invalid_server_response();

Outcome<Url> build_service_url(const Url& origin, std::string_view path);
Outcome<ValidatedRequest> validate_desktop_request(const Url& origin, const DesktopRequest& request);

// True for the nine POST endpoints under /api/desktop/v2/auth/ that the account flows run.
bool is_account_endpoint(const ValidatedRequest& request);

// One exchange with the service through the given client. Uses no state but the client.
asio::awaitable<Outcome<DesktopResponse>> send_service_request(std::shared_ptr<http::Client> client, Url url,
                                                               DesktopMethod method,
                                                               std::optional<RequestBody> body);

// Brings the session in line with what the service said: a probe answering `signedIn` false
// resets the session, anything else persists whatever the jar now holds. Both only act when
// the slot still has the remembered generation.
Outcome<void> reconcile_session(ApiState& state, std::uint64_t generation, const Url& url,
                                const DesktopResponse& response);

// The account flows (run for the account endpoints instead of the plain exchange).
using AccountFlow = std::function<asio::awaitable<Outcome<DesktopResponse>>(ApiState&, ValidatedRequest)>;

// Runs a validated request: the account flow for account endpoints, otherwise the plain
// exchange with the current client followed by the session reconciliation.
asio::awaitable<Outcome<DesktopResponse>> execute_desktop_request(ApiState& state, ValidatedRequest request,
                                                                  AccountFlow account_flow);

} // namespace qb::api
