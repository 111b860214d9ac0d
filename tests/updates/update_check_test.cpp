/*
 * Tests the HTTP update check from the request address up to the updater's status. The first tests
 * need no server: they compare the platform names and the filled URL template. The fixture then
 * creates a network layer and an updater rig, and each of its tests starts a local TestServer,
 * builds a facility aimed at it and runs the check coroutine on the rig's runtime, blocking for
 * the answer. The last test puts the real facility in place of the rig's scripted one, so that a
 * signed response passes through the complete updater.
 */
#include "updates/update_check.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qb/settings.h>

#include "api/test_server.h"
#include "platform/platform_identity.h"
#include "updater_fixture.h"

namespace qb::updates {
namespace {

namespace t = qb::updates::testing;
using qb::testing::ReceivedRequest;
using qb::testing::Reply;
using qb::testing::respond;
using qb::testing::TestCerts;
using qb::testing::TestServer;

constexpr const char* kTemplatePath = "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";
// The platform part of the request: each build asks for the release of its own platform.
#if defined(_WIN32)
#define QB_TEST_UPDATE_PLATFORM "/api/desktop/update/windows/x86_64/"
#else
// The target and arch fields of the template, already filled in. It is a macro holding a string
// literal so that the compiler can join it to the version literal written after it.
#define QB_TEST_UPDATE_PLATFORM "/api/desktop/update/linux/x86_64/"
#endif

// The pages get the platform's name from the generated settings file and the native side from
// its platform constant; both follow the build's target, so they must agree.
TEST(PlatformIdentity, the_pages_and_the_native_side_name_the_same_platform) {
  std::ifstream in{std::string(qb::settings::kSettingsJsonPath)};
  ASSERT_TRUE(in) << qb::settings::kSettingsJsonPath;
  const auto settings = nlohmann::json::parse(in);
  EXPECT_EQ(settings.at("platformName").get<std::string>(), qb::platform::kDisplayName);
#if defined(_WIN32)
  EXPECT_EQ(qb::platform::kManifestPlatform, "windows-x86_64");
#else
  EXPECT_EQ(qb::platform::kManifestPlatform, "linux-x86_64");
#endif
}

TEST(UpdateRequestUrl, fills_the_template_and_encodes_the_running_version) {
  struct Case {
    const char* version;
    const char* path;
  };
  // Characters that may stand in a URL path pass unchanged, others are percent-encoded byte by
  // byte: '+' becomes %2B, and the two UTF-8 bytes of an accented letter become %C3%A9.
  const Case cases[] = {
      {"0.2.0-beta.2", QB_TEST_UPDATE_PLATFORM "0.2.0-beta.2"},
      {"1.4.0+build.7", QB_TEST_UPDATE_PLATFORM "1.4.0%2Bbuild.7"},
      {"1.0.0-\xC3\xA9", QB_TEST_UPDATE_PLATFORM "1.0.0-%C3%A9"},
      {"1.0.0\t\x7F", QB_TEST_UPDATE_PLATFORM "1.0.0%09%7F"},
  };
  for (const auto& c : cases) {
    const auto url =
        update_request_url(std::string("https://updates.example.test") + kTemplatePath, c.version);
    ASSERT_TRUE(url) << c.version;
    EXPECT_EQ(*url, std::string("https://updates.example.test") + c.path) << c.version;
  }
}

TEST(UpdateRequestUrl, a_template_that_is_not_a_url_cannot_be_configured) {
  auto network = http::Network::create();
  ASSERT_TRUE(network);
  UpdateCheckSettings settings;
  // The error must come from building the facility, so a bad template is noticed before any check
  // is run.
  settings.endpoint_template = "not a url {{target}}";
  const auto made = make_http_update_check(*network, settings);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().reason(), "the compile-time update endpoint must be valid");
}

class UpdateCheckTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto made = http::Network::create();
    ASSERT_TRUE(made) << made.error().reason();
    network_ = *made;
  }

  void TearDown() override {
    // Completions are handed to the runtime from the network thread; the runtime may only go
    // once the network layer is done with them.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Members are destroyed in reverse order, so rig_ and its runtime go before network_. A
    // completion still in flight could then reach a runtime that no longer exists. The 60-second
    // limit keeps a stuck request from hanging the test run.
    while (network_->in_flight() != 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // An empty origin means the server's own address; a test passes another one to change the
  // scheme. The extra CA file lets the client verify the test server's certificate.
  std::shared_ptr<UpdateCheckFacility> facility(const TestServer& server, std::string origin = {}) {
    UpdateCheckSettings settings;
    settings.endpoint_template = (origin.empty() ? server.origin() : origin) + kTemplatePath;
    settings.transport.extra_ca_file = TestCerts::get().ca.string();
    auto made = make_http_update_check(network_, std::move(settings));
    EXPECT_TRUE(made) << made.error().reason();
    return *made;
  }

  Result<std::optional<FacilityUpdate>> check(const std::shared_ptr<UpdateCheckFacility>& f,
                                              std::string version = t::kHwRunning) {
    // get() blocks until the coroutine has ended, so the facility behind f outlives the check even
    // when the caller passes a temporary.
    return rig_.runtime.spawn_future(f->check(std::move(version))).get();
  }

  std::shared_ptr<http::Network> network_;
  t::UpdaterRig rig_;
};

TEST_F(UpdateCheckTest, asks_for_json_on_the_filled_template_without_cookies) {
  const std::string raw = t::signed_response(rig_.signer, t::ReleaseSpec{});
  // The handler refers to raw instead of copying it, so raw has to be declared before the server
  // and outlive it.
  TestServer server([&](const ReceivedRequest&) { return respond(200, raw, {"Set-Cookie: a=b; Secure"}); });
  auto f = facility(server);
  const auto first = check(f);
  ASSERT_TRUE(first) << first.error().reason();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->update.raw_json, raw);
  EXPECT_EQ((*first)->update.current_version, t::kHwRunning);
  EXPECT_EQ((*first)->record.download_url, t::release_url("1.3.0"));
  EXPECT_FALSE((*first)->record.proxy);
  // The second check gives the client a chance to send back the cookie set by the first answer;
  // the Cookie test on requests[1] depends on it.
  ASSERT_TRUE(check(f));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, QB_TEST_UPDATE_PLATFORM "0.2.0-beta.2");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(kCheckUserAgent));
  EXPECT_FALSE(requests[1].header("Cookie")) << "the check keeps no cookies";
}

TEST_F(UpdateCheckTest, answers_no_update_for_204_and_fails_for_anything_but_a_generic_update) {
  struct Case {
    const char* name;
    Reply reply;
    bool no_update;
  };
  // The padding alone fills the limit, and the 10 characters of JSON around it take the body past
  // kCheckResponseMaxBytes.
  const std::string huge = "{\"pad\":\"" + std::string(kCheckResponseMaxBytes, 'x') + "\"}";
  const Case cases[] = {
      {"204", respond(204, ""), true},
      {"redirect", respond(302, "{}", {"Location: https://127.0.0.1:1/elsewhere"}), false},
      {"server error", respond(500, "{}"), false},
      {"not JSON", respond(200, "<html>"), false},
      {"no download URL", respond(200, R"({"version":"1.3.0","signature":"x"})"), false},
      {"version not semantic", respond(200, R"({"version":"v1","url":"https://a.test/x","signature":"x"})"),
       false},
      {"publication time not RFC 3339",
       respond(200, R"({"version":"1.3.0","url":"https://a.test/x","signature":"x","pub_date":"yesterday"})"),
       false},
      {"too large", respond(200, huge), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row starts the request count at zero.
    TestServer server([&](const ReceivedRequest&) { return c.reply; });
    const auto answer = check(facility(server));
    if (c.no_update) {
      ASSERT_TRUE(answer) << answer.error().reason();
      // Two layers: the Result says that the check worked, and the empty optional inside it says
      // that there is no update.
      EXPECT_FALSE(answer->has_value());
    } else {
      EXPECT_FALSE(answer);
    }
    // One request in each row also means that a failed answer, such as the 500, is not asked for
    // again.
    EXPECT_EQ(server.request_count(), 1U) << "a redirect is never followed";
  }
}

TEST_F(UpdateCheckTest, refuses_a_plain_http_endpoint) {
  TestServer server([](const ReceivedRequest&) { return respond(200, "{}"); });
  // The port is the test server's own and only the scheme differs. A count of zero then shows that
  // the check failed without a request reaching the handler.
  const auto answer = check(facility(server, "http://127.0.0.1:" + std::to_string(server.port())));
  EXPECT_FALSE(answer);
  EXPECT_EQ(server.request_count(), 0U);
}

TEST_F(UpdateCheckTest, a_whole_check_through_the_endpoint_offers_the_signed_release) {
  const std::string raw = t::signed_response(rig_.signer, t::ReleaseSpec{});
  TestServer server([&](const ReceivedRequest&) { return respond(200, raw); });
  auto f = facility(server);
  // Replaces the rig's scripted facility. The lambda holds its own shared pointer, so the facility
  // lives as long as the context can ask for it.
  rig_.context.configure_check = [f]() -> Result<std::shared_ptr<UpdateCheckFacility>> { return f; };
  const auto record = rig_.check_now(CheckKind::kManual);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->status, UpdateStatus::kAvailable);
  EXPECT_EQ(record->update->version, "1.3.0");
  // The manual check that finds a release makes exactly one window move.
  EXPECT_EQ(rig_.windows.moves(), (std::vector<std::string>{"open-update"}));

  // The same endpoint answering 204 later is a failure, never "up to date".
  TestServer empty([](const ReceivedRequest&) { return respond(204, ""); });
  auto g = facility(empty);
  rig_.context.configure_check = [g]() -> Result<std::shared_ptr<UpdateCheckFacility>> { return g; };
  const auto after = rig_.check_now(CheckKind::kManual);
  // The facility reports 204 as a success without an update, as tested above; it is the updater
  // that turns this into a failure.
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), kCheckFailedMessage);
  // The failed check leaves the release found earlier in the state, so 1.3.0 is still there.
  EXPECT_EQ(rig_.fields().status.update->version, "1.3.0");
}

} // namespace
} // namespace qb::updates
