#include "lib/command_wiring.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <unistd.h>

#include "api/test_server.h"
#include "lib/page_url.h"
#include "platform/data_protection.h"
#include "support/runtime.h"
#include "test_protection.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::CommandId;
using qb::testing::ReceivedRequest;
using qb::testing::respond;
using qb::testing::TestCerts;
using qb::testing::TestServer;

class NoBrowser final : public platform::BrowserOpener {
public:
  Result<void> open(std::string_view /*url*/) override { return fail("no browser in this test"); }
};

// The workspace commands under test never move a window.
class NoWindows final : public WindowOps {
public:
  bool window_exists(commands::WindowLabel /*label*/) override { return false; }
  void focus_window(commands::WindowLabel /*label*/) override {}
  Result<void> open_main_window() override { return none(); }
  Result<void> open_about_window() override { return none(); }
  Result<void> open_update_window() override { return none(); }
  Result<void> open_update_window_over_main() override { return none(); }
  void return_to_workspace() override {}
  Result<void> close_window(commands::WindowLabel /*label*/) override { return none(); }
  Result<void> destroy_window(commands::WindowLabel /*label*/) override { return none(); }
  void open_in_browser_if_allowed(std::string_view /*url*/) override {}

private:
  static Result<void> none() { return fail("no windows in this test"); }
};

class NoHandOver final : public connectivity::HandOverWindows {
public:
  asio::awaitable<Result<void>> open_update_window() override { return none(); }
  asio::awaitable<Result<void>> open_main_window() override { return none(); }
  asio::awaitable<Result<void>> close_startup_window() override { return none(); }

private:
  static asio::awaitable<Result<void>> none() { co_return fail("no windows in this test"); }
};

// The program's start-up as the workspace commands see it: the account state slot stays empty
// until the test publishes a state, built against a local service, from a thread of its own.
class CommandWiring : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-command-wiring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto network = http::Network::create();
    ASSERT_TRUE(network);
    network_ = *network;
  }

  void TearDown() override {
    runtime_.stop();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (network_ && network_->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::unique_ptr<api::ApiState> build_state(const TestServer& server) {
    api::ApiStateConfig config;
    config.origin_setting = server.origin();
    config.app_data_dir = root_ / "app";
    config.protection = qb::testing::test_protection(root_ / "keys");
    config.transport.network = network_;
    config.transport.extra_ca_file = TestCerts::get().ca.string();
    auto state = api::build_api_state(config);
    EXPECT_TRUE(state) << state.error().text();
    return state ? std::move(*state) : nullptr;
  }

  CommandHandlers wire(std::chrono::steady_clock::duration wait) {
    return wire_commands(CommandServices{
        .browser = browser_,
        .windows = windows_,
        .updater = updater_,
        .updater_context = nullptr,
        .hand_over = hand_over_,
        .api_state = slot_,
        .api_state_wait = wait,
    });
  }

  // Starts a workspace command as the router does, as a task on the runtime.
  std::future<commands::CommandResult> send(const CommandHandlers& handlers, CommandId id,
                                            commands::Arguments arguments) {
    const auto& handler = std::get<AsyncCommand>(handlers.at(static_cast<std::size_t>(id)));
    return runtime_.spawn_future(
        handler(commands::Caller{"main", test::page_url("client.html")}, std::move(arguments)));
  }

  fs::path root_;
  std::shared_ptr<http::Network> network_;
  NoBrowser browser_;
  NoWindows windows_;
  NoHandOver hand_over_;
  updates::UpdaterState updater_;
  std::atomic<api::ApiState*> slot_{nullptr};
  Runtime runtime_;
};

commands::Arguments health_request() {
  return commands::DesktopRequest{commands::DesktopMethod::kGet, "/api/health", std::nullopt};
}

TEST_F(CommandWiring, a_request_sent_before_the_account_state_exists_runs_once_it_is_published) {
  TestServer server([](const ReceivedRequest&) { return respond(200, R"({"healthy":true})"); });
  const auto handlers = wire(30s);
  auto reply = send(handlers, CommandId::kDesktopRequest, health_request());
  // The command is waiting: nothing can have been sent without the state.
  ASSERT_EQ(reply.wait_for(300ms), std::future_status::timeout) << "the command answered without the state";
  EXPECT_EQ(server.request_count(), 0U);

  std::unique_ptr<api::ApiState> state;
  std::thread builder([&] {
    state = build_state(server);
    slot_.store(state.get(), std::memory_order_release);
  });
  builder.join();
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  const auto result = reply.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->text(), R"({"status":200,"body":{"healthy":true}})");
  ASSERT_EQ(server.request_count(), 1U);
  EXPECT_EQ(server.requests()[0].target, "/api/health");
  runtime_.stop();
}

TEST_F(CommandWiring, workspace_commands_give_up_when_the_account_state_never_comes) {
  const auto handlers = wire(200ms);
  for (const auto& [id, arguments] : {std::pair{CommandId::kDesktopRequest, health_request()},
                                      std::pair{CommandId::kExportAccountData, commands::Arguments{}}}) {
    auto reply = send(handlers, id, arguments);
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    const auto result = reply.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), kCommandFailed);
  }
}

} // namespace
} // namespace qb
