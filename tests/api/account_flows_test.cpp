/*
 * Exercises sign-in, sign-up, sign-out, password, e-mail and deletion actions, plus the start-up
 * session probe, against a local HTTPS server. A test seeds the session file, builds a state from
 * it, runs an action on the fixture's runtime and compares the answer, the cookies the server saw
 * and the session left behind. session_of ties the copies of the token together: the client slot,
 * the remembered token and the file. Ordering tests hold a reply behind an atomic flag, wait until
 * the server has counted the request, interfere, and then release it.
 */
#include "api/account_flows.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "api/session_vault.h"
#include "api/test_server.h"
#include "support/runtime.h"
#include "test_protection.h"

namespace qb::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::Reply;
using testing::respond;
using testing::TestCerts;
using testing::TestServer;

// Generous on purpose: it bounds a hang and is not a measure of speed. TearDown uses the same
// limit while it waits for open transfers.
constexpr auto kFlowGiveUp = 60s;
const std::string kSessionCookie = std::string(kSessionCookieName);
const std::string kAuth = "/api/desktop/v2/auth/";

// Aborts the whole program on a timeout, because there is no T to return and get() would block for
// as long as the flow hangs.
template <typename T> T wait_flow(std::future<T> future) {
  if (future.wait_for(kFlowGiveUp) != std::future_status::ready) {
    ADD_FAILURE() << "an account flow did not finish in time";
    std::abort();
  }
  return future.get();
}

std::string set_cookie(const std::string& token) {
  return "Set-Cookie: " + kSessionCookie + "=" + token +
         "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax";
}
const std::string kRemoveCookie =
    "Set-Cookie: " + kSessionCookie + "=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax";

// A data folder with the key-file protection, and a runtime, private to one test.
class AccountFlowsTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and
    // root_ is set from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "qb-account-flows-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    app_data_ = root_ / "app";
    // The keys lie beside the app folder, not inside it, so a test can delete or block app_data_
    // and the protection still works. app_data_ is only named here, not created.
    protection_ = qb::testing::test_protection(root_ / "keys");
    auto network = http::Network::create();
    ASSERT_TRUE(network);
    network_ = *network;
  }

  void TearDown() override {
    // Transfers may outlive the test body, so the folder is removed only once the network is idle
    // or the time is up. network_ is still null when SetUp stopped early.
    const auto deadline = std::chrono::steady_clock::now() + kFlowGiveUp;
    while (network_ && network_->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // States built from this share network_, which lets TearDown watch their transfers through one
  // in_flight count. The extra CA file makes the test server's certificate acceptable.
  ApiStateConfig config(const std::string& origin) const {
    ApiStateConfig c;
    c.origin_setting = origin;
    c.app_data_dir = app_data_;
    c.protection = protection_;
    c.transport.network = network_;
    c.transport.extra_ca_file = TestCerts::get().ca.string();
    return c;
  }

  // The state as the program builds it at start-up, restoring `stored` from the session file.
  std::unique_ptr<ApiState> start(const std::string& origin, const std::optional<std::string>& stored) {
    // Cases within one test share app_data_, so a session left by the previous case has to go
    // first. Without a stored token the state then starts signed out.
    std::error_code ignored;
    fs::remove(session_path(app_data_), ignored);
    if (stored) {
      EXPECT_TRUE(vault().save(*stored));
    }
    auto state = build_api_state(config(origin));
    EXPECT_TRUE(state) << state.error().text();
    // The expectation above does not stop the test, so a failed build comes back as null and
    // callers assert on the pointer before they use it.
    return state ? std::move(*state) : nullptr;
  }

  // A new vault for each call reads the file itself, independently of what a running state
  // remembers.
  [[nodiscard]] SessionVault vault() const { return SessionVault(session_path(app_data_), *protection_); }
  // Two layers are unwrapped: the outer result says whether loading worked, the inner optional
  // whether a session is stored. A failed load is reported and then counts as no session.
  [[nodiscard]] std::optional<std::string> file_token() const {
    auto loaded = vault().load();
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }

  // Validates on the calling thread and runs the exchange on the runtime, so a test can act while
  // the request is in flight. The caller must keep state alive until the future has been
  // collected.
  std::future<Outcome<DesktopResponse>> post_async(ApiState& state, const std::string& path,
                                                   std::optional<RequestBody> body = std::nullopt) {
    auto validated =
        validate_desktop_request(state.origin(), DesktopRequest{DesktopMethod::kPost, path, std::move(body)});
    EXPECT_TRUE(validated);
    return runtime_.spawn_future(execute_desktop_request(state, std::move(*validated), account_flows()));
  }
  Outcome<DesktopResponse> post(ApiState& state, const std::string& path,
                                std::optional<RequestBody> body = std::nullopt) {
    return wait_flow(post_async(state, path, std::move(body)));
  }

  // The desktop's session as memory and disk see it; they must always agree.
  std::optional<std::string> session_of(ApiState& state) {
    // The slot's token is the reference and the other two are compared with it. A mismatch is
    // recorded without stopping the test, so the caller's own comparison still runs.
    const auto in_memory = state.current_session_token().value();
    EXPECT_EQ(state.persisted_token().value(), in_memory);
    EXPECT_EQ(file_token(), in_memory);
    return in_memory;
  }

  void probe(ApiState& state) { wait_flow(runtime_.spawn_future(run_startup_session_probe(state))); }

  Runtime runtime_;
  fs::path root_;
  fs::path app_data_;
  std::shared_ptr<const platform::DataProtection> protection_;
  std::shared_ptr<http::Network> network_;
};

TEST(AccountKinds, follow_the_exact_endpoint_path) {
  // No server is needed here, since the kind follows from the validated method and path alone.
  const Url origin = *parse_service_origin("https://api.quenbrastile.test");
  // Null covers both a request that fails validation and a valid one that is no account action.
  const auto kind_of = [&](DesktopMethod method, const std::string& path) -> std::optional<AccountKind> {
    auto validated = validate_desktop_request(origin, DesktopRequest{method, path, std::nullopt});
    return validated ? account_kind(*validated) : std::nullopt;
  };
  EXPECT_EQ(kind_of(DesktopMethod::kPost, kAuth + "sign-in"), AccountKind::kSignIn);
  EXPECT_EQ(kind_of(DesktopMethod::kPost, kAuth + "sign-up"), AccountKind::kSignUp);
  EXPECT_EQ(kind_of(DesktopMethod::kPost, kAuth + "sign-out"), AccountKind::kSignOut);
  EXPECT_EQ(kind_of(DesktopMethod::kPost, kAuth + "request-password-reset"), AccountKind::kPasswordReset);
  for (const char* change : {"change-password", "update-email", "send-verification", "verify-email"}) {
    EXPECT_EQ(kind_of(DesktopMethod::kPost, kAuth + change), AccountKind::kAccountChange) << change;
  }
  EXPECT_EQ(kind_of(DesktopMethod::kPost, kAuth + "delete-account"), AccountKind::kAccountDeletion);
  EXPECT_EQ(kind_of(DesktopMethod::kGet, kAuth + "session"), std::nullopt);
  EXPECT_EQ(kind_of(DesktopMethod::kPost, "/api/player/lookup"), std::nullopt);
}

// Every row of the account transitions: what the page receives, which cookie the request
// carried, and which session the desktop holds afterwards (in memory, remembered and on disk).
TEST_F(AccountFlowsTest, each_account_action_leaves_the_session_it_should) {
  // One row holds the server's scripted reply and what must come of it. When response is set the
  // sentence is not looked at; when it is null the action must fail with that sentence. A null
  // sent_cookie means that the Cookie header must be absent.
  struct Case {
    const char* name;
    std::optional<std::string> before; // the session restored at start-up
    std::string endpoint;
    int status;
    std::vector<std::string> headers;
    std::optional<std::string> sent_cookie;
    // The page's answer: a response (status, body) or a sentence.
    std::optional<DesktopResponse> response;
    std::string sentence;
    std::optional<std::string> after;
  };
  // A body the desktop would not write itself, so an answer passed on from the service can be told
  // from one composed locally.
  const std::string service_body = R"({"from":"service"})";
  // 9000 characters exceed the 8192 that session_token_from_jar still accepts, so this cookie
  // counts as no session at all.
  const std::string long_token(9000, 'x');
  const DesktopResponse relayed_200{200, service_body};
  const auto relayed = [&](int status) { return DesktopResponse{status, service_body}; };
  // Sign-out answers with its own summary in place of the service's body. The flag reports whether
  // the service confirmed: true after a 200, false after a 500, and the status is 200 either way.
  const DesktopResponse signed_out_confirmed{200, R"({"success":true,"remoteRevocationConfirmed":true})"};
  const DesktopResponse signed_out_unconfirmed{200, R"({"success":true,"remoteRevocationConfirmed":false})"};
  // Sign-in, sign-up and password reset go out without a cookie even when "old" was restored;
  // sign-out, changes and deletion carry it. For the last two, 401 and 403 end the session, while
  // 422 and 500 keep it. A cookie sent along with a refusal is not taken over: the 422 row offers
  // "ignored" and still ends with "old".
  const std::vector<Case> cases{
      {"sign-in with a cookie replaces the old session",
       "old",
       "sign-in",
       200,
       {set_cookie("new")},
       std::nullopt,
       relayed_200,
       "",
       "new"},
      {"sign-in refused signs out", "old", "sign-in", 401, {}, std::nullopt, relayed(401), "", std::nullopt},
      {"sign-in without a cookie",
       "old",
       "sign-in",
       200,
       {},
       std::nullopt,
       std::nullopt,
       std::string(kNoDesktopSession),
       std::nullopt},
      {"sign-in with an oversized cookie",
       std::nullopt,
       "sign-in",
       200,
       {set_cookie(long_token)},
       std::nullopt,
       std::nullopt,
       std::string(kNoDesktopSession),
       std::nullopt},
      {"sign-up with a cookie",
       std::nullopt,
       "sign-up",
       200,
       {set_cookie("fresh")},
       std::nullopt,
       relayed_200,
       "",
       "fresh"},
      {"sign-up awaiting verification",
       "old",
       "sign-up",
       201,
       {},
       std::nullopt,
       DesktopResponse{201, R"({"success":true,"verificationRequired":true})"},
       "",
       std::nullopt},
      {"sign-up refused", std::nullopt, "sign-up", 409, {}, std::nullopt, relayed(409), "", std::nullopt},
      {"sign-out confirmed",
       "old",
       "sign-out",
       200,
       {kRemoveCookie},
       "old",
       signed_out_confirmed,
       "",
       std::nullopt},
      {"sign-out the service refuses",
       "old",
       "sign-out",
       500,
       {},
       "old",
       signed_out_unconfirmed,
       "",
       std::nullopt},
      {"sign-out while signed out",
       std::nullopt,
       "sign-out",
       200,
       {},
       std::nullopt,
       signed_out_confirmed,
       "",
       std::nullopt},
      {"password reset while signed in",
       "old",
       "request-password-reset",
       200,
       {set_cookie("ignored")},
       std::nullopt,
       relayed_200,
       "",
       "old"},
      {"password reset refused",
       "old",
       "request-password-reset",
       429,
       {},
       std::nullopt,
       relayed(429),
       "",
       "old"},
      {"password change renews the cookie",
       "old",
       "change-password",
       200,
       {set_cookie("renewed")},
       "old",
       relayed_200,
       "",
       "renewed"},
      {"e-mail update keeps the session", "old", "update-email", 200, {}, "old", relayed_200, "", "old"},
      {"verification that removes the cookie",
       "old",
       "verify-email",
       200,
       {kRemoveCookie},
       "old",
       relayed_200,
       "",
       std::nullopt},
      {"password change refused with 401",
       "old",
       "change-password",
       401,
       {},
       "old",
       relayed(401),
       "",
       std::nullopt},
      {"verification code refused with 403",
       "old",
       "send-verification",
       403,
       {},
       "old",
       relayed(403),
       "",
       std::nullopt},
      {"password change with a wrong password",
       "old",
       "change-password",
       422,
       {set_cookie("ignored")},
       "old",
       relayed(422),
       "",
       "old"},
      {"account deleted",
       "old",
       "delete-account",
       200,
       {kRemoveCookie},
       "old",
       relayed_200,
       "",
       std::nullopt},
      {"account deletion failing", "old", "delete-account", 500, {}, "old", relayed(500), "", "old"},
      {"account deletion refused", "old", "delete-account", 403, {}, "old", relayed(403), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is the same for whatever arrives, so the plain request at the end of the case gets
    // this status and these cookies too.
    TestServer server([&](const ReceivedRequest&) { return respond(c.status, service_body, c.headers); });
    auto state = start(server.origin(), c.before);
    ASSERT_TRUE(state);
    // The endpoints share one body, which is compared again on the server's side to show that it
    // was passed on unchanged.
    const auto outcome = post(*state, kAuth + c.endpoint, RequestBody{R"({"email":"a@b.test"})"});
    if (c.response) {
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(*outcome, *c.response);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().text(), c.sentence);
    }
    // A copy taken before the plain request below, so exactly one entry proves that the action
    // neither retried nor contacted another endpoint.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, kAuth + c.endpoint);
    EXPECT_EQ(seen[0].body, R"({"email":"a@b.test"})");
    EXPECT_EQ(seen[0].header("Cookie"),
              c.sent_cookie ? std::optional(kSessionCookie + "=" + *c.sent_cookie) : std::nullopt);
    // This has to come before the plain request. That answer carries the same Set-Cookie lines,
    // and a plain request does adopt them: in the password reset row "ignored" would replace
    // "old".
    EXPECT_EQ(session_of(*state), c.after);
    // The next plain request carries exactly the session the desktop now holds.
    auto validated = validate_desktop_request(
        state->origin(), DesktopRequest{DesktopMethod::kGet, "/api/health", std::nullopt});
    ASSERT_TRUE(wait_flow(
        runtime_.spawn_future(execute_desktop_request(*state, std::move(*validated), account_flows()))));
    // The header was chosen before the reply's cookies could matter, so it shows the session the
    // action left: "new" after the first row, none after a refused sign-in.
    EXPECT_EQ(server.requests().back().header("Cookie"),
              c.after ? std::optional(kSessionCookie + "=" + *c.after) : std::nullopt);
  }
}

// Sign-in, sign-up and sign-out drop the local session before the service is contacted, so
// an unreachable service leaves the desktop signed out; sign-out still answers its summary.
TEST_F(AccountFlowsTest, without_the_service_the_session_ends_all_the_same) {
  // The server exists just long enough to provide a well-formed origin. After the block nothing
  // answers there, which is what makes the service unreachable.
  std::string origin;
  {
    TestServer gone([](const ReceivedRequest&) { return Reply{}; });
    origin = gone.origin();
  }
  auto state = start(origin, "old");
  auto signed_out = post(*state, kAuth + "sign-out");
  ASSERT_TRUE(signed_out);
  // Status 200 although no reply was received: the local sign-out is what succeeded, and the flag
  // admits that the service did not confirm it.
  EXPECT_EQ(*signed_out, (DesktopResponse{200, R"({"success":true,"remoteRevocationConfirmed":false})"}));
  EXPECT_FALSE(fs::exists(session_path(app_data_)));
  EXPECT_EQ(session_of(*state), std::nullopt);

  for (const char* endpoint : {"sign-in", "sign-up"}) {
    // Each attempt needs a freshly restored "old", because the one before has already dropped the
    // session. Starting signed out would prove nothing.
    state = start(origin, "old");
    auto attempt = post(*state, kAuth + endpoint);
    ASSERT_FALSE(attempt) << endpoint;
    EXPECT_EQ(attempt.error().text(), kServiceUnreachable);
    EXPECT_EQ(session_of(*state), std::nullopt) << endpoint;
  }
  // The other actions fail with the exchange's sentence and keep the session.
  for (const char* endpoint : {"change-password", "delete-account"}) {
    state = start(origin, "old");
    auto attempt = post(*state, kAuth + endpoint);
    ASSERT_FALSE(attempt) << endpoint;
    EXPECT_EQ(attempt.error().text(), kServiceUnreachable);
    EXPECT_EQ(session_of(*state), "old") << endpoint;
  }
}

// An account change or deletion in flight does not undo what happened to the session during
// its exchange: a probe that found the session gone wins, whatever the flow's answer.
TEST_F(AccountFlowsTest, a_session_dropped_during_an_account_exchange_stays_dropped) {
  // status and headers describe the late answer to the account action. The expected outcome is the
  // same for each row, so it is not a column.
  struct Case {
    const char* endpoint;
    int status;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"change-password", 200, {set_cookie("renewed")}},
      {"verify-email", 200, {kRemoveCookie}},
      {"update-email", 200, {}},
      {"change-password", 401, {}},
      {"delete-account", 200, {kRemoveCookie}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + " " + std::to_string(c.status));
    // Declared before the server because the held reply reads it through a reference and may do so
    // until the server is gone.
    std::atomic<bool> release{false};
    TestServer server([&](const ReceivedRequest& request) {
      // The probe is answered at once while the account action stays held, so the probe can finish
      // in the middle of the exchange.
      if (request.target == kSessionProbePath) {
        return respond(200, R"({"signedIn":false})");
      }
      Reply held = respond(c.status, R"({"from":"service"})", c.headers);
      held.hold_until = [&release] { return release.load(); };
      return held;
    });
    auto state = start(server.origin(), "old");
    ASSERT_TRUE(state);
    auto flow = post_async(*state, kAuth + c.endpoint);
    // Once the request has arrived, the action has left with the old session. Probing earlier
    // could end the session before the action picked it up, which would be a different case.
    while (server.request_count() == 0) {
      std::this_thread::sleep_for(1ms);
    }
    probe(*state);
    // The probe's drop has put a new slot in force. Its generation is noted here, and finding it
    // unchanged at the end shows that the late answer installed nothing, neither "renewed" nor
    // another signed-out client.
    const auto after_probe = state->read_client_slot()->generation;
    ASSERT_EQ(session_of(*state), std::nullopt);
    release = true;
    const auto outcome = wait_flow(std::move(flow));
    // The page still receives the service's answer, a 401 included; only its effect on the session
    // is suppressed.
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->status, c.status);
    EXPECT_EQ(session_of(*state), std::nullopt);
    EXPECT_EQ(state->read_client_slot()->generation, after_probe);
  }
}

// A plain request that renews the session cookie while an account change is in flight keeps
// its newer token; the change installs a token only when the service set one in its answer.
TEST_F(AccountFlowsTest, a_token_renewed_during_an_account_change_is_not_put_back) {
  // after is the session once both answers are in; by then the plain request has already stored
  // "renewed".
  struct Case {
    const char* name;
    std::vector<std::string> change_headers;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"the change sets no cookie", {}, "renewed"},
      {"the change sets its own cookie", {set_cookie("changed")}, "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> release{false};
    TestServer server([&](const ReceivedRequest& request) {
      // The method tells the two requests apart: the plain one is a GET and renews the cookie at
      // once, the account change is a POST and is held.
      if (request.method == "GET") {
        return respond(200, "{}", {set_cookie("renewed")});
      }
      Reply held = respond(200, "{}", c.change_headers);
      held.hold_until = [&release] { return release.load(); };
      return held;
    });
    auto state = start(server.origin(), "old");
    ASSERT_TRUE(state);
    auto flow = post_async(*state, kAuth + "update-email");
    // The change must be on its way with "old" before the plain request renews the token, or there
    // would be no outdated token to put back.
    while (server.request_count() == 0) {
      std::this_thread::sleep_for(1ms);
    }
    auto validated = validate_desktop_request(
        state->origin(), DesktopRequest{DesktopMethod::kGet, "/api/health", std::nullopt});
    ASSERT_TRUE(validated);
    ASSERT_TRUE(wait_flow(
        runtime_.spawn_future(execute_desktop_request(*state, std::move(*validated), account_flows()))));
    // Confirms the overlap: the renewal is complete in memory and on disk while the change is
    // still waiting for its answer.
    ASSERT_EQ(session_of(*state), "renewed");
    release = true;
    ASSERT_TRUE(wait_flow(std::move(flow)));
    // Without a cookie in its answer the change leaves "renewed" alone and does not write back the
    // "old" it was sent with. With one, "changed" is the service's latest word and replaces it.
    EXPECT_EQ(session_of(*state), c.after);
  }
}

TEST_F(AccountFlowsTest, a_session_that_cannot_be_saved_is_not_installed) {
  TestServer server([](const ReceivedRequest&) { return respond(200, "{}", {set_cookie("new")}); });
  // The state has to be built while the folder is still usable, so that the failure falls on
  // saving the new session and not on start-up.
  auto state = start(server.origin(), std::nullopt);
  // The data folder becomes a file, so the session file cannot be written (as root too).
  fs::remove_all(app_data_);
  std::ofstream(app_data_) << "in the way";
  // Taken after start-up, as the baseline for counting the slots that the sign-in installs.
  const auto generation = state->read_client_slot()->generation;
  auto outcome = post(*state, kAuth + "sign-in");
  ASSERT_FALSE(outcome);
  // The service accepted the sign-in, yet the action fails: a token that cannot be stored is not
  // kept in memory either, as the next two checks show.
  EXPECT_EQ(outcome.error().text(), kSessionNotSaved);
  EXPECT_EQ(state->current_session_token().value(), std::nullopt);
  EXPECT_EQ(state->persisted_token().value(), std::nullopt);
  // Only the anonymous client of the sign-in's first step was installed.
  EXPECT_EQ(state->read_client_slot()->generation, generation + 1);
}

// Account actions run one at a time, while plain requests are never held up by them. The first
// sign-in's answer is held until the test lets it go, so the order does not depend on timing.
TEST_F(AccountFlowsTest, account_actions_wait_for_each_other_but_plain_requests_do_not) {
  using Clock = std::chrono::steady_clock;
  // Guards arrivals, which the server's handler fills while the test reads it.
  std::mutex mutex;
  std::vector<std::pair<std::string, Clock::time_point>> arrivals;
  std::atomic<int> sign_ins{0};
  std::atomic<bool> release_first{false};
  TestServer server([&](const ReceivedRequest& r) {
    {
      // The time is taken under the lock, so the order of the entries and the order of their times
      // agree.
      std::lock_guard lock(mutex);
      arrivals.emplace_back(r.target, Clock::now());
    }
    if (r.target == kAuth + "sign-in") {
      // Numbers the sign-ins from 0, so the token tells which one it came from. Only number 0 is
      // held; the second is answered at once when it gets through.
      const int n = sign_ins.fetch_add(1);
      Reply reply = respond(200, "{}", {set_cookie("token-" + std::to_string(n))});
      if (n == 0) {
        reply.hold_until = [&release_first] { return release_first.load(); };
      }
      return reply;
    }
    return respond(200, "{}");
  });
  auto state = start(server.origin(), std::nullopt);
  auto first = post_async(*state, kAuth + "sign-in");
  // Makes sure that the first sign-in is the one being held before the second is started;
  // otherwise either could become number 0.
  while (server.request_count() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  auto second = post_async(*state, kAuth + "sign-in");
  // A plain request sent while the first sign-in waits for its answer is answered first.
  auto validated = validate_desktop_request(
      state->origin(), DesktopRequest{DesktopMethod::kPost, "/api/player/lookup", std::nullopt});
  auto plain = runtime_.spawn_future(execute_desktop_request(*state, std::move(*validated), account_flows()));
  ASSERT_TRUE(wait_flow(std::move(plain)));
  // The plain answer is already in, and the first sign-in is still open, so the two really
  // overlapped.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  // Given time to go out, the second sign-in still waits for the first.
  std::this_thread::sleep_for(100ms);
  {
    // Two arrivals are the first sign-in and the lookup. The lock ends with this block, since the
    // handler needs it to record the second sign-in.
    std::lock_guard lock(mutex);
    EXPECT_EQ(arrivals.size(), 2U) << "the second sign-in started before the first had finished";
  }
  // Read before the flag is set, so a second sign-in that waited properly cannot have an earlier
  // arrival time.
  const auto released = Clock::now();
  release_first = true;

  ASSERT_TRUE(wait_flow(std::move(first)));
  ASSERT_TRUE(wait_flow(std::move(second)));
  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), 3U);
  EXPECT_EQ(arrivals[1].first, "/api/player/lookup");
  EXPECT_EQ(arrivals[2].first, kAuth + "sign-in");
  EXPECT_GE(arrivals[2].second, released) << "the second sign-in started before the first had finished";
  // The second sign-in ran last, so its token is the one that stays.
  EXPECT_EQ(session_of(*state), "token-1");
}

TEST_F(AccountFlowsTest, the_start_up_probe_drops_only_a_session_the_service_no_longer_knows) {
  // requests is the number of calls the probe may make: one with a restored session, none without,
  // as there is nothing to check.
  struct Case {
    const char* name;
    std::optional<std::string> restored;
    int status;
    std::string body;
    std::vector<std::string> headers;
    std::size_t requests;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases{
      {"signed out on the service", "tok", 200, R"({"signedIn":false})", {}, 1, std::nullopt},
      {"still signed in", "tok", 200, R"({"signedIn":true,"profile":{}})", {}, 1, "tok"},
      {"renewed while checking", "tok", 200, R"({"signedIn":true})", {set_cookie("renewed")}, 1, "renewed"},
      {"signedIn not a boolean", "tok", 200, R"({"signedIn":"false"})", {}, 1, "tok"},
      {"service unavailable", "tok", 503, R"({"signedIn":false})", {}, 1, "tok"},
      {"service refuses with 401", "tok", 401, R"({"signedIn":false})", {}, 1, "tok"},
      {"nothing restored", std::nullopt, 200, R"({"signedIn":false})", {}, 0, std::nullopt},
      // The page's JSON.parse takes the last of a repeated member; a first-wins reading would
      // drop a session the service still knows. Such an answer is refused, not read.
      {"signedIn twice", "tok", 200, R"({"signedIn":false,"user":{},"signedIn":true})", {}, 1, "tok"},
      {"signedIn twice, once escaped",
       "tok",
       200,
       R"({"signedIn":true,"signed\u0049n":false})",
       {},
       1,
       "tok"},
      {"a number beyond 64 bits beside it",
       "tok",
       200,
       R"({"n":18446744073709552000,"signedIn":false})",
       {},
       1,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const ReceivedRequest&) { return respond(c.status, c.body, c.headers); });
    auto state = start(server.origin(), c.restored);
    probe(*state);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), c.requests);
    if (!seen.empty()) {
      EXPECT_EQ(seen[0].method, "GET");
      EXPECT_EQ(seen[0].target, "/api/desktop/v2/auth/session");
      // Reading restored is valid here: a request was seen, and the row without a token expects
      // none.
      EXPECT_EQ(seen[0].header("Cookie"), kSessionCookie + "=" + *c.restored);
    }
    EXPECT_EQ(session_of(*state), c.after);
  }

  // A probe that cannot reach the service keeps the restored session.
  std::string origin;
  {
    TestServer gone([](const ReceivedRequest&) { return Reply{}; });
    origin = gone.origin();
  }
  auto state = start(origin, "tok");
  probe(*state);
  EXPECT_EQ(session_of(*state), "tok");
}

TEST_F(AccountFlowsTest, the_start_up_probe_never_undoes_an_account_action) {
  // Off for the first half, where the order is fixed by waiting; switched on for the second, where
  // the probe must still be open during the sign-in.
  std::atomic<bool> hold_probe{false};
  TestServer server([&](const ReceivedRequest& r) {
    if (r.target == kAuth + "sign-in") {
      return respond(200, "{}", {set_cookie("signed-in")});
    }
    // The probe would always be told that the session is gone, so an answer wrongly applied to the
    // newer session would show up as a lost "signed-in".
    Reply reply = respond(200, R"({"signedIn":false})");
    if (hold_probe) {
      reply.delay = 300ms;
    }
    return reply;
  });
  // A sign-in that finished before the probe read the slot: the probe sends nothing.
  auto state = start(server.origin(), "restored");
  ASSERT_TRUE(post(*state, kAuth + "sign-in"));
  probe(*state);
  // The single request is the sign-in. The restored session the probe was meant to check has been
  // replaced, so there is nothing left to ask.
  EXPECT_EQ(server.request_count(), 1U);
  EXPECT_EQ(session_of(*state), "signed-in");

  // A sign-in that finishes while the probe's answer is on its way: the answer changes nothing.
  hold_probe = true;
  state = start(server.origin(), "restored");
  auto probing = runtime_.spawn_future(run_startup_session_probe(*state));
  // The same server still counts the sign-in from the first half, so the second request is this
  // probe arriving.
  while (server.request_count() < 2) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(post(*state, kAuth + "sign-in"));
  wait_flow(std::move(probing));
  EXPECT_EQ(session_of(*state), "signed-in");
}

} // namespace
} // namespace qb::api
