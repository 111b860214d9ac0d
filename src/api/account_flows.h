#pragma once

// The account actions and the start-up session probe: the requests that decide which session
// the desktop holds afterwards. Each account action runs alone under the account lock, carries
// its request on a client of its own, and changes the session only through the slot
// operations of ApiState, so every change is persisted before it takes effect.

#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/api_state.h"
#include "api/relay.h"

namespace qb::api {

inline constexpr std::string_view kNoDesktopSession =
    "The account service did not establish a desktop session.";

enum class AccountKind : std::uint8_t {
  kSignIn,
  kSignUp,
  kSignOut,
  kPasswordReset,
  kAccountChange,   // change-password, update-email, send-verification, verify-email
  kAccountDeletion, // delete-account
};

// The kind of an account endpoint, decided by the exact path of a validated POST without a
// query; none for every other request.
std::optional<AccountKind> account_kind(const ValidatedRequest& request);

// Runs one account action to its end and answers what the page receives. The body is
// forwarded unchanged and never inspected.
asio::awaitable<Outcome<DesktopResponse>> run_account_flow(ApiState& state, ValidatedRequest request,
                                                           AccountKind kind);

// The flows in the shape execute_desktop_request takes: the kind is read from the request.
AccountFlow account_flows();

// Asks the service once whether the session restored from the session file is still known,
// and drops it when the service says it is not. Reports nothing; a service that cannot be
// reached leaves the session in place. Started once after ApiState exists and not awaited.
asio::awaitable<void> run_startup_session_probe(ApiState& state);

} // namespace qb::api
