#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/http_client.h"
#include "api/test_server.h"
#include "support/runtime.h"

// The program's way out: once no task can start another transfer, the transfers still in
// flight are cancelled rather than awaited, so the process ends at once even while a request
// waits for a slow server.

namespace qb::http {
namespace {

using namespace std::chrono_literals;
using qb::testing::ReceivedRequest;
using qb::testing::Reply;
using qb::testing::respond;
using qb::testing::TestCerts;
using qb::testing::TestServer;

// Hang guards only: far beyond what the steps take, and below the requests' own deadline, so
// a transfer that was merely left to run out would fail the test.
constexpr auto kRequestDeadline = 120s;
constexpr auto kGuard = 60s;

Request get(const std::string& url) {
  Request request;
  request.url = url;
  return request;
}

template <typename Condition> bool eventually(Condition condition) {
  const auto limit = std::chrono::steady_clock::now() + kGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= limit) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(NetworkShutdown, cancel_all_ends_every_transfer_in_flight_without_its_deadline) {
  std::atomic<bool> answer{false};
  TestServer server([&answer](const ReceivedRequest&) {
    Reply held = respond(200, "{}");
    held.hold_until = [&answer] { return answer.load(); };
    return held;
  });
  auto network = Network::create();
  ASSERT_TRUE(network);
  ClientOptions options;
  options.extra_ca_file = TestCerts::get().ca.string();
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestDeadline);
  auto client = Client::create(*network, options);
  ASSERT_TRUE(client);

  Runtime runtime;
  std::future<SendResult> first = runtime.spawn_future((*client)->send(get(server.origin() + "/slow")));
  std::future<SendResult> second = runtime.spawn_future((*client)->send(get(server.origin() + "/slower")));
  ASSERT_TRUE(eventually([&server] { return server.request_count() == 2; }));
  EXPECT_EQ((*network)->in_flight(), 2U);

  (*network)->cancel_all();
  for (std::future<SendResult>* pending : {&first, &second}) {
    ASSERT_EQ(pending->wait_for(kGuard), std::future_status::ready);
    const SendResult outcome = pending->get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, FailureKind::kAborted);
  }
  EXPECT_TRUE(eventually([&network] { return (*network)->in_flight() == 0; }));

  // The layer itself goes on: a later request is served as usual.
  answer = true;
  std::future<SendResult> later = runtime.spawn_future((*client)->send(get(server.origin() + "/after")));
  ASSERT_EQ(later.wait_for(kGuard), std::future_status::ready);
  const SendResult after = later.get();
  ASSERT_TRUE(after) << after.error().reason;
  EXPECT_EQ(after->head.status, 200);
  // The waiter may resume while the network thread is still inside its post to the runtime;
  // the runtime goes first at the end of this scope, so the test ends the way the program does:
  // once nothing is in flight.
  EXPECT_TRUE(eventually([&network] { return (*network)->in_flight() == 0; }));
}

} // namespace
} // namespace qb::http
