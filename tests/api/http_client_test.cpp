/*
 * Checks cookie date parsing, cookie storage and selection, and the splitting of connect-to
 * settings as plain calls, then runs the HTTP client against a local TLS server. In a transfer
 * test, the server's handler picks a reply by request target, the fixture starts the client's
 * coroutine on its runtime, and the test thread blocks on a future until the outcome is there. The
 * outcome is then compared with what the server recorded, which shows what really went over the
 * wire. The fixture's runtime and network layer serve all clients of one test, and the network
 * layer has to be idle before the runtime is destroyed.
 */
#include "api/http_client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/cookie_jar.h"
#include "api/test_server.h"
#include "support/runtime.h"
#include "support/url.h"

namespace qb::http {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::Reply;
using testing::respond;
using testing::respond_chunked;
using testing::TestCerts;
using testing::TestServer;

// A bound for hangs, not a measure of speed. It has to stay well above the longest reply delay
// used below, 5 s, or a slow but correct transfer would count as stuck.
constexpr auto kRequestGiveUp = 30s;

// Takes the future by value because get() empties it. Anything but ready counts as a hang, and an
// exception stored by the coroutine is thrown again here, in the test thread.
template <typename T> T wait_request(std::future<T> future) {
  if (future.wait_for(kRequestGiveUp) != std::future_status::ready) {
    ADD_FAILURE() << "a request did not finish in time";
    std::abort(); // The request still refers to this test's locals.
  }
  return future.get();
}

// The result of the parse is dereferenced unchecked, so the text must be a valid URL; it suits the
// tests' own literals and server origins.
Url url(std::string_view text) {
  return *Url::parse(text);
}

// ---- Cookie jar ------------------------------------------------------------------------------

TEST(CookieDate, reads_the_formats_servers_send_and_refuses_impossible_dates) {
  using std::chrono::system_clock;
  // Turns a date into seconds since 1970 so that different spellings can be compared with one
  // number. A refused date gives nullopt and not 0, since 0 is itself a valid result: midnight on
  // 1 January 1970.
  const auto epoch_of = [](std::string_view text) -> std::optional<long long> {
    const auto parsed = parse_cookie_date(text);
    if (!parsed) {
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count();
  };
  // The same instant in three spellings: day 9075 after the epoch is 784080000 s, and 08:49:37
  // adds 31777 s, which gives 784111777.
  EXPECT_EQ(epoch_of("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The two-digit year 94 has to be read as 1994 to reach the same number.
  EXPECT_EQ(epoch_of("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(epoch_of("Sun Nov  6 08:49:37 1994"), 784111777);
  // 2012 is a leap year, so 29 February exists: 15399 days of 86400 s make 1330473600. The same
  // day in 2011 is refused below.
  EXPECT_EQ(epoch_of("Wed, 29 Feb 2012 00:00:00 GMT"), 1330473600);
  EXPECT_EQ(epoch_of("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  // Day 30 would pass a plain check for 1 to 31; it takes the length of the month to refuse it.
  EXPECT_EQ(epoch_of("Wed, 30 Feb 2011 00:00:00 GMT"), std::nullopt);
  EXPECT_EQ(epoch_of("Tue, 29 Feb 2011 00:00:00 GMT"), std::nullopt);
  // Hours end at 23; 24:00:00 is not carried over into the next day.
  EXPECT_EQ(epoch_of("Sun, 06 Nov 1994 24:00:00 GMT"), std::nullopt);
  // A date without a time of day is refused rather than taken as midnight.
  EXPECT_EQ(epoch_of("06 Nov 1994"), std::nullopt);
  EXPECT_EQ(epoch_of("not a date"), std::nullopt);
  // Far-future dates are clamped instead of overflowing the clock.
  EXPECT_TRUE(parse_cookie_date("Fri, 31 Dec 9999 23:59:59 GMT").has_value());
  // 4,000,000,000 s falls in the year 2096. The test asks only for a time that late, so the exact
  // point of clamping may differ with the range of the clock.
  EXPECT_GT(*epoch_of("Fri, 31 Dec 9999 23:59:59 GMT"), 4'000'000'000LL);
}

// Stores four cookies from one origin, then asks for the header of URLs that differ from it in
// host, path or scheme, so that each row shows which cookies drop out and why.
TEST(CookieJar, matches_by_host_domain_path_and_secure_flag) {
  CookieJar jar;
  const Url origin = url("https://api.example.test/api/login");
  ASSERT_TRUE(jar.set_cookie(origin, "host=1; Path=/"));
  // The leading dot of the Domain is ignored. The cookie reaches example.test and the hosts below
  // it, but not notexample.test, because a match has to begin at a dot between labels.
  ASSERT_TRUE(jar.set_cookie(origin, "wide=2; Domain=.example.test; Path=/"));
  ASSERT_TRUE(jar.set_cookie(origin, "deep=3; Path=/api/lfg; Secure"));
  // Without a Path the cookie gets the directory of the request path: "/api/login" up to its last
  // slash is "/api".
  ASSERT_TRUE(jar.set_cookie(origin, "here=4")); // default path "/api"
  // A host may set cookies for itself or a parent domain; api.example.test is not inside
  // other.test. The two headers after this one fail for lack of a usable name=value pair.
  EXPECT_FALSE(jar.set_cookie(origin, "foreign=5; Domain=other.test"));
  EXPECT_FALSE(jar.set_cookie(origin, "noequals"));
  EXPECT_FALSE(jar.set_cookie(origin, "=nameless"));

  // A header of nullopt means that no cookie matches and no Cookie header is to be sent, which is
  // not the same as an empty one.
  struct Case {
    const char* url;
    std::optional<std::string> header;
  };
  // Path lengths decide the order: "/api/lfg" (8) comes before "/api" (4) and "/" (1). "/api/lfgx"
  // does start with "/api/lfg", but the next character is not a slash, so "deep" stays out.
  const std::vector<Case> cases{
      {"https://api.example.test/", "host=1; wide=2"},
      {"https://api.example.test/api", "here=4; host=1; wide=2"},
      // Longer paths first; the same length keeps the order of creation.
      {"https://api.example.test/api/lfg/posts", "deep=3; here=4; host=1; wide=2"},
      {"https://api.example.test/api/lfgx", "here=4; host=1; wide=2"},
      {"http://api.example.test/api/lfg", "here=4; host=1; wide=2"}, // Secure needs https
      {"https://sub.api.example.test/", "wide=2"},                   // host-only stays on its host
      {"https://example.test/", "wide=2"},
      {"https://notexample.test/", std::nullopt},
      {"https://other.test/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jar.cookie_header(url(c.url)), c.header) << c.url;
  }
}

TEST(CookieJar, replaces_renews_and_removes_cookies_as_the_server_asks) {
  using Clock = CookieJar::Clock;
  // One fixed time is handed to the calls below, so expiry can be tested by adding seconds to it
  // instead of sleeping.
  const Clock::time_point now = Clock::now();
  CookieJar jar;
  const Url origin = url("https://127.0.0.1:9/api/x");
  ASSERT_TRUE(jar.set_cookie(origin, "a=1; Path=/", now));
  ASSERT_TRUE(jar.set_cookie(origin, "b=1; Path=/", now));
  // Name, domain and path are those of the first cookie, so this one takes its place. It keeps the
  // earlier position too, which is why "a" still comes before "b" in the header.
  ASSERT_TRUE(jar.set_cookie(origin, "a=2; Path=/; Max-Age=60", now)); // replaced in place
  EXPECT_EQ(jar.cookie_header(url("https://127.0.0.1:9/"), now), "a=2; b=1");
  // 61 s is just past the Max-Age of 60. This lookup also drops the expired cookie from the jar,
  // so the later lookups, which go back to the earlier time, no longer find "a".
  EXPECT_EQ(jar.cookie_header(url("https://127.0.0.1:9/"), now + 61s), "b=1"); // expired
  EXPECT_EQ(jar.size(), 1U);

  // A date in the past removes the stored cookie. The call still returns true, because the header
  // was accepted even though nothing is kept.
  ASSERT_TRUE(jar.set_cookie(origin, "b=gone; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT", now));
  EXPECT_EQ(jar.cookie_header(url("https://127.0.0.1:9/"), now), std::nullopt);

  ASSERT_TRUE(jar.set_cookie(origin, "c=1; Path=/", now));
  // Removal has to name the same path as the stored cookie; the empty value plays no part,
  // Max-Age=0 does the work.
  ASSERT_TRUE(jar.set_cookie(origin, "c=; Path=/; Max-Age=0", now));
  EXPECT_EQ(jar.cookie_header(url("https://127.0.0.1:9/"), now), std::nullopt);

  // Max-Age wins over Expires, whichever comes first.
  ASSERT_TRUE(jar.set_cookie(origin, "d=1; Max-Age=100; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT", now));
  EXPECT_EQ(jar.cookie_header(url("https://127.0.0.1:9/"), now), "d=1");
  // An IP host takes no Domain other than itself.
  EXPECT_FALSE(jar.set_cookie(origin, "e=1; Domain=0.0.1", now));
}

// Both prefixes demand the Secure attribute and an https origin, and "__Host-" also demands
// Path=/. Each refused header here breaks one of these rules, and the accepted ones show the
// smallest change that satisfies it.
TEST(CookieJar, enforces_the_secure_name_prefixes) {
  CookieJar jar;
  const Url secure = url("https://example.test/");
  EXPECT_FALSE(jar.set_cookie(secure, "__Secure-a=1; Path=/"));
  EXPECT_TRUE(jar.set_cookie(secure, "__Secure-a=1; Path=/; Secure"));
  // The attribute is present here; the plain http origin alone causes the refusal.
  EXPECT_FALSE(jar.set_cookie(url("http://example.test/"), "__Secure-b=1; Path=/; Secure"));
  EXPECT_FALSE(jar.set_cookie(secure, "__Host-c=1; Path=/x; Secure"));
  EXPECT_TRUE(jar.set_cookie(secure, "__Host-c=1; Path=/; Secure"));
  // Equal paths keep the order of creation, and the refused attempts have left nothing behind.
  EXPECT_EQ(jar.cookie_header(secure), "__Secure-a=1; __Host-c=1");
}

// What is stored goes out again inside our own Cookie header, so a control character must
// never get in: it could end the header line or smuggle a header after it.
TEST(CookieJar, ignores_a_cookie_with_a_control_character_in_its_name_or_value) {
  using namespace std::string_literals;
  CookieJar jar;
  const Url secure = url("https://example.test/");
  // The s suffix keeps the length of each literal, so the zero byte in the first one stays inside
  // the string; from a plain char pointer it would end at "a=b", a valid cookie. The "\x7f"
  // literal is split because b is a hex digit and would otherwise be read as part of the escape.
  for (const std::string& header : {"a=b\0c; Path=/"s, "a=1\r\nInjected: yes"s, "a=1\r"s,
                                    "\x7f"
                                    "b=1"s,
                                    "c\x01=1"s, "d=\x1b[0m"s}) {
    EXPECT_FALSE(jar.set_cookie(secure, header)) << header;
  }
  EXPECT_EQ(jar.size(), 0U);
  // A tab is white space, trimmed around the value and allowed inside it; attributes after
  // the pair are not part of the header that goes out.
  EXPECT_TRUE(jar.set_cookie(secure, "e=\t1\t2\t; Path=/"));
  // From "\t1\t2\t" the outer tabs are gone and the middle one is kept.
  EXPECT_EQ(jar.cookie_header(secure), "e=1\t2");
}

// An empty setting gives no entries, not one empty entry. The blank after a comma is trimmed, and
// the trailing comma adds nothing.
TEST(ConnectTo, splits_the_setting_into_entries) {
  EXPECT_EQ(parse_connect_to(""), std::vector<std::string>{});
  EXPECT_EQ(parse_connect_to("a.test:443:127.0.0.1:1, b.test:443:127.0.0.1:2,"),
            (std::vector<std::string>{"a.test:443:127.0.0.1:1", "b.test:443:127.0.0.1:2"}));
}

// ---- Transfers against a real TLS server -----------------------------------------------------

class HttpClientTest : public ::testing::Test {
protected:
  // A fatal failure here makes GoogleTest skip the test body but still call TearDown, which is why
  // TearDown has to cope with a null network_.
  void SetUp() override {
    auto made = Network::create();
    ASSERT_TRUE(made) << made.error().reason();
    network_ = *made;
  }

  // Completions are handed to the runtime from the network thread; the runtime may only go
  // once the network layer is done with them.
  void TearDown() override {
    // network_ is also null after a test has given up its own reference; such a test has to wait
    // for the network layer itself.
    if (network_) {
      const auto deadline = std::chrono::steady_clock::now() + kRequestGiveUp;
      while (network_->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  // Fills in only what the caller left empty: the test CA, so that the test server is trusted, and
  // a fixed user agent. Creation is expected to succeed, so a test that wants it to fail calls
  // Client::create directly.
  std::shared_ptr<Client> client(ClientOptions options = {}) {
    if (options.extra_ca_file.empty()) {
      options.extra_ca_file = TestCerts::get().ca.string();
    }
    if (options.user_agent.empty()) {
      options.user_agent = "QbTest/1";
    }
    auto made = Client::create(network_, std::move(options));
    EXPECT_TRUE(made) << made.error().reason();
    return *made;
  }

  // Blocks the test thread until the request has finished. Callbacks in the request may therefore
  // capture locals of the test by reference.
  SendResult send(const std::shared_ptr<Client>& c, Request request) {
    return wait_request(runtime_.spawn_future(c->send(std::move(request))));
  }

  // The path is appended to the origin as it stands, so it must begin with a slash. The method is
  // left at its default, GET.
  static Request get(const TestServer& server, std::string path) {
    Request request;
    request.url = server.origin() + path;
    return request;
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the fixture's
  // reference to the network layer that hands completions to it. Keep this order.
  Runtime runtime_;
  std::shared_ptr<Network> network_;
};

TEST_F(HttpClientTest, returns_status_headers_and_body_and_reuses_the_connection) {
  TestServer server([](const ReceivedRequest& r) {
    return respond(200, "{\"path\":\"" + r.target + "\"}", {"X-Test: yes"});
  });
  auto c = client();
  Request request = get(server, "/one");
  request.headers.emplace_back("Accept", "application/json");
  auto first = send(c, std::move(request));
  ASSERT_TRUE(first) << first.error().reason;
  EXPECT_EQ(first->head.status, 200);
  EXPECT_EQ(first->body, "{\"path\":\"/one\"}");
  // The server sent "X-Test"; asking in lower case shows that header names are matched without
  // regard to case.
  EXPECT_EQ(first->head.header("x-test"), "yes");
  // {"path":"/one"} is 15 bytes long: 8 up to the colon, 6 for the quoted path and 1 for the
  // closing brace.
  EXPECT_EQ(first->head.content_length, 15U);
  auto second = send(c, get(server, "/two"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "{\"path\":\"/two\"}");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("User-Agent"), "QbTest/1");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  // This client was given no cookie jar, so there must be no Cookie header at all.
  EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
  // One connection for two requests means that the second went over the one the first had left
  // open.
  EXPECT_EQ(server.connection_count(), 1U);
}

// The handler would answer the new location with a 200, so a followed redirect would show up both
// in the status and as a second request.
TEST_F(HttpClientTest, never_follows_a_redirect) {
  std::string target;
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/moved") {
      return respond(302, "", {"Location: /elsewhere"});
    }
    return respond(200, "{}");
  });
  auto outcome = send(client(), get(server, "/moved"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->head.status, 302);
  EXPECT_EQ(outcome->head.header("location"), "/elsewhere");
  ASSERT_EQ(server.request_count(), 1U);
  EXPECT_EQ(server.requests()[0].target, "/moved");
}

// libcurl labels a POST as form data unless told otherwise. The requests without a body therefore
// check that no Content-Type is sent, and the one with a body that the caller's own type arrives.
TEST_F(HttpClientTest, sends_content_only_with_a_body_and_never_a_form_content_type) {
  TestServer server([](const ReceivedRequest&) { return respond(200, "{}"); });
  auto c = client();
  Request with_body = get(server, "/post");
  with_body.method = Method::kPost;
  with_body.body = std::string(3000, 'x'); // above libcurl's "Expect: 100-continue" threshold
  with_body.headers.emplace_back("Content-Type", "application/json");
  ASSERT_TRUE(send(c, std::move(with_body)));
  Request empty_post = get(server, "/empty");
  empty_post.method = Method::kPost;
  ASSERT_TRUE(send(c, std::move(empty_post)));
  Request removal = get(server, "/gone");
  removal.method = Method::kDelete;
  ASSERT_TRUE(send(c, std::move(removal)));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, std::string(3000, 'x'));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[1].method, "POST");
  // A POST without a body still has to state a length of zero, so that the server knows not to
  // wait for content.
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[2].method, "DELETE");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].header("Content-Type"), std::nullopt);
}

// Tests both sides of the limit, 100000 and 100001 bytes, for each way of framing a body. A
// declared length can be judged from the head, while a chunked reply names no total, so its bytes
// have to be counted as they arrive.
TEST_F(HttpClientTest, bounds_the_body_by_declared_length_and_by_what_arrives) {
  constexpr std::size_t kLimit = 100000;
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/exact") {
      return respond(200, std::string(kLimit, 'a'));
    }
    if (r.target == "/declared") {
      return respond(200, std::string(kLimit + 1, 'a'));
    }
    if (r.target == "/chunked-exact") {
      return respond_chunked(200, std::string(kLimit, 'a'), 4096);
    }
    return respond_chunked(200, std::string(kLimit + 1, 'a'), 4096);
  });
  ClientOptions options;
  options.max_body_bytes = kLimit;
  auto c = client(options);

  auto exact = send(c, get(server, "/exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), kLimit);
  auto chunked_exact = send(c, get(server, "/chunked-exact"));
  ASSERT_TRUE(chunked_exact);
  EXPECT_EQ(chunked_exact->body.size(), kLimit);

  auto declared = send(c, get(server, "/declared"));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().kind, FailureKind::kTooLarge);
  auto streamed = send(c, get(server, "/chunked-over"));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, FailureKind::kTooLarge);
}

TEST_F(HttpClientTest, a_declared_oversize_is_refused_before_any_body_byte_is_read) {
  std::atomic<int> chunks{0};
  // The head promises too much and the body never comes: only the head can have decided.
  TestServer server([](const ReceivedRequest&) {
    // The reply goes out in two parts: bytes at once, rest after rest_delay. The declared 5000 is
    // one more than the limit of 4999 set below.
    Reply reply;
    reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    reply.rest = std::string(10, 'a');
    reply.rest_delay = 5s;
    return reply;
  });
  ClientOptions options;
  options.max_body_bytes = 4999;
  Request request = get(server, "/");
  request.on_chunk = [&](std::string_view) {
    chunks.fetch_add(1);
    return true;
  };
  const auto started = std::chrono::steady_clock::now();
  auto outcome = send(client(options), std::move(request));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, FailureKind::kTooLarge);
  EXPECT_EQ(chunks.load(), 0);
  // The first body byte is due after 5 s, so finishing within 4 s shows that the client did not
  // wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// The dividing line is the response head: a failure before it has arrived is kNoResponse, one
// after it is kIncomplete. The replies fail on either side of that line, by closing the connection
// or by being too slow.
TEST_F(HttpClientTest, tells_a_missing_response_from_an_incomplete_one) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/cut") {
      Reply reply = respond(200, std::string(100, 'a'));
      // The head still declares 100 bytes but only 50 follow before the connection closes.
      reply.bytes.resize(reply.bytes.size() - 50);
      reply.close = true;
      return reply;
    }
    if (r.target == "/cut-chunked") {
      Reply reply = respond_chunked(200, std::string(10000, 'a'), 1000);
      // Cutting the end also removes the zero-length chunk that marks a complete chunked body, so
      // the close cannot pass for a normal end.
      reply.bytes.resize(reply.bytes.size() - 2000);
      reply.close = true;
      return reply;
    }
    if (r.target == "/slow-body") {
      Reply reply;
      reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
      reply.rest = "null";
      reply.rest_delay = 5s;
      return reply;
    }
    if (r.target == "/slow-head") {
      Reply reply = respond(200, "{}");
      // delay holds back the whole reply, status line included, whereas rest_delay above lets the
      // head through first. That is the whole difference between the two slow cases.
      reply.delay = 5s;
      return reply;
    }
    Reply reply;
    reply.close = true; // closes without a word
    return reply;
  });
  auto c = client();
  // Success gives an empty optional, so an unexpected success fails the comparison instead of
  // reading an error that is not there. Without a second argument the request gets no total
  // deadline of its own.
  const auto kind_of = [&](std::string path,
                           std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    Request request = get(server, std::move(path));
    request.total_timeout = deadline;
    auto outcome = send(c, std::move(request));
    return outcome ? std::optional<FailureKind>() : std::optional<FailureKind>(outcome.error().kind);
  };
  EXPECT_EQ(kind_of("/cut"), FailureKind::kIncomplete);
  EXPECT_EQ(kind_of("/cut-chunked"), FailureKind::kIncomplete);
  // The deadlines leave room for a slow handshake on a busy machine under the sanitizers.
  EXPECT_EQ(kind_of("/slow-body", 2s), FailureKind::kIncomplete);
  EXPECT_EQ(kind_of("/slow-head", 2s), FailureKind::kNoResponse);
  EXPECT_EQ(kind_of("/silent"), FailureKind::kNoResponse);
}

TEST_F(HttpClientTest, refuses_a_server_outside_the_trust_store_and_a_closed_port) {
  TestServer server([](const ReceivedRequest&) { return respond(200, "{}"); });
  ClientOptions untrusting;
  untrusting.extra_ca_file = std::string(QB_SOURCE_DIR) + "/CMakeLists.txt"; // no certificate in it
  // A CA file without certificates does not stop the client from being created; the failure comes
  // with the handshake, before the server has seen a request.
  auto outcome = send(client(untrusting), get(server, "/"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, FailureKind::kNoResponse);
  EXPECT_EQ(server.request_count(), 0U);

  // Starting a server and destroying it yields a port that was just in use and on which that
  // server no longer listens, so the connection is refused.
  std::uint16_t closed_port = 0;
  {
    TestServer gone([](const ReceivedRequest&) { return Reply{}; });
    closed_port = gone.port();
  }
  Request request;
  request.url = "https://127.0.0.1:" + std::to_string(closed_port) + "/";
  auto refused = send(client(), std::move(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::kNoResponse);

  ClientOptions missing_ca;
  missing_ca.extra_ca_file = "/nonexistent/ca.pem";
  // Unlike a file without certificates, a file that cannot be opened is already refused when the
  // client is created.
  EXPECT_FALSE(Client::create(network_, missing_ca));
}

// The server's certificate must chain to a trusted CA and name the host of the URL; a server
// that fails either never sees the request. (On Windows this is the client's own check of the
// extra CA, which replaces Schannel's.)
TEST_F(HttpClientTest, refuses_a_certificate_of_another_ca_or_for_another_host) {
  TestServer server([](const ReceivedRequest&) { return respond(200, "{}"); });
  const std::string port = std::to_string(server.port());
  const std::string unrelated_ca = std::string(QB_SOURCE_DIR) + "/tests/api/unrelated-ca.pem";
  const std::string look_alike_ca = TestCerts::look_alike_ca().string();
  // An empty ca leaves the choice to client(), which then fills in the test CA.
  const struct {
    const char* name;
    std::string host;
    std::string ca;
    bool accepted;
  } cases[] = {
      {"the certificate names the host", "updates.quenbrastile.test", "", true},
      {"another host", "elsewhere.test", "", false},
      {"a CA that did not sign it", "updates.quenbrastile.test", unrelated_ca, false},
      // The server sends the real CA along; the client trusts only a certificate with its name,
      // serial number and key identifier but another key.
      {"a look-alike of the CA that signed it", "updates.quenbrastile.test", look_alike_ca, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all the cases, so each case looks at the increase of the count and not at
    // the count itself.
    const std::size_t before = server.request_count();
    ClientOptions options;
    options.extra_ca_file = c.ca;
    // Sends the connection to the local server without looking up the host name, while the
    // certificate is still checked against the host of the URL. Without it the .test names would
    // not lead to the server.
    options.connect_to = {c.host + ":" + port + ":127.0.0.1:" + port};
    Request request;
    request.url = "https://" + c.host + ":" + port + "/";
    const auto outcome = send(client(options), std::move(request));
    EXPECT_EQ(outcome.has_value(), c.accepted) << (outcome ? std::string() : outcome.error().reason);
    EXPECT_EQ(server.request_count() - before, c.accepted ? 1U : 0U);
  }
}

TEST_F(HttpClientTest, the_jar_learns_set_cookie_and_sends_it_back) {
  TestServer server([](const ReceivedRequest& r) {
    if (r.target == "/login") {
      return respond(200, "{}",
                     {"Set-Cookie: sid=abc; Path=/; Secure; HttpOnly", "Set-Cookie: other=1; Path=/api"});
    }
    if (r.target == "/logout") {
      return respond(204, "", {"Set-Cookie: sid=; Path=/; Max-Age=0"});
    }
    return respond(200, "{}");
  });
  // The test keeps its own reference to the jar, so it can look at the stored cookies directly as
  // well as through the requests.
  auto jar = std::make_shared<CookieJar>();
  ClientOptions options;
  options.cookie_jar = jar;
  auto c = client(options);
  ASSERT_TRUE(send(c, get(server, "/login")));
  // The second cookie is limited to /api and so does not appear for the root path.
  EXPECT_EQ(jar->cookie_header(url(server.origin() + "/")), "sid=abc");
  ASSERT_TRUE(send(c, get(server, "/api/x")));
  ASSERT_TRUE(send(c, get(server, "/logout")));
  ASSERT_TRUE(send(c, get(server, "/after")));
  const auto seen = server.requests();
  // Entry 0 is the login, so this is /api/x. Both cookies match there, and the longer path /api
  // puts "other" first although it was set second.
  EXPECT_EQ(seen[1].header("Cookie"), "other=1; sid=abc");
  EXPECT_EQ(seen[2].header("Cookie"), "sid=abc");
  // The logout reply removed "sid". "other" was not removed, but its path does not cover /after.
  EXPECT_EQ(seen[3].header("Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, streams_chunks_and_lets_the_receiver_stop_or_skip_the_body) {
  const std::string payload(300000, 'z');
  // The handler refers to payload, which is declared before the server and so is destroyed after
  // it.
  TestServer server([&](const ReceivedRequest&) { return respond_chunked(200, payload, 10000); });
  auto c = client();

  std::size_t received = 0;
  Request streaming = get(server, "/");
  // With a chunk receiver the body goes to the callback alone and the body of the result stays
  // empty. Returning true asks for more.
  streaming.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    return true;
  };
  auto streamed = send(c, std::move(streaming));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(received, payload.size());
  EXPECT_TRUE(streamed->body.empty());

  Request stopping = get(server, "/");
  // Returning false ends the transfer as a failure of its own kind, so a stop by the receiver can
  // be told from a broken connection.
  stopping.on_chunk = [](std::string_view) { return false; };
  auto stopped = send(c, std::move(stopping));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FailureKind::kAborted);

  Request head_only = get(server, "/");
  // Skipping the body also ends the transfer early, but counts as success: the head is delivered
  // and the body is empty.
  head_only.on_head = [](const ResponseHead& head) {
    return head.status == 200 ? HeadDecision::kSkipBody : HeadDecision::kReadBody;
  };
  auto skipped = send(c, std::move(head_only));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->head.status, 200);
  EXPECT_TRUE(skipped->body.empty());
}

// Takes its arguments by value, because the coroutine frame has to own them after the calling
// expression has ended. There are two levels of result: the outer one is empty when 300 ms have
// passed, the inner one is the outcome of the request.
asio::awaitable<FailureKind> send_with_deadline(std::shared_ptr<Client> c, Request request) {
  auto outcome = co_await with_timeout(c->send(std::move(request)), std::chrono::milliseconds(300));
  if (!outcome) {
    co_return FailureKind::kNoResponse; // the deadline passed
  }
  co_return outcome->has_value() ? FailureKind::kNoResponse : outcome->error().kind;
}

TEST_F(HttpClientTest, a_cancelled_wait_stops_its_transfer) {
  TestServer server([](const ReceivedRequest&) {
    Reply reply = respond(200, "{}");
    reply.delay = 3s;
    return reply;
  });
  const auto started = std::chrono::steady_clock::now();
  // The returned kind is not looked at; what counts is that the wait ends. The reply is held back
  // for 3 s, so ending within 2 s shows that the 300 ms deadline cut it short.
  wait_request(runtime_.spawn_future(send_with_deadline(client(), get(server, "/"))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The network thread drops the transfer once it sees the cancellation.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (network_->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(network_->in_flight(), 0U);
}

TEST_F(HttpClientTest, many_requests_in_flight_share_two_workers_and_one_network_thread) {
  constexpr int kRequests = 12;
  TestServer server([](const ReceivedRequest& r) {
    Reply reply = respond(200, "{\"n\":\"" + r.target + "\"}");
    reply.delay = 1s;
    return reply;
  });
  auto c = client();
  std::vector<std::future<SendResult>> pending;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    // All requests are started before the first wait. Waiting inside this loop would run them one
    // after another.
    pending.push_back(runtime_.spawn_future(c->send(get(server, "/" + std::to_string(i)))));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto outcome = wait_request(std::move(pending[static_cast<std::size_t>(i)]));
    ASSERT_TRUE(outcome) << outcome.error().reason;
    // Each reply carries the target of its request, so an answer handed to the wrong waiter is
    // noticed, whatever order the replies arrive in.
    EXPECT_EQ(outcome->body, "{\"n\":\"/" + std::to_string(i) + "\"}");
  }
  // Served one after another they would take 12 s; in parallel about one, plus the handshakes
  // (slow under the sanitizers, which is why the bound is loose).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

TEST_F(HttpClientTest, the_last_reference_may_go_while_a_request_is_in_flight) {
  TestServer server([](const ReceivedRequest&) {
    Reply reply = respond(200, "{}");
    // Keeps the request in flight while the test drops its references below.
    reply.delay = 300ms;
    return reply;
  });
  auto c = client();
  auto pending = runtime_.spawn_future(c->send(get(server, "/")));
  // Watches the network layer without keeping it alive. It has to be taken before the reset, while
  // there is still a shared pointer to take it from.
  const std::weak_ptr<Network> watch = network_;
  // The transfer now holds the only references to its client and to the network layer, so
  // they are released on the network thread when it completes; that must neither hang nor
  // lose the answer.
  network_.reset();
  c.reset();
  auto outcome = wait_request(std::move(pending));
  ASSERT_TRUE(outcome) << outcome.error().reason;
  EXPECT_EQ(outcome->head.status, 200);
  const auto deadline = std::chrono::steady_clock::now() + kRequestGiveUp;
  // TearDown skips its own wait once network_ is null, so the test waits here for the network
  // layer to be gone before the fixture destroys the runtime.
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(watch.expired());
}

} // namespace
} // namespace qb::http
