#include "lib/command_router.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/bridge_protocol.h"
#include "lib/page_url.h"

namespace qb {
namespace {

using commands::CommandId;
using commands::CommandResult;
using commands::WindowLabel;

constexpr auto kHangGuard = std::chrono::seconds(30);

// The UI thread of these tests is the test's own thread: posted tasks wait in a queue until
// the test runs them, the way the GTK loop would.
class FakeUi {
public:
  UiPoster poster() {
    return [this](std::unique_ptr<UiTask> task) {
      const std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      posted_.notify_all();
    };
  }

  // Runs posted tasks until `done` holds; false when the hang guard ran out first.
  template <typename Predicate> bool run_until(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
      std::unique_ptr<UiTask> task;
      {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
          return false;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task->run();
    }
    return true;
  }

  // Runs what is queued now (and what those tasks post).
  void drain() {
    for (;;) {
      std::unique_ptr<UiTask> task;
      {
        const std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          return;
        }
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task->run();
    }
  }

private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::unique_ptr<UiTask>> queue_;
};

// What happened to the replies, by the id each test gives its message. Replies may be
// released on other threads when a task is dropped, so everything is under a lock.
class Ledger {
public:
  void delivered(int id, std::string_view text) {
    const std::lock_guard lock(mutex_);
    texts_[id].emplace_back(text);
    off_ui_thread_ += std::this_thread::get_id() == ui_thread_ ? 0 : 1;
  }
  void released(int id) {
    const std::lock_guard lock(mutex_);
    ++releases_[id];
  }
  std::vector<std::string> texts(int id) {
    const std::lock_guard lock(mutex_);
    return texts_[id];
  }
  int releases(int id) {
    const std::lock_guard lock(mutex_);
    return releases_[id];
  }
  std::size_t delivered_count() {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [id, texts] : texts_) {
      n += texts.size();
    }
    return n;
  }
  int off_ui_thread() {
    const std::lock_guard lock(mutex_);
    return off_ui_thread_;
  }

private:
  std::mutex mutex_;
  std::thread::id ui_thread_ = std::this_thread::get_id();
  std::map<int, std::vector<std::string>> texts_;
  std::map<int, int> releases_;
  int off_ui_thread_ = 0;
};

class FakeReply final : public ReplyHandle {
public:
  FakeReply(Ledger& ledger, int id) : ledger_(ledger), id_(id) {}
  ~FakeReply() override { ledger_.released(id_); }
  FakeReply(const FakeReply&) = delete;
  FakeReply& operator=(const FakeReply&) = delete;
  [[nodiscard]] int id() const { return id_; }

private:
  Ledger& ledger_;
  int id_;
};

class FakeBackend final : public ShellBackend {
public:
  explicit FakeBackend(Ledger& ledger) : ledger_(ledger) {}
  std::set<WindowId> open{1, 2, 3, 4};
  std::vector<std::pair<WindowLabel, std::string>> events;

protected:
  void deliver_reply_impl(ReplyHandle& reply, std::string text) override {
    ledger_.delivered(static_cast<FakeReply&>(reply).id(), text);
  }
  void post_event_impl(WindowLabel label, std::string_view event, std::string_view payload) override {
    events.emplace_back(label, std::string(event) + " " + std::string(payload));
  }
  [[nodiscard]] bool window_is_open_impl(WindowId window) const override { return open.contains(window); }

private:
  Ledger& ledger_;
};

const MessageSource kStartup{1, WindowLabel::kStartup, test::page_url("index.html")};
const MessageSource kWorkspace{2, WindowLabel::kMain, test::page_url("client.html")};
const MessageSource kAbout{3, WindowLabel::kAbout, test::page_url("about.html")};

std::string ok(std::string_view value) {
  return R"({"ok":true,"value":)" + std::string(value) + "}";
}
std::string refused(std::string_view sentence) {
  return nlohmann::ordered_json{{"ok", false}, {"error", sentence}}.dump();
}
std::string message(std::string_view command, std::string_view args = "{}") {
  return R"({"cmd":")" + std::string(command) + R"(","args":)" + std::string(args) + "}";
}

// A handler for every command, each answering null the way its declaration says it runs.
CommandHandlers null_handlers() {
  CommandHandlers handlers;
  for (const auto& decl : commands::command_table()) {
    auto& row = handlers.at(static_cast<std::size_t>(decl.id));
    if (decl.execution == commands::Execution::kAsync) {
      row = AsyncCommand([](commands::Caller, commands::Arguments) -> asio::awaitable<CommandResult> {
        co_return JsonText();
      });
    } else {
      row = SyncCommand([](const commands::Caller&, const commands::Arguments&) { return JsonText(); });
    }
  }
  return handlers;
}

class Router : public ::testing::Test {
protected:
  void send(const MessageSource& source, std::string_view text, int id) {
    router.handle_message(source, text, std::make_unique<FakeReply>(ledger, id));
  }
  // The one answer of call `id`, after running the UI thread until it came.
  std::vector<std::string> answer_of(int id) {
    EXPECT_TRUE(ui.run_until([&] { return ledger.releases(id) > 0; }));
    ui.drain();
    return ledger.texts(id);
  }

  FakeUi ui;
  Ledger ledger;
  FakeBackend backend{ledger};
  Runtime runtime{2};
  CommandRouter router{backend, runtime, ui.poster()};
};

TEST_F(Router, refuses_before_running_anything_with_the_sentence_of_each_refusal) {
  std::atomic<int> ran{0};
  auto handlers = null_handlers();
  for (auto& row : handlers) {
    if (auto* sync = std::get_if<SyncCommand>(&row)) {
      *sync = [&ran](const commands::Caller&, const commands::Arguments&) -> CommandResult {
        ++ran;
        return JsonText();
      };
    } else {
      row = AsyncCommand([&ran](commands::Caller, commands::Arguments) -> asio::awaitable<CommandResult> {
        ++ran;
        co_return JsonText();
      });
    }
  }
  router.install(std::move(handlers));

  const MessageSource unlabelled{4, std::nullopt, test::page_url("about.html")};
  const MessageSource workspace_elsewhere{2, WindowLabel::kMain, test::page_url("client.html#nowhere")};
  struct Case {
    const char* name;
    MessageSource source;
    std::string text;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"not JSON", kAbout, "get_app_info", commands::kInvalidArguments},
      {"no command", kAbout, R"({"args":{}})", commands::kInvalidArguments},
      {"empty text", kAbout, "", commands::kInvalidArguments},
      {"unknown command", kAbout, message("launch_everything"), commands::kUnknownCommand},
      {"unknown window", unlabelled, message("get_app_info"), commands::kUnknownWindow},
      {"not granted", kAbout, message("open_website"), commands::kNotGranted},
      {"unexpected argument", kAbout, message("get_app_info", R"({"x":1})"), commands::kInvalidArguments},
      {"unknown action", kWorkspace, message("desktop_action", R"({"action":"reboot"})"),
       commands::kInvalidArguments},
      {"caller check", workspace_elsewhere, message("desktop_action", R"({"action":"help"})"),
       commands::kWorkspaceOnly},
      {"caller check of the export", workspace_elsewhere, message("export_account_data"),
       commands::kExportWorkspaceOnly},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.source, c.text, ++id);
    // Refusals answer at once, before the handler could run.
    EXPECT_EQ(ledger.texts(id), std::vector<std::string>{refused(c.sentence)});
    EXPECT_EQ(ledger.releases(id), 1);
  }
  ui.drain();
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(Router, answers_a_synchronous_command_at_once_with_its_value_text_as_it_is) {
  auto handlers = null_handlers();
  handlers.at(static_cast<std::size_t>(CommandId::kGetAppInfo)) =
      SyncCommand([](const commands::Caller& caller, const commands::Arguments&) -> CommandResult {
        EXPECT_EQ(caller.label, "about");
        EXPECT_EQ(caller.url, test::page_url("about.html"));
        // Spacing and key order show the text is not parsed and written again.
        return JsonText::already_valid(R"({"z": 1,  "a":[true]})");
      });
  handlers.at(static_cast<std::size_t>(CommandId::kGetUpdateStatus)) =
      SyncCommand([](const commands::Caller&, const commands::Arguments&) -> CommandResult {
        return refuse(R"(A "quoted" sentence.)");
      });
  router.install(std::move(handlers));

  send(kAbout, message("get_app_info"), 1);
  EXPECT_EQ(ledger.texts(1), std::vector<std::string>{ok(R"({"z": 1,  "a":[true]})")});
  send(kAbout, R"({"cmd":"get_update_status"})", 2);
  EXPECT_EQ(ledger.texts(2), std::vector<std::string>{refused(R"(A "quoted" sentence.)")});
  EXPECT_EQ(ledger.releases(1) + ledger.releases(2), 2);
}

TEST_F(Router, answers_an_asynchronous_command_once_on_the_ui_thread) {
  auto handlers = null_handlers();
  handlers.at(static_cast<std::size_t>(CommandId::kCheckForUpdates)) =
      AsyncCommand([](commands::Caller, commands::Arguments) -> asio::awaitable<CommandResult> {
        co_await sleep_for(std::chrono::milliseconds(5));
        co_return JsonText::of(nlohmann::json{{"status", "idle"}});
      });
  router.install(std::move(handlers));

  send(kAbout, message("check_for_updates"), 1);
  EXPECT_EQ(answer_of(1), std::vector<std::string>{ok(R"({"status":"idle"})")});
  EXPECT_EQ(ledger.releases(1), 1);
  EXPECT_EQ(ledger.off_ui_thread(), 0);
}

TEST_F(Router, answers_the_generic_failure_when_a_command_throws) {
  auto handlers = null_handlers();
  handlers.at(static_cast<std::size_t>(CommandId::kGetAppInfo)) =
      SyncCommand([](const commands::Caller&, const commands::Arguments&) -> CommandResult {
        throw std::runtime_error("internal");
      });
  handlers.at(static_cast<std::size_t>(CommandId::kCheckForUpdates)) =
      AsyncCommand([](commands::Caller, commands::Arguments) -> asio::awaitable<CommandResult> {
        co_await sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("internal");
      });
  // Throwing while making the task, before any of it runs.
  handlers.at(static_cast<std::size_t>(CommandId::kRetryConnection)) =
      AsyncCommand([](commands::Caller, commands::Arguments) -> asio::awaitable<CommandResult> {
        throw std::runtime_error("internal");
      });
  router.install(std::move(handlers));

  send(kAbout, message("get_app_info"), 1);
  send(kAbout, message("check_for_updates"), 2);
  send(kStartup, message("retry_connection"), 3);
  for (int id : {1, 2, 3}) {
    EXPECT_EQ(answer_of(id), std::vector<std::string>{refused(kCommandFailed)}) << id;
    EXPECT_EQ(ledger.releases(id), 1) << id;
  }
}

TEST_F(Router, answers_a_task_the_stopping_runtime_drops_with_the_generic_failure) {
  auto own_runtime = std::make_unique<Runtime>(2);
  CommandRouter own_router(backend, *own_runtime, ui.poster());
  std::atomic<bool> started{false};
  auto handlers = null_handlers();
  handlers.at(static_cast<std::size_t>(CommandId::kCheckForUpdates)) =
      AsyncCommand([&started](commands::Caller, commands::Arguments) -> asio::awaitable<CommandResult> {
        started = true;
        co_await sleep_for(std::chrono::hours(1));
        co_return JsonText();
      });
  own_router.install(std::move(handlers));

  own_router.handle_message(kAbout, message("check_for_updates"), std::make_unique<FakeReply>(ledger, 1));
  // One task that started and one that never gets to run.
  own_router.handle_message(kAbout, message("check_for_updates"), std::make_unique<FakeReply>(ledger, 2));
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (!started && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(started);
  own_runtime.reset();
  for (int id : {1, 2}) {
    EXPECT_EQ(answer_of(id), std::vector<std::string>{refused(kCommandFailed)}) << id;
    EXPECT_EQ(ledger.releases(id), 1) << id;
  }
}

TEST_F(Router, drops_the_answer_for_a_window_that_closed_meanwhile_and_releases_the_reply_once) {
  Promise<void> finish;
  auto finished = finish.get_future();
  auto handlers = null_handlers();
  handlers.at(static_cast<std::size_t>(CommandId::kCheckForUpdates)) =
      AsyncCommand([&finished](commands::Caller, commands::Arguments) -> asio::awaitable<CommandResult> {
        (void)co_await finished.wait();
        co_return JsonText::string("late");
      });
  router.install(std::move(handlers));

  send(kAbout, message("check_for_updates"), 1);
  // Another window's call still gets its answer.
  send(kStartup, message("retry_connection"), 2);
  backend.open.erase(kAbout.window);
  finish.fulfil();
  EXPECT_TRUE(ui.run_until([&] { return ledger.releases(1) == 1 && ledger.releases(2) == 1; }));
  ui.drain();
  EXPECT_TRUE(ledger.texts(1).empty());
  EXPECT_EQ(ledger.releases(1), 1);
  EXPECT_EQ(ledger.texts(2), std::vector<std::string>{ok("null")});
}

TEST_F(Router, drops_answers_that_arrive_after_the_router_is_gone) {
  auto own_router = std::make_unique<CommandRouter>(backend, runtime, ui.poster());
  std::atomic<bool> finished{false};
  auto handlers = null_handlers();
  handlers.at(static_cast<std::size_t>(CommandId::kCheckForUpdates)) =
      AsyncCommand([&finished](commands::Caller, commands::Arguments) -> asio::awaitable<CommandResult> {
        co_await sleep_for(std::chrono::milliseconds(5));
        finished = true;
        co_return JsonText();
      });
  own_router->install(std::move(handlers));
  own_router->handle_message(kAbout, message("check_for_updates"), std::make_unique<FakeReply>(ledger, 1));
  own_router.reset();
  EXPECT_TRUE(ui.run_until([&] { return ledger.releases(1) == 1; }));
  EXPECT_TRUE(finished);
  EXPECT_TRUE(ledger.texts(1).empty());
}

TEST_F(Router, answers_many_calls_in_flight_each_once_with_its_own_result) {
  constexpr int kCalls = 200;
  auto handlers = null_handlers();
  // The page's request path carries the call's number, and the answer echoes it.
  handlers.at(static_cast<std::size_t>(CommandId::kDesktopRequest)) =
      AsyncCommand([](commands::Caller, commands::Arguments arguments) -> asio::awaitable<CommandResult> {
        const auto request = std::get<commands::DesktopRequest>(std::move(arguments));
        const int n = std::stoi(request.path.substr(request.path.rfind('/') + 1));
        co_await sleep_for(std::chrono::microseconds(50 * (n % 7)));
        co_return JsonText::of(nlohmann::json{{"n", n}});
      });
  router.install(std::move(handlers));

  for (int n = 1; n <= kCalls; ++n) {
    send(kWorkspace,
         message("desktop_request", R"({"request":{"method":"GET","path":"/api/desktop/v2/calls/)" +
                                        std::to_string(n) + R"("}})"),
         n);
  }
  ASSERT_TRUE(ui.run_until([&] { return ledger.delivered_count() == kCalls; }));
  ui.drain();
  for (int n = 1; n <= kCalls; ++n) {
    EXPECT_EQ(ledger.texts(n), std::vector<std::string>{ok(R"({"n":)" + std::to_string(n) + "}")}) << n;
    EXPECT_EQ(ledger.releases(n), 1) << n;
  }
  EXPECT_EQ(ledger.off_ui_thread(), 0);
}

TEST_F(Router, answers_the_generic_failure_before_its_handlers_are_installed) {
  send(kAbout, message("get_app_info"), 1);
  EXPECT_EQ(ledger.texts(1), std::vector<std::string>{refused(kCommandFailed)});
}

TEST_F(Router, refuses_a_handler_table_that_runs_a_command_the_wrong_way_or_leaves_one_out) {
  auto wrong_kind = null_handlers();
  wrong_kind.at(static_cast<std::size_t>(CommandId::kGetAppInfo)) = AsyncCommand(
      [](commands::Caller, commands::Arguments) -> asio::awaitable<CommandResult> { co_return JsonText(); });
  EXPECT_THROW(router.install(std::move(wrong_kind)), std::logic_error);
  auto missing = null_handlers();
  missing.at(static_cast<std::size_t>(CommandId::kDismissUpdate)) = SyncCommand();
  EXPECT_THROW(router.install(std::move(missing)), std::logic_error);
  // Nothing was installed by either.
  send(kAbout, message("get_app_info"), 1);
  EXPECT_EQ(ledger.texts(1), std::vector<std::string>{refused(kCommandFailed)});
}

TEST_F(Router, sends_update_status_from_any_thread_to_the_windows_that_listen) {
  updates::UpdateStatusRecord record;
  record.status = updates::UpdateStatus::kChecking;
  std::thread worker([&] { router.emit_update_status(record); });
  worker.join();
  ui.drain();
  const std::string expected =
      std::string(bridge::kUpdateStatusEvent) + " " + updates::to_json(record).dump();
  EXPECT_EQ(backend.events, (std::vector<std::pair<WindowLabel, std::string>>{
                                {WindowLabel::kAbout, expected}, {WindowLabel::kUpdate, expected}}));
}

TEST(ReplyText, is_the_envelope_around_the_value_or_the_escaped_sentence) {
  EXPECT_EQ(reply_text(JsonText::already_valid("[1,2]")), R"({"ok":true,"value":[1,2]})");
  EXPECT_EQ(reply_text(JsonText()), R"({"ok":true,"value":null})");
  const auto text = reply_text(refuse("Line one\nand \"two\" \\ done."));
  EXPECT_EQ(text.front(), '{');
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed, (nlohmann::json{{"ok", false}, {"error", "Line one\nand \"two\" \\ done."}}));
}

} // namespace
} // namespace qb
