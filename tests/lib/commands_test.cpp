#include "lib/commands.h"

#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qb::commands {
namespace {

using nlohmann::json;

// The access table as the pages' permission model publishes it, written out by hand so a
// change to the declaration shows up as a failing row here.
TEST(AccessTable, grants_each_command_to_exactly_its_windows) {
  struct Row {
    std::string_view command;
    std::set<std::string_view> windows;
  };
  const Row rows[] = {
      {"get_app_info", {"about", "update"}},
      {"get_update_status", {"about", "update"}},
      {"check_for_updates", {"about", "update"}},
      {"install_pending_update", {"update"}},
      {"dismiss_update", {"update"}},
      {"open_website", {"startup"}},
      {"retry_connection", {"startup"}},
      {"desktop_action", {"main"}},
      {"desktop_request", {"main"}},
      {"export_account_data", {"main"}},
  };
  ASSERT_EQ(command_table().size(), std::size(rows));
  for (const auto& row : rows) {
    const auto* decl = find_command(row.command);
    ASSERT_NE(decl, nullptr) << row.command;
    for (auto label : kAllWindows) {
      EXPECT_EQ(is_granted(label, decl->id), row.windows.contains(label_text(label)))
          << row.command << " from " << label_text(label);
    }
  }
}

TEST(AccessTable, runs_exactly_the_five_quick_commands_on_the_gtk_thread) {
  std::set<std::string_view> sync;
  for (const auto& decl : command_table()) {
    if (decl.execution == Execution::kSync) {
      sync.insert(decl.name);
    }
  }
  EXPECT_EQ(sync, (std::set<std::string_view>{"get_app_info", "get_update_status", "dismiss_update",
                                              "open_website", "desktop_action"}));
}

TEST(AccessTable, lets_only_about_and_update_receive_events) {
  EXPECT_FALSE(may_receive_events(WindowLabel::kStartup));
  EXPECT_FALSE(may_receive_events(WindowLabel::kMain));
  EXPECT_TRUE(may_receive_events(WindowLabel::kAbout));
  EXPECT_TRUE(may_receive_events(WindowLabel::kUpdate));
}

TEST(AccessTable, names_permissions_in_kebab_case) {
  EXPECT_EQ(permission_name("allow", "get_app_info"), "allow-get-app-info");
  EXPECT_EQ(permission_name("deny", "export_account_data"), "deny-export-account-data");
}

TEST(WindowLabels, accept_only_the_exact_bytes) {
  EXPECT_EQ(parse_label("main"), WindowLabel::kMain);
  for (std::string_view text : std::initializer_list<std::string_view>{
           "Main", "main ", " main", "mai", "mainx", "", std::string_view("main\0", 5)}) {
    EXPECT_FALSE(parse_label(text).has_value()) << '"' << text << '"';
  }
}

struct RefusalCase {
  std::string_view name;
  std::string_view window;
  json args;
  std::string_view expected;
};

// Readable case names in test listings (ctest shows them) instead of the struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << (c.name.empty() ? std::string_view("(empty)") : c.name) << " from " << c.window;
}

class ShellRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ShellRefusal, refuses_before_the_command_runs) {
  const auto& c = GetParam();
  const auto result = prepare_command(c.name, c.args.dump(), c.window);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), c.expected);
}

const json kGoodRequest = {{"method", "GET"}, {"path", "/api/desktop/v2/me"}};

INSTANTIATE_TEST_SUITE_P(
    Table, ShellRefusal,
    ::testing::Values(
        RefusalCase{"get_app_infos", "about", json::object(), kUnknownCommand},
        RefusalCase{"GET_APP_INFO", "about", json::object(), kUnknownCommand},
        RefusalCase{"", "about", json::object(), kUnknownCommand},
        RefusalCase{"get_app_info", "About", json::object(), kUnknownWindow},
        RefusalCase{"get_app_info", "main", json::object(), kNotGranted},
        RefusalCase{"get_app_info", "startup", json::object(), kNotGranted},
        RefusalCase{"retry_connection", "main", json::object(), kNotGranted},
        RefusalCase{"dismiss_update", "about", json::object(), kNotGranted},
        RefusalCase{"desktop_request", "update", json{{"request", kGoodRequest}}, kNotGranted},
        // Argument decoding: the empty object is the only argument of a command without any.
        RefusalCase{"get_app_info", "about", json{{"x", 1}}, kInvalidArguments},
        RefusalCase{"get_app_info", "about", json::array(), kInvalidArguments},
        RefusalCase{"get_app_info", "about", json(nullptr), kInvalidArguments},
        RefusalCase{"desktop_action", "main", json::object(), kInvalidArguments},
        RefusalCase{"desktop_action", "main", json{{"action", "About"}}, kInvalidArguments},
        RefusalCase{"desktop_action", "main", json{{"action", "ABOUT"}}, kInvalidArguments},
        RefusalCase{"desktop_action", "main", json{{"action", "settings"}}, kInvalidArguments},
        RefusalCase{"desktop_action", "main", json{{"action", 1}}, kInvalidArguments},
        RefusalCase{"desktop_action", "main", json{{"action", nullptr}}, kInvalidArguments},
        RefusalCase{"desktop_action", "main", json{{"action", "about"}, {"extra", true}}, kInvalidArguments},
        RefusalCase{"desktop_request", "main", json::object(), kInvalidArguments},
        RefusalCase{"desktop_request", "main", json{{"request", "GET /api"}}, kInvalidArguments},
        RefusalCase{"desktop_request", "main", json{{"request", {{"method", "GET"}}}}, kInvalidArguments},
        RefusalCase{"desktop_request", "main", json{{"request", {{"path", "/api/x"}}}}, kInvalidArguments},
        RefusalCase{"desktop_request", "main", json{{"request", {{"method", "get"}, {"path", "/api/x"}}}},
                    kInvalidArguments},
        RefusalCase{"desktop_request", "main", json{{"request", {{"method", "PUT"}, {"path", "/api/x"}}}},
                    kInvalidArguments},
        RefusalCase{"desktop_request", "main", json{{"request", {{"method", "GET"}, {"path", 5}}}},
                    kInvalidArguments},
        RefusalCase{"desktop_request", "main",
                    json{{"request", {{"method", "GET"}, {"path", "/api/x"}, {"headers", json::object()}}}},
                    kInvalidArguments},
        RefusalCase{"desktop_request", "main", json{{"request", kGoodRequest}, {"extra", 1}},
                    kInvalidArguments}));

TEST(ArgumentDecoding, reads_each_action) {
  for (std::string_view text : {"about", "updates", "website", "privacy", "terms", "help"}) {
    const auto result = prepare_command("desktop_action", json{{"action", text}}.dump(), "main");
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(desktop_action_text(std::get<DesktopAction>(result->arguments)), text);
  }
}

TEST(ArgumentDecoding, reads_a_request_and_treats_a_null_body_as_none) {
  struct Case {
    std::string arguments;
    std::string_view method;
    std::string_view path;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {R"({"request":{"method":"GET","path":"/api/a?b=1"}})", "GET", "/api/a?b=1", std::nullopt},
      {R"({"request":{"method":"GET","path":"/api/a","body":null}})", "GET", "/api/a", std::nullopt},
      {R"({"request":{"method":"POST","path":"/api/a","body":{}}})", "POST", "/api/a", "{}"},
      {R"({"request":{"method":"DELETE","path":"/api/a","body":[1,2]}})", "DELETE", "/api/a", "[1,2]"},
      // The body keeps the bytes the page wrote: spelling of numbers, escapes, key order,
      // spacing inside, wherever the body stands among the request's keys.
      {R"({"request":{"body":{"z":1.50,"a":"\u00e9\/", "n":[ 1e2 ]},"method":"POST","path":"/api/a"}})",
       "POST", "/api/a", R"({"z":1.50,"a":"\u00e9\/", "n":[ 1e2 ]})"},
      {R"({ "request" : { "method" : "POST" , "path" : "/api/a" , "body" : "text" } })", "POST", "/api/a",
       R"("text")"},
      {R"({"request":{"method":"POST","path":"/api/a","body":-0.0}})", "POST", "/api/a", "-0.0"},
      {R"({"request":{"method":"POST","path":"/api/\u0061","body":true }})", "POST", "/api/a", "true"},
      // What JSON.stringify writes for numbers beyond 64 bits or a double, and for strings
      // with lone surrogates, is valid JSON and travels as written.
      {R"({"request":{"method":"POST","path":"/api/a","body":{"n":18446744073709552000,"x":[1e400]}}})",
       "POST", "/api/a", R"({"n":18446744073709552000,"x":[1e400]})"},
      {R"({"request":{"body":"\ud800 \udc00","method":"POST","path":"/api/a"}})", "POST", "/api/a",
       R"("\ud800 \udc00")"},
      {R"({"request":{"method":"POST","path":"/api/a","body":-18446744073709552000}})", "POST", "/api/a",
       "-18446744073709552000"},
  };
  for (const auto& c : cases) {
    const auto result = prepare_command("desktop_request", c.arguments, "main");
    ASSERT_TRUE(result.has_value()) << c.arguments;
    const auto& request = std::get<DesktopRequest>(result->arguments);
    EXPECT_EQ(desktop_method_text(request.method), c.method);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.body ? std::optional(request.body->text) : std::nullopt, c.body) << c.arguments;
  }
}

TEST(ArgumentDecoding, refuses_text_that_is_not_one_strict_argument_object) {
  for (std::string_view text : {
           R"({"request":{"method":"GET","path":"/api/a","method":"GET"}})", // repeated key
           R"({"request":{"method":"GET","path":"/api/a"},"request":{"method":"GET","path":"/api/a"}})",
           R"({"request":{"method":"POST","path":"/api/a","body":[1,]}})",   // invalid body
           R"({"request":{"method":"POST","path":"/api/a","body":{"a":1}})", // unbalanced
           R"({"request":{"method":"POST","path":"/api/a"}} {})",            // trailing value
           R"({"request":{"method":"POST","path":"/api/a","body":[01]}})",   // not a JSON number
           R"({"request":{"method":"POST","path":"/api/a","body":[1e400,]}})",
           R"({"request":{"method":"POST","path":"/api/a","body":"\u12"}})",
           R"({"request":{"method":"POST","path":"/api/a","method":"GET","body":1e400}})",
           R"({"request":{"method":1e400,"path":"/api/a"}})",
           "",
       }) {
    const auto result = prepare_command("desktop_request", text, "main");
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().text(), kInvalidArguments);
  }
}

TEST(BridgeMessages, read_the_command_and_its_arguments_or_refuse_the_message) {
  struct Case {
    std::string text;
    std::optional<std::string> command;
    json arguments;
  };
  const std::string deep = std::string(kMaxMessageDepth, '[') + std::string(kMaxMessageDepth, ']');
  const std::string too_deep = "[" + deep + "]";
  const Case cases[] = {
      {R"({"cmd":"get_app_info","args":{}})", "get_app_info", json::object()},
      {R"({"cmd":"get_app_info"})", "get_app_info", json::object()},
      {R"({"cmd":"desktop_action","args":null})", "desktop_action", nullptr},
      // Brackets inside strings are text, not nesting.
      {R"({"cmd":"x","args":{"a":")" + too_deep + R"("}})", "x", json{{"a", too_deep}}},
      {R"({"cmd":"x","args":)" + deep.substr(1, deep.size() - 2) + "}", "x",
       json::parse(deep.substr(1, deep.size() - 2))},
      {R"({"cmd":"x","args":)" + too_deep + "}", std::nullopt, nullptr},
      {R"({"cmd":1,"args":{}})", std::nullopt, nullptr},
      {R"(["get_app_info"])", std::nullopt, nullptr},
      {R"({"args":{}})", std::nullopt, nullptr},
      {R"({"cmd":"get_app_info")", std::nullopt, nullptr},
      {R"({"cmd":"get_app_info","id":1})", std::nullopt, nullptr},
      {R"({"cmd":"get_app_info","cmd":"dismiss_update"})", std::nullopt, nullptr},
      {R"({"cmd":"x","args":{"a":[1 2]}})", std::nullopt, nullptr},
      {R"({"cmd":"x","args":{"n":18446744073709552000}})", "x", json{{"n", 18446744073709552000.0}}},
      {R"({"cmd":"x","args":{"s":"\ud800"},"cmd":"y"})", std::nullopt, nullptr},
      {R"({"cmd":"x","args":{"n":1e400,}})", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    const auto message = decode_bridge_message(c.text);
    ASSERT_EQ(message.has_value(), c.command.has_value()) << c.text.substr(0, 80);
    if (message) {
      EXPECT_EQ(message->command, *c.command);
      EXPECT_EQ(json::parse(message->arguments), c.arguments);
    }
  }
}

// The page side checks its own declarations against this file, so it must match the table.
TEST(CommandSurfaceExport, matches_the_checked_in_file) {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/src/lib/command_surface.json");
  ASSERT_TRUE(in.good());
  const auto on_disk = json::parse(in);
  EXPECT_EQ(on_disk, export_command_surface()) << export_command_surface().dump(2);
}

} // namespace
} // namespace qb::commands
