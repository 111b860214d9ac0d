/*
 * Exercises the shared API state and the plain relay: parsing the origin, picking the session
 * token from a cookie jar, start-up from the session file, exchanges with a local HTTPS server,
 * and session changes by generation. The fixture gives a test its own folder, keys and network,
 * and relay sends one validated request without the account flows. After an exchange the tests
 * compare the client slot, the remembered token and the file, which must move together. Installing
 * or resetting a session raises the slot's generation, while a renewed cookie leaves it as it is.
 */
#include "api/api_state.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "api/relay.h"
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
using testing::respond_chunked;
using testing::TestCerts;
using testing::TestServer;

constexpr auto kGiveUp = 60s;
const std::string kCookie = std::string(kSessionCookieName);

// A future that is not ready in time cannot yield a value, and get() would wait for it without
// limit, so the program is ended.
template <typename T> T wait_ready(std::future<T> future) {
  if (future.wait_for(kGiveUp) != std::future_status::ready) {
    ADD_FAILURE() << "a request did not finish in time";
    std::abort();
  }
  return future.get();
}

TEST(ServiceOrigin, accepts_only_a_bare_https_origin) {
  // One closing slash is accepted, a path is not. A bare "?" or "#" is refused as well, although
  // nothing follows it, and so is a user name without a password.
  const std::vector<std::pair<std::string, bool>> cases{
      {"https://quenbrastile.com", true},
      {"https://quenbrastile.com/", true},
      {"https://127.0.0.1:47831", true},
      {"https://quenbrastile.com/api", false},
      {"http://quenbrastile.com", false},
      {"https://user@quenbrastile.com", false},
      {"https://user:pw@quenbrastile.com", false},
      {"https://quenbrastile.com/?", false},
      {"https://quenbrastile.com/#", false},
      {"quenbrastile.com", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    const auto parsed = parse_service_origin(text);
    EXPECT_EQ(parsed.has_value(), ok) << text;
    if (!parsed) {
      // The refusals share one sentence, which does not say what part of the setting was wrong.
      EXPECT_EQ(parsed.error().text(), kOriginInvalid);
    }
  }
}

TEST(SessionTokenFromJar, takes_the_first_well_shaped_session_cookie) {
  const Url origin = *parse_service_origin("https://api.quenbrastile.test");
  // Starts from an empty jar for each call and adds the lines in order, so no cookie carries over
  // between expectations.
  const auto token_of = [&](std::vector<std::string> set_cookies) {
    http::CookieJar jar;
    for (const auto& line : set_cookies) {
      jar.set_cookie(origin, line);
    }
    return session_token_from_jar(jar, origin);
  };
  EXPECT_EQ(token_of({}), std::nullopt);
  EXPECT_EQ(token_of({kCookie + "=abc; Path=/; Secure"}), "abc");
  EXPECT_EQ(token_of({"other=1; Path=/", kCookie + "=abc; Path=/; Secure"}), "abc");
  // Malformed values are refused whole: a space does not shorten the token to "a", quotes are not
  // stripped, and bytes outside ASCII are not accepted.
  EXPECT_EQ(token_of({kCookie + "=a b; Path=/; Secure"}), std::nullopt);
  EXPECT_EQ(token_of({kCookie + "=\"abc\"; Path=/; Secure"}), std::nullopt);
  EXPECT_EQ(token_of({kCookie + "=caf\xC3\xA9; Path=/; Secure"}), std::nullopt);
  // The limit is inclusive: 8192 characters pass and 8193 do not.
  EXPECT_EQ(token_of({kCookie + "=" + std::string(8192, 'a') + "; Path=/; Secure"}), std::string(8192, 'a'));
  EXPECT_EQ(token_of({kCookie + "=" + std::string(8193, 'a') + "; Path=/; Secure"}), std::nullopt);
  // Two cookies of that name (one for the parent domain, sent first because it is older):
  // a malformed value is skipped and the next well-formed one counts.
  EXPECT_EQ(token_of({kCookie + "=a,b; Path=/; Secure; Domain=quenbrastile.test",
                      kCookie + "=good; Path=/; Secure"}),
            "good");
  // Names are case-sensitive.
  EXPECT_EQ(token_of({"__secure-neon-auth.session_token=abc; Path=/; Secure"}), std::nullopt);
}

// A data folder, the key-file protection and the local service, all private to one test.
class ApiStateTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-api-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The folder is not created here, so start-up also meets a missing one, and a test may put a
    // file in its place.
    app_data_ = root_ / "app";
    protection_ = qb::testing::test_protection(root_ / "keys");
    auto network = http::Network::create();
    ASSERT_TRUE(network);
    network_ = *network;
  }

  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    // Waits for transfers still open on the shared network before their folder is deleted, but no
    // longer than the limit.
    while (network_ && network_->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  ApiStateConfig config(const TestServer& server) const {
    ApiStateConfig c;
    c.origin_setting = server.origin();
    c.app_data_dir = app_data_;
    c.protection = protection_;
    c.transport.network = network_;
    c.transport.extra_ca_file = TestCerts::get().ca.string();
    return c;
  }

  std::unique_ptr<ApiState> build(const TestServer& server) {
    auto state = build_api_state(config(server));
    EXPECT_TRUE(state) << state.error().text();
    return std::move(*state);
  }

  // Reads and writes the session file apart from the state under test, both to seed a token before
  // start-up and to check what was stored.
  [[nodiscard]] SessionVault vault() const { return SessionVault(session_path(app_data_), *protection_); }
  [[nodiscard]] std::optional<std::string> file_token() const {
    auto loaded = vault().load();
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }

  // Runs one request to its end, blocking the test. A validation error is returned like a failed
  // exchange, and the null last argument means that no account flows take part.
  Outcome<DesktopResponse> relay(ApiState& state, DesktopMethod method, const std::string& path,
                                 std::optional<RequestBody> body = std::nullopt) {
    auto validated = validate_desktop_request(state.origin(), DesktopRequest{method, path, std::move(body)});
    if (!validated) {
      return unexpected(validated.error());
    }
    return wait_ready(runtime_.spawn_future(execute_desktop_request(state, std::move(*validated), nullptr)));
  }

  Runtime runtime_;
  fs::path root_;
  fs::path app_data_;
  std::shared_ptr<const platform::DataProtection> protection_;
  std::shared_ptr<http::Network> network_;
};

TEST_F(ApiStateTest, start_up_without_a_file_is_signed_out_and_a_stored_token_is_sent) {
  TestServer server([](const ReceivedRequest&) { return respond(200, R"({"ok":true})"); });
  {
    auto state = build(server);
    // Without a restored token there is no generation to probe, so the start-up check has nothing
    // to do.
    EXPECT_EQ(state->startup_probe_generation(), std::nullopt);
    EXPECT_EQ(state->persisted_token().value(), std::nullopt);
    EXPECT_EQ(state->current_session_token().value(), std::nullopt);
    EXPECT_EQ(state->session_path(), app_data_ / "desktop-auth-session.bin");
    ASSERT_TRUE(relay(*state, DesktopMethod::kGet, "/api/health"));
  }
  // Saved between the two builds, because the file is read when a state is built; the first state
  // would not notice it.
  ASSERT_TRUE(vault().save("stored-token"));
  auto state = build(server);
  // The probe is tied to generation 0, the slot that start-up created, so it can tell whether that
  // slot is still in force.
  EXPECT_EQ(state->startup_probe_generation(), 0U);
  EXPECT_EQ(state->persisted_token().value(), "stored-token");
  EXPECT_EQ(state->read_client_slot()->generation, 0U);
  ASSERT_TRUE(relay(*state, DesktopMethod::kGet, "/api/health"));

  const auto seen = server.requests();
  // Two health requests and nothing else: building a state does not contact the service by itself.
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(seen[1].header("Cookie"), kCookie + "=stored-token");
  EXPECT_EQ(seen[1].header("User-Agent"), "QuenbrastileDesktop/0.2.0-beta.2");
  EXPECT_EQ(seen[1].header("Accept"), "application/json");
  EXPECT_EQ(seen[1].header("Origin"), server.origin());
}

TEST_F(ApiStateTest, a_session_file_that_cannot_be_read_is_deleted_at_start_up) {
  TestServer server([](const ReceivedRequest&) { return respond(200, "{}"); });
  fs::create_directories(app_data_);
  // These bytes did not come from the vault and cannot be opened. Start-up still succeeds, signed
  // out, and removes the file so that the next start does not meet it again.
  std::ofstream(session_path(app_data_), std::ios::binary) << "not a sealed session";
  auto state = build(server);
  EXPECT_EQ(state->startup_probe_generation(), std::nullopt);
  EXPECT_EQ(state->persisted_token().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(session_path(app_data_)));
}

TEST_F(ApiStateTest, an_invalid_origin_ends_start_up) {
  TestServer server([](const ReceivedRequest&) { return respond(200, "{}"); });
  // One setting is broken at a time, first the origin and then the CA file with the origin
  // restored, so each error can be traced to its cause.
  auto c = config(server);
  c.origin_setting = server.origin() + "/api";
  auto state = build_api_state(c);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), kOriginInvalid);
  c.origin_setting = server.origin();
  c.transport.extra_ca_file = "/nonexistent/ca.pem";
  state = build_api_state(c);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), kClientUnavailable);
}

TEST_F(ApiStateTest, relays_what_the_service_answers_and_replaces_protocol_faults_by_envelopes) {
  // 8 × 1024 × 1024 bytes. The limit is inclusive: a body of this size is relayed and one byte
  // more is refused.
  constexpr std::size_t kLimit = 8'388'608;
  // A JSON string of exactly `size` bytes.
  const auto json_of_size = [](std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
  // The two quotes count towards the size, so 8,388,606 letters make up the body that just fits.
  // Both bodies are valid JSON, which leaves size as the only reason for a refusal.
  const std::string exact = json_of_size(kLimit);
  const std::string over = json_of_size(kLimit + 1);
  TestServer server([&](const ReceivedRequest& r) {
    // The end of the path selects the reply, so one server covers the whole set of cases.
    const std::string& t = r.target;
    if (t.ends_with("/redirect_1")) {
      return respond(302, "", {"Location: " + std::string("/api/health")});
    }
    if (t.ends_with("/exact_1")) {
      return respond(200, exact);
    }
    if (t.ends_with("/exact_2")) {
      // A chunked reply does not announce its length, so the limit has to hold for the bytes as
      // they arrive and not just for a Content-Length header.
      return respond_chunked(200, exact, 1 << 20);
    }
    if (t.ends_with("/over_1")) {
      return respond(200, over);
    }
    if (t.ends_with("/over_2")) {
      return respond_chunked(200, over, 1 << 20);
    }
    if (t.ends_with("/cut_1")) {
      Reply reply = respond(200, R"({"items":[1,2,3,4,5,6,7,8,9]})");
      // The finished reply loses its last 10 bytes and the connection then closes, so the client
      // sees a body that ends too early.
      reply.bytes.resize(reply.bytes.size() - 10);
      reply.close = true;
      return reply;
    }
    if (t.ends_with("/text_1")) {
      return respond(200, "Service Unavailable", {}, "text/plain");
    }
    if (t.ends_with("/trailing_1")) {
      // The text begins with a complete JSON value; what follows it must still make the whole
      // answer invalid.
      return respond(200, "{} x");
    }
    if (t.ends_with("/empty_1")) {
      return respond(204, "");
    }
    if (t.ends_with("/error_1")) {
      return respond(500, R"({"error":{"code":"BOOM","message":"It broke."}})");
    }
    if (t.ends_with("/spaced_1")) {
      return respond(200, " \r\n[1, 2] \n");
    }
    return respond(200, R"({"ok":true})");
  });
  auto state = build(server);
  const auto get = [&](const std::string& match) {
    return relay(*state, DesktopMethod::kGet, "/api/matches/" + match);
  };

  auto redirected = get("redirect_1");
  ASSERT_TRUE(redirected);
  EXPECT_EQ(*redirected, redirect_blocked_response());
  // One request means that the Location was not followed, even though it points to a path on the
  // same service.
  EXPECT_EQ(server.request_count(), 1U) << "the redirect target was requested";

  for (const char* path : {"exact_1", "exact_2"}) {
    auto accepted = get(path);
    ASSERT_TRUE(accepted) << path << ": " << accepted.error().text();
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(accepted->body.size(), kLimit);
  }
  for (const char* path : {"over_1", "over_2"}) {
    auto refused = get(path);
    ASSERT_FALSE(refused) << path;
    // Too large or cut short is an error with a sentence, whereas a redirect or a body that is not
    // JSON comes back as a response with a substitute body.
    EXPECT_EQ(refused.error().text(), kResponseTooLarge);
  }
  auto cut = get("cut_1");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), kResponseIncomplete);
  EXPECT_EQ(*get("text_1"), invalid_server_response());
  EXPECT_EQ(*get("trailing_1"), invalid_server_response());
  // The page always gets JSON to parse, so an empty 204 body becomes the text null.
  EXPECT_EQ(*get("empty_1"), (DesktopResponse{204, "null"}));
  EXPECT_EQ(*get("error_1"), (DesktopResponse{500, R"({"error":{"code":"BOOM","message":"It broke."}})"}));
  // Whitespace around the value is removed, while the space inside the array stays: the body is
  // trimmed, not written anew.
  EXPECT_EQ(*get("spaced_1"), (DesktopResponse{200, "[1, 2]"}));
}

TEST_F(ApiStateTest, sends_a_post_body_as_json_and_a_bodiless_post_without_content) {
  TestServer server([](const ReceivedRequest&) { return respond(200, "{}"); });
  auto state = build(server);
  ASSERT_TRUE(
      relay(*state, DesktopMethod::kPost, "/api/player/lookup", RequestBody{R"({"riotId":"Name#TAG"})"}));
  ASSERT_TRUE(relay(*state, DesktopMethod::kPost, "/api/player/lookup"));
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].body, R"({"riotId":"Name#TAG"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].body, "");
  // A POST without a body must not claim a content type, which sets it apart from one that sends
  // an empty JSON value.
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
}

TEST_F(ApiStateTest, an_unreachable_service_fails_with_its_sentence_and_changes_nothing) {
  std::optional<ApiStateConfig> c;
  {
    TestServer gone([](const ReceivedRequest&) { return Reply{}; });
    // The configuration outlives its server, so the origin stays well formed but nothing answers
    // there any more.
    c = config(gone);
  }
  ASSERT_TRUE(vault().save("kept"));
  auto state = build_api_state(*c);
  ASSERT_TRUE(state);
  auto outcome = relay(**state, DesktopMethod::kGet, "/api/health");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), kServiceUnreachable);
  // A failed exchange says nothing about the session, so the token must survive both in the file
  // and in memory.
  EXPECT_EQ(file_token(), "kept");
  EXPECT_EQ((*state)->persisted_token().value(), "kept");
}

TEST_F(ApiStateTest, renewed_and_removed_cookies_reach_the_session_file) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target.ends_with("/renew_1")) {
      return respond(200, "{}",
                     {"Set-Cookie: " + kCookie + "=renewed; Path=/; Secure; HttpOnly; SameSite=Lax"});
    }
    if (r.target.ends_with("/remove_1")) {
      // Max-Age=0 makes the jar delete the cookie, which is how the service ends a session through
      // an ordinary answer.
      return respond(200, "{}", {"Set-Cookie: " + kCookie + "=; Path=/; Secure; Max-Age=0"});
    }
    if (r.target.ends_with("/redirect_renew")) {
      return respond(302, "", {"Location: /x", "Set-Cookie: " + kCookie + "=from-redirect; Path=/; Secure"});
    }
    return respond(200, "{}");
  });
  ASSERT_TRUE(vault().save("first"));
  auto state = build(server);
  ASSERT_TRUE(relay(*state, DesktopMethod::kGet, "/api/matches/renew_1"));
  EXPECT_EQ(file_token(), "renewed");
  EXPECT_EQ(state->persisted_token().value(), "renewed");
  EXPECT_EQ(state->read_client_slot()->generation, 0U); // a refresh is not a new slot

  // Reconciliation runs after a synthetic envelope too.
  ASSERT_EQ(relay(*state, DesktopMethod::kGet, "/api/matches/redirect_renew")->status, 502);
  // The redirect was replaced by a 502 for the page, yet the cookie that came with it was still
  // taken over and saved.
  EXPECT_EQ(file_token(), "from-redirect");

  ASSERT_TRUE(relay(*state, DesktopMethod::kGet, "/api/matches/remove_1"));
  // Ending a session deletes the file; it does not leave an empty token behind.
  EXPECT_FALSE(fs::exists(session_path(app_data_)));
  EXPECT_EQ(state->persisted_token().value(), std::nullopt);
  EXPECT_EQ(state->current_session_token().value(), std::nullopt);
}

TEST_F(ApiStateTest, a_probe_that_says_signed_out_drops_the_session_before_answering) {
  // 0: false, 1: true, 2: missing, 3: not a boolean, 4: false, then true again
  std::atomic<int> signed_in_value{0};
  TestServer server([&](const ReceivedRequest&) {
    // The number selects the answer. It is atomic because the test changes it while the server's
    // handler reads it.
    switch (signed_in_value.load()) {
    case 0:
      return respond(200, R"({"signedIn":false})");
    case 1:
      return respond(200, R"({"signedIn":true,"user":{}})");
    case 2:
      return respond(200, R"({"user":{}})");
    case 3:
      return respond(200, R"({"signedIn":"false"})");
    default:
      return respond(200, R"({"signedIn":false,"user":{},"signedIn":true})");
    }
  });
  ASSERT_TRUE(vault().save("tok"));
  auto state = build(server);
  // The answers that keep the session come first and share one state, since the answer 0 below
  // ends it.
  for (int kept : {1, 2, 3, 4}) {
    signed_in_value = kept;
    const auto answer = relay(*state, DesktopMethod::kGet, "/api/desktop/v2/auth/session");
    ASSERT_TRUE(answer);
    // An answer whose members could be read two ways reaches the page as an invalid answer.
    EXPECT_EQ(answer->status, kept == 4 ? 502 : 200);
    EXPECT_EQ(file_token(), "tok") << kept;
    // Still the start-up slot, so the session was not dropped and put back in between.
    EXPECT_EQ(state->read_client_slot()->generation, 0U);
  }
  signed_in_value = 0;
  auto answer = relay(*state, DesktopMethod::kGet, "/api/desktop/v2/auth/session");
  ASSERT_TRUE(answer);
  // The page receives the service's own answer unchanged. By the time it returns, the file is gone
  // and an anonymous client is in the slot.
  EXPECT_EQ(answer->body, R"({"signedIn":false})");
  EXPECT_FALSE(fs::exists(session_path(app_data_)));
  EXPECT_EQ(state->read_client_slot()->generation, 1U);
  EXPECT_EQ(state->current_session_token().value(), std::nullopt);
  ASSERT_TRUE(relay(*state, DesktopMethod::kGet, "/api/health"));
  EXPECT_EQ(server.requests().back().header("Cookie"), std::nullopt);
}

TEST_F(ApiStateTest, stale_generations_change_nothing) {
  TestServer server([](const ReceivedRequest&) { return respond(200, "{}"); });
  ASSERT_TRUE(vault().save("old"));
  auto state = build(server);
  // The 7 does not become the generation: installing counts on from the slot in force, so 0 is
  // followed by 1.
  auto fresh = state->build_http_client(7, std::string("new"));
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(state->install_client_slot(fresh->client, fresh->cookie_jar));
  EXPECT_EQ(state->read_client_slot()->generation, 1U);
  EXPECT_EQ(file_token(), "new");

  // Generation 0 has been replaced. Both calls report success all the same, because being too late
  // is not an error, and "new" must remain untouched.
  EXPECT_TRUE(state->reset_session_if_current(0));
  EXPECT_TRUE(state->refresh_session_if_current(0));
  EXPECT_EQ(state->read_client_slot()->generation, 1U);
  EXPECT_EQ(file_token(), "new");
  // The same call with the current generation does take effect: the slot moves from 1 to 2 and the
  // file is deleted.
  EXPECT_TRUE(state->reset_session_if_current(1));
  EXPECT_EQ(state->read_client_slot()->generation, 2U);
  EXPECT_FALSE(fs::exists(session_path(app_data_)));
}

TEST_F(ApiStateTest, a_session_that_cannot_be_saved_leaves_memory_and_disk_as_they_were) {
  TestServer server([](const ReceivedRequest&) {
    return respond(200, "{}", {"Set-Cookie: " + kCookie + "=renewed; Path=/; Secure"});
  });
  // The data folder is a file, so nothing can be written below it (as root too).
  fs::create_directories(root_);
  std::ofstream(app_data_) << "in the way";
  // Start-up succeeds even though no session file can exist below a plain file; the state is
  // simply signed out.
  auto state = build(server);
  auto outcome = relay(*state, DesktopMethod::kGet, "/api/health");
  ASSERT_FALSE(outcome);
  // The service did answer, but the renewed token could not be stored, so the caller gets the
  // error in place of the answer.
  EXPECT_EQ(outcome.error().text(), kSessionNotSaved);
  EXPECT_EQ(state->persisted_token().value(), std::nullopt);

  auto fresh = state->build_http_client(0, std::string("other"));
  ASSERT_TRUE(fresh);
  auto installed = state->install_client_slot(fresh->client, fresh->cookie_jar);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), kSessionNotSaved);
  // Saving comes before the swap takes effect: had the new slot been installed first, memory would
  // hold "other" with nothing on disk.
  EXPECT_EQ(state->read_client_slot()->generation, 0U); // the old slot stays
}

// Requests that renew the cookie race with session changes installed from other threads. Each
// writer persists under the slot's write lock, so whatever order things happen in, the file
// and the remembered token end up equal to the token of the slot in force.
TEST_F(ApiStateTest, concurrent_requests_and_session_changes_leave_the_file_matching_the_slot) {
  std::atomic<int> counter{0};
  TestServer server([&](const ReceivedRequest& r) {
    const int n = counter.fetch_add(1);
    // Ordinary answers renew the cookie with a distinct token each time, so a mix-up between file
    // and slot is visible. Session checks get a reply that reports signed out and sets no cookie.
    Reply reply =
        respond(200, "{}", {"Set-Cookie: " + kCookie + "=renewed-" + std::to_string(n) + "; Path=/; Secure"});
    if (r.target.ends_with("/auth/session")) {
      reply = respond(200, R"({"signedIn":false})");
    }
    // Evaluated as (n % 7) * 10, so the delays run from 0 to 60 ms and the answers return in a
    // different order from the requests; number 8, for example, waits 10 ms.
    reply.delay = std::chrono::milliseconds(n % 7 * 10);
    return reply;
  });
  auto state = build(server);
  constexpr int kRequests = 16;
  std::vector<std::future<Outcome<DesktopResponse>>> pending;
  for (int i = 0; i < kRequests; ++i) {
    // The requests 4, 9 and 14 are session checks, so drops are mixed in with the renewals.
    const std::string path =
        i % 5 == 4 ? "/api/desktop/v2/auth/session" : "/api/matches/req_" + std::to_string(i);
    auto validated =
        validate_desktop_request(state->origin(), DesktopRequest{DesktopMethod::kGet, path, std::nullopt});
    ASSERT_TRUE(validated);
    pending.push_back(runtime_.spawn_future(execute_desktop_request(*state, std::move(*validated), nullptr)));
  }
  std::thread installer([&] {
    for (int i = 0; i < 6; ++i) {
      auto slot = state->read_client_slot();
      auto fresh = state->build_http_client(0, "installed-" + std::to_string(i));
      if (slot && fresh) {
        (void)state->install_client_slot(fresh->client, fresh->cookie_jar);
      }
      // On odd rounds this aims at the slot just installed: if 3 was read, the install made it 4.
      // When another thread got in between, the number is either stale and the call does nothing,
      // or it ends the session that now bears it.
      if (i % 2 == 1 && slot) {
        (void)state->reset_session_if_current(slot->generation + 1);
      }
      // Spreads the six rounds over about 90 ms, so they overlap with the delayed answers.
      std::this_thread::sleep_for(15ms);
    }
  });
  for (auto& future : pending) {
    auto outcome = wait_ready(std::move(future));
    // Losing a race is no failure: a request whose slot was replaced meanwhile still hands over
    // its answer.
    EXPECT_TRUE(outcome) << outcome.error().text();
  }
  // With the requests collected and this thread joined, no writer is left, so the three tokens
  // below are read from a settled state.
  installer.join();
  const auto slot_token = state->current_session_token().value();
  EXPECT_EQ(state->persisted_token().value(), slot_token);
  EXPECT_EQ(file_token(), slot_token);
  // Each of the six installs raises the generation by one. Drops that found their slot still in
  // force add to that, so only a lower bound is fixed.
  EXPECT_GE(state->read_client_slot()->generation, 6U);
}

} // namespace
} // namespace qb::api
