#include "api/account_flows.h"

#include <array>
#include <string>
#include <utility>

namespace qb::api {
namespace {

bool is_success(int status) {
  return status >= 200 && status <= 299;
}

struct Endpoint {
  std::string_view name;
  AccountKind kind;
};

constexpr std::array<Endpoint, 9> kEndpoints{{
    {"sign-in", AccountKind::kSignIn},
    {"sign-up", AccountKind::kSignUp},
    {"sign-out", AccountKind::kSignOut},
    {"request-password-reset", AccountKind::kPasswordReset},
    {"change-password", AccountKind::kAccountChange},
    {"update-email", AccountKind::kAccountChange},
    {"send-verification", AccountKind::kAccountChange},
    {"verify-email", AccountKind::kAccountChange},
    {"delete-account", AccountKind::kAccountDeletion},
}};

DesktopResponse sign_out_summary(bool confirmed) {
  return DesktopResponse{200, confirmed ? R"({"success":true,"remoteRevocationConfirmed":true})"
                                        : R"({"success":true,"remoteRevocationConfirmed":false})"};
}

DesktopResponse verification_summary(int status) {
  return DesktopResponse{status, R"({"success":true,"verificationRequired":true})"};
}

// Drops the local session: a fresh anonymous client becomes the shared one, which deletes the
// session file before the slot changes.
Outcome<void> drop_session(ApiState& state) {
  QB_TRY(auto anonymous, state.build_http_client(0, std::nullopt));
  return state.install_client_slot(anonymous.client, anonymous.cookie_jar);
}

// Sends the page's request (always a POST with the page's body) on a dedicated client.
asio::awaitable<Outcome<DesktopResponse>> send_on(ClientSlot dedicated, ValidatedRequest request) {
  // The awaitable is made in its own statement (GCC 12 and temporaries in co_await).
  auto exchange = send_service_request(dedicated.client, std::move(request.url), DesktopMethod::kPost,
                                       std::move(request.body));
  co_return co_await std::move(exchange);
}

// The request never carries the session cookie and the session is never touched: a reset
// may be asked for any address, including one other than the signed-in account's.
asio::awaitable<Outcome<DesktopResponse>> password_reset(ApiState& state, ValidatedRequest request) {
  QB_CO_TRY(auto dedicated, state.build_http_client(0, std::nullopt));
  auto exchange = send_on(std::move(dedicated), std::move(request));
  co_return co_await std::move(exchange);
}

// The local session ends before the service hears of it, so the desktop is signed out even
// when the service cannot be reached; the summary says whether the service confirmed.
asio::awaitable<Outcome<DesktopResponse>> sign_out(ApiState& state, ValidatedRequest request) {
  QB_CO_TRY(auto token, state.current_session_token());
  QB_CO_TRY_VOID(drop_session(state));
  QB_CO_TRY(auto dedicated, state.build_http_client(0, token));
  auto exchange = send_on(std::move(dedicated), std::move(request));
  const auto answer = co_await std::move(exchange);
  co_return sign_out_summary(answer && is_success(answer->status));
}

// The previous session is dropped first; a new one is kept only when the service answered
// with success and set a well-shaped session cookie.
asio::awaitable<Outcome<DesktopResponse>> sign_in_or_up(ApiState& state, ValidatedRequest request,
                                                        AccountKind kind) {
  QB_CO_TRY_VOID(state.read_client_slot());
  QB_CO_TRY_VOID(drop_session(state));
  QB_CO_TRY(auto dedicated, state.build_http_client(0, std::nullopt));
  const ClientSlot client = dedicated;
  auto exchange = send_on(std::move(dedicated), std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer || !is_success(answer->status)) {
    co_return answer;
  }
  if (session_token_from_jar(*client.cookie_jar, state.origin())) {
    QB_CO_TRY_VOID(state.install_client_slot(client.client, client.cookie_jar));
    co_return answer;
  }
  if (kind == AccountKind::kSignIn) {
    co_return refuse(kNoDesktopSession);
  }
  // A sign-up that set no cookie waits for the e-mail address to be verified.
  co_return verification_summary(answer->status);
}

// Carried with the current session; what the service answers decides whether that session
// is replaced (a renewed or removed cookie), dropped (account gone, session refused) or kept.
// The exchange takes time, and the session may change meanwhile without the account lock: a
// probe answering `signedIn` false drops it, a plain request renews its cookie. The flow
// therefore remembers the slot's generation and the token it sent, and afterwards changes the
// session only if the generation is unchanged, and replaces it only if the service itself set
// a different cookie. The dedicated client's jar still holding the token it started with says
// nothing new, and installing it could put back a token older than one renewed meanwhile.
asio::awaitable<Outcome<DesktopResponse>> change_or_delete(ApiState& state, ValidatedRequest request,
                                                           AccountKind kind) {
  QB_CO_TRY(auto slot, state.read_client_slot());
  const std::uint64_t generation = slot.generation;
  const std::optional<std::string> sent = session_token_from_jar(*slot.cookie_jar, state.origin());
  QB_CO_TRY(auto dedicated, state.build_http_client(0, sent));
  const ClientSlot client = dedicated;
  auto exchange = send_on(std::move(dedicated), std::move(request));
  auto answer = co_await std::move(exchange);
  if (!answer) {
    co_return answer;
  }
  Outcome<void> changed;
  if (answer->status == 401 || answer->status == 403 ||
      (kind == AccountKind::kAccountDeletion && is_success(answer->status))) {
    changed = state.reset_session_if_current(generation);
  } else if (kind == AccountKind::kAccountChange && is_success(answer->status) &&
             session_token_from_jar(*client.cookie_jar, state.origin()) != sent) {
    changed = state.install_client_slot_if_current(generation, client.client, client.cookie_jar);
  }
  if (!changed) {
    co_return unexpected(changed.error());
  }
  co_return answer;
}

} // namespace

std::optional<AccountKind> account_kind(const ValidatedRequest& request) {
  if (!is_account_endpoint(request) || request.url.query()) {
    return std::nullopt;
  }
  const std::string& name = request.url.path_segments().back();
  for (const auto& endpoint : kEndpoints) {
    if (endpoint.name == name) {
      return endpoint.kind;
    }
  }
  return std::nullopt;
}

asio::awaitable<Outcome<DesktopResponse>> run_account_flow(ApiState& state, ValidatedRequest request,
                                                           AccountKind kind) {
  // Held until the flow has produced its result, on every path; a second flow waits here
  // without holding a worker thread, while plain requests go on.
  auto locking = state.account_lock().lock();
  const AsyncMutex::Guard guard = co_await std::move(locking);
  switch (kind) {
  case AccountKind::kPasswordReset: {
    auto flow = password_reset(state, std::move(request));
    co_return co_await std::move(flow);
  }
  case AccountKind::kSignOut: {
    auto flow = sign_out(state, std::move(request));
    co_return co_await std::move(flow);
  }
  case AccountKind::kSignIn:
  case AccountKind::kSignUp: {
    auto flow = sign_in_or_up(state, std::move(request), kind);
    co_return co_await std::move(flow);
  }
  case AccountKind::kAccountChange:
  case AccountKind::kAccountDeletion: {
    auto flow = change_or_delete(state, std::move(request), kind);
    co_return co_await std::move(flow);
  }
  }
  co_return refuse(kRequestNotAllowed);
}

AccountFlow account_flows() {
  return [](ApiState& state, ValidatedRequest request) -> asio::awaitable<Outcome<DesktopResponse>> {
    const auto kind = account_kind(request);
    if (!kind) {
      co_return refuse(kRequestNotAllowed);
    }
    auto flow = run_account_flow(state, std::move(request), *kind);
    co_return co_await std::move(flow);
  };
}

asio::awaitable<void> run_startup_session_probe(ApiState& state) {
  const auto expected = state.startup_probe_generation();
  if (!expected) {
    co_return;
  }
  auto slot = state.read_client_slot();
  // A different generation means an account action has already decided the session.
  if (!slot || slot->generation != *expected) {
    co_return;
  }
  auto url = build_service_url(state.origin(), kSessionProbePath);
  if (!url) {
    co_return;
  }
  auto exchange = send_service_request(slot->client, *url, DesktopMethod::kGet, std::nullopt);
  const auto answer = co_await std::move(exchange);
  if (!answer || answer->status != 200) {
    co_return;
  }
  // The relay's reconciliation judges a probe answer exactly as this probe must: `signedIn`
  // false drops the session, anything else persists what the jar holds, and either only
  // while the slot still has the generation read above.
  (void)reconcile_session(state, slot->generation, *url, *answer);
}

} // namespace qb::api
