#include "exports/account_export.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include "api/account_flows.h"
#include "api/relay.h"
#include "api/session_vault.h"
#include "api/test_server.h"
#include "platform/files.h"
#include "support/runtime.h"
#include "test_protection.h"

namespace qb::exports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qb::testing::ReceivedRequest;
using qb::testing::Reply;
using qb::testing::respond;
using qb::testing::TestCerts;
using qb::testing::TestServer;

constexpr auto kGiveUp = 60s;
const std::string kCookie = std::string(api::kSessionCookieName);
// 2023-11-14 22:13:20.123456789 UTC.
const std::chrono::system_clock::time_point kNow{
    std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(1'700'000'000'123'456'789))};
const std::string kName = "Quenbrastile-account-1700000000123.json";

template <typename T> T wait_ready(std::future<T> future) {
  if (future.wait_for(kGiveUp) != std::future_status::ready) {
    ADD_FAILURE() << "an export did not finish in time";
    std::abort();
  }
  return future.get();
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PrettyJson, writes_two_space_indentation_in_the_original_order) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"null", "null"},
      {" 42 ", "42"},
      {"\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":{},"b":[]})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {R"({"z":1,"a":[true,null,{"k":"v"}]})",
       "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    {\n      \"k\": \"v\"\n    }\n  ]\n}"},
      {R"([[1,[2]],-3])", "[\n  [\n    1,\n    [\n      2\n    ]\n  ],\n  -3\n]"},
      // Members are neither sorted nor merged.
      {R"({"b":1,"a":2,"b":3})", "{\n  \"b\": 1,\n  \"a\": 2,\n  \"b\": 3\n}"},
      {R"({"s":"quote \" slash \\ line \n tab \t bell \u0007 solidus \/"})",
       "{\n  \"s\": \"quote \\\" slash \\\\ line \\n tab \\t bell \\u0007 solidus /\"\n}"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(pretty_json(input), expected) << input;
  }
  for (const char* broken : {"", "{", "{} x", "[1,]", "'a'", "{\"a\" 1}", "\"\xC3\""}) {
    EXPECT_EQ(pretty_json(broken), std::nullopt) << broken;
  }
}

// The readable form is the JSON library's own indented form wherever that one keeps the order
// (no duplicate keys), numbers of every kind included.
TEST(PrettyJson, matches_the_json_library_for_a_realistic_export) {
  const std::string body =
      R"({"account":{"id":"u_1","email":"a@b.test","createdAt":"2024-01-02T03:04:05Z","verified":true},)"
      R"("profiles":[{"riotId":"Vexa Lumen#EUW","placements":[1,4,8,2],"average":3.75,"ratio":1e-7,"big":18446744073709551615,)"
      R"("neg":-9223372036854775808,"notes":"line\nnext \u00e9\ud83d\ude00"}],"empty":{"list":[],"map":{}},"nothing":null})";
  EXPECT_EQ(pretty_json(body), nlohmann::ordered_json::parse(body).dump(2));
}

TEST(ExportFileName, counts_milliseconds_since_the_epoch) {
  using std::chrono::system_clock;
  const auto at = [](std::chrono::nanoseconds since) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since));
  };
  EXPECT_EQ(export_file_name(at(0ns)), "Quenbrastile-account-0.json");
  EXPECT_EQ(export_file_name(at(999'999ns)), "Quenbrastile-account-0.json");
  EXPECT_EQ(export_file_name(at(1'000'000ns)), "Quenbrastile-account-1.json");
  EXPECT_EQ(export_file_name(kNow), kName);
  EXPECT_EQ(export_file_name(at(-1ns)), std::nullopt);
  EXPECT_EQ(export_file_name(at(-86'400s)), std::nullopt);
}

// A signed-in ApiState against the local service, a Downloads folder and a fixed clock.
class AccountExportTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-export-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    downloads_ = root_ / "Downloads";
    fs::create_directories(downloads_);
    protection_ = qb::testing::test_protection(root_ / "keys");
    auto network = http::Network::create();
    ASSERT_TRUE(network);
    network_ = *network;
    environment_.downloads_dir = [this]() -> Result<fs::path> { return downloads_; };
    environment_.now = [] { return kNow; };
  }

  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + kGiveUp;
    while (network_ && network_->in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::unique_ptr<api::ApiState> start(const TestServer& server, const std::optional<std::string>& token) {
    const fs::path app_data = root_ / "app";
    if (token) {
      EXPECT_TRUE(api::SessionVault(api::session_path(app_data), *protection_).save(*token));
    }
    api::ApiStateConfig c;
    c.origin_setting = server.origin();
    c.app_data_dir = app_data;
    c.protection = protection_;
    c.transport.network = network_;
    c.transport.extra_ca_file = TestCerts::get().ca.string();
    auto state = api::build_api_state(c);
    EXPECT_TRUE(state) << state.error().text();
    return state ? std::move(*state) : nullptr;
  }

  api::Outcome<std::string> run_export(api::ApiState& state) {
    return wait_ready(runtime_.spawn_future(export_account_data(state, environment_)));
  }

  [[nodiscard]] std::vector<fs::path> downloaded() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(downloads_)) {
      files.push_back(entry.path());
    }
    return files;
  }

  Runtime runtime_;
  fs::path root_;
  fs::path downloads_;
  ExportEnvironment environment_;
  std::shared_ptr<const platform::DataProtection> protection_;
  std::shared_ptr<http::Network> network_;
};

TEST_F(AccountExportTest, saves_the_signed_in_accounts_data_as_a_new_readable_file) {
  TestServer server(
      [](const ReceivedRequest&) { return respond(200, R"({"email":"a@b.test","posts":[]})"); });
  auto state = start(server, "tok");
  auto saved = run_export(*state);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, kName);
  EXPECT_EQ(read_text(downloads_ / kName), "{\n  \"email\": \"a@b.test\",\n  \"posts\": []\n}");
  EXPECT_EQ(downloaded().size(), 1U);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/account/export");
  EXPECT_EQ(seen[0].header("Cookie"), kCookie + "=tok");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(AccountExportTest, answers_that_are_not_a_usable_export_leave_no_file) {
  struct Case {
    const char* name;
    Reply reply;
    std::string sentence;
    std::string content; // when a file is expected
  };
  const std::vector<Case> cases{
      {"signed out", respond(401, R"({"error":{"code":"UNAUTHORIZED","message":"Sign in first."}})"),
       std::string(kExportRefused), ""},
      {"service failure", respond(500, R"({"error":{}})"), std::string(kExportRefused), ""},
      {"not JSON", respond(200, "<html>oops</html>", {}, "text/html"), std::string(kExportRefused), ""},
      {"redirect", respond(302, "", {"Location: /elsewhere"}), std::string(kExportRefused), ""},
      {"empty body", respond(200, "", {}, "application/json"), "", "null"},
      // Valid JSON with an integer beyond 64 bits (what JSON.stringify writes for 2^64) is an
      // export like any other; the number keeps its value.
      {"an integer beyond 64 bits", respond(200, R"({"id":18446744073709552000})"), "",
       "{\n  \"id\": 1.8446744073709552e+19\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads_);
    fs::create_directories(downloads_);
    TestServer server([&](const ReceivedRequest&) { return c.reply; });
    auto state = start(server, "tok");
    auto saved = run_export(*state);
    if (c.sentence.empty()) {
      ASSERT_TRUE(saved) << saved.error().text();
      EXPECT_EQ(read_text(downloads_ / *saved), c.content);
    } else {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), c.sentence);
      EXPECT_TRUE(downloaded().empty());
    }
  }
}

TEST_F(AccountExportTest, a_session_change_during_the_download_discards_the_export) {
  std::atomic<bool> export_requested{false};
  TestServer server([&](const ReceivedRequest& r) {
    if (r.target == "/api/account/export") {
      export_requested = true;
      Reply reply = respond(200, R"({"email":"first@b.test"})");
      reply.delay = 500ms;
      return reply;
    }
    return respond(200, R"({"success":true})");
  });
  auto state = start(server, "tok");
  auto exporting = runtime_.spawn_future(export_account_data(*state, environment_));
  while (!export_requested) {
    std::this_thread::sleep_for(1ms);
  }
  auto sign_out = api::validate_desktop_request(
      state->origin(),
      api::DesktopRequest{api::DesktopMethod::kPost, "/api/desktop/v2/auth/sign-out", std::nullopt});
  ASSERT_TRUE(sign_out);
  ASSERT_TRUE(wait_ready(runtime_.spawn_future(
      api::execute_desktop_request(*state, std::move(*sign_out), api::account_flows()))));
  auto saved = wait_ready(std::move(exporting));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), kAccountChanged);
  EXPECT_TRUE(downloaded().empty());
}

TEST_F(AccountExportTest, saving_fails_with_the_sentence_of_the_step_and_leaves_no_partial_file) {
  const std::string body = R"({"a":[1,2,3]})";
  {
    ExportEnvironment env = environment_;
    env.downloads_dir = []() -> Result<fs::path> { return fail("no home"); };
    auto saved = save_account_export(body, env);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), kDownloadsUnavailable);
  }
  {
    ExportEnvironment env = environment_;
    env.now = [] { return std::chrono::system_clock::time_point(-std::chrono::hours(24 * 365)); };
    auto saved = save_account_export(body, env);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), kClockBeforeEpoch);
  }
  {
    // The body is judged before anything touches the disk.
    auto saved = save_account_export("{\"a\":", environment_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), kExportUnreadable);
  }
  EXPECT_TRUE(downloaded().empty());
  {
    // Two exports within one millisecond: the second may not touch the first's file.
    ASSERT_TRUE(save_account_export(body, environment_));
    const std::string first = read_text(downloads_ / kName);
    auto saved = save_account_export(R"({"other":true})", environment_);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), kExportNotCreated);
    EXPECT_EQ(read_text(downloads_ / kName), first);
    fs::remove(downloads_ / kName);
  }
  {
    ExportEnvironment env = environment_;
    env.downloads_dir = [this]() -> Result<fs::path> { return downloads_ / "missing"; };
    auto saved = save_account_export(body, env);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), kExportNotCreated);
  }
  // Windows has no per-process file size limit to make a write fail part-way.
#if !defined(_WIN32)
  {
    // A full disk, made real with a file size limit in a child process (root obeys it too):
    // the write fails part-way and the partial file is removed.
    const std::string large = "\"" + std::string(100'000, 'a') + "\"";
    const pid_t child = ::fork();
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit small{4096, 4096};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        ::_exit(100);
      }
      auto saved = save_account_export(large, environment_);
      ::_exit(!saved && saved.error().text() == kExportIncomplete ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
#endif
  EXPECT_TRUE(downloaded().empty());
}

// A killed export leaves its temporary file in Downloads; the next export removes such files
// once they are old, and nothing else: not a young one (an export may still be writing it), not
// the user's files, not names that only resemble ours.
TEST_F(AccountExportTest, the_next_export_removes_old_leftovers_of_killed_exports_and_nothing_else) {
  const auto make = [this](const std::string& name, fs::file_time_type::duration age) {
    const fs::path path = downloads_ / name;
    std::ofstream(path, std::ios::binary) << "{\"partial\":";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  };
  const fs::path old_leftover =
      make(platform::new_file_temporary(downloads_ / "Quenbrastile-account-1600000000000.json", 4242)
               .filename()
               .string(),
           2h);
  const fs::path old_of_this_process =
      make(platform::new_file_temporary(downloads_ / "Quenbrastile-account-1.json", platform::process_id())
               .filename()
               .string(),
           1h);
  const std::vector<fs::path> kept{
      make(".Quenbrastile-account-1650000000000.json.77.tmp", 1min),   // still being written
      make("Quenbrastile-account-1600000000000.json", 2h),             // the user's export
      make(".Quenbrastile-account-1600000000000.json.77.tmp.bak", 2h), // another suffix
      make(".Quenbrastile-account-16x.json.77.tmp", 2h),               // not an export's name
      make(".Quenbrastile-account-1600000000000.json..tmp", 2h),       // no process id
      make(".report.json.77.tmp", 2h),                                 // someone else's temporary
      make("Quenbrastile-account-1600000000000.json.77.tmp", 2h),      // no leading dot
  };
  // A folder under such a name is not ours to remove, however old it is.
  fs::create_directory(downloads_ / ".Quenbrastile-account-1.json.5.tmp");

  auto saved = save_account_export(R"({"a":1})", environment_);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE(fs::exists(old_leftover));
  EXPECT_FALSE(fs::exists(old_of_this_process));
  for (const auto& path : kept) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_TRUE(fs::is_directory(downloads_ / ".Quenbrastile-account-1.json.5.tmp"));
  EXPECT_TRUE(fs::exists(downloads_ / kName));
  // The next export finds nothing left to remove.
  EXPECT_EQ(remove_export_leftovers(downloads_, fs::file_time_type::clock::now()), 0U);
}

} // namespace
} // namespace qb::exports
