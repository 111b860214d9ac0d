#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "helper_path_win32.h"
#include "platform/files.h"
#include "platform/single_instance.h"
#include "platform/win32_text.h"

namespace qb::platform {
namespace {

// A name of this test process alone, so parallel test processes never meet.
std::string instance_name(std::string_view test) {
  return "qb-test." + std::string(test) + "." + std::to_string(process_id());
}

// Starts the helper with `arguments`; the process handle, or null after a reported failure.
HANDLE start_helper(const std::vector<std::string>& arguments) {
  std::wstring command_line = L"\"" + testing::helper_program().wstring() + L"\"";
  for (const auto& argument : arguments) {
    command_line += L" \"" + win32::widen(argument) + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process) == FALSE) {
    ADD_FAILURE() << "the helper did not start";
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Waits for the helper to end while this thread dispatches its window messages (as the
// program's event loop does), and answers its exit code.
DWORD wait_while_dispatching(HANDLE process) {
  if (process == nullptr) {
    return 999;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const DWORD woke = MsgWaitForMultipleObjects(1, &process, FALSE, 100, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0 || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      DispatchMessageW(&message);
    }
  }
  DWORD code = 999;
  if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process, 998);
    ADD_FAILURE() << "the helper did not end";
  }
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return code;
}

DWORD run_helper_while_dispatching(const std::vector<std::string>& arguments) {
  return wait_while_dispatching(start_helper(arguments));
}

// Waits until the instance `name` has its window, that is, until the helper holds the claim.
bool instance_window_appears(const std::string& name) {
  const std::wstring wide = win32::widen(name);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (FindWindowExW(HWND_MESSAGE, nullptr, L"QuenbrastileSingleInstanceWindow", wide.c_str()) != nullptr) {
      return true;
    }
    Sleep(20);
  }
  return false;
}

TEST(SingleInstance, a_second_start_hands_its_command_line_to_the_first_and_ends_with_status_0) {
  const std::string name = instance_name("forward");
  std::vector<ForwardedStart> received;
  auto first =
      claim_single_instance(name, {}, [&](ForwardedStart start) { received.push_back(std::move(start)); });
  ASSERT_TRUE(first.has_value()) << first.error().reason();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceClaim>>(*first));

  EXPECT_EQ(run_helper_while_dispatching({"claim", name, "--flag", "two words", "Zoë"}), 0U);
  EXPECT_EQ(run_helper_while_dispatching({"claim", name}), 0U);
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[0].arguments, (std::vector<std::string>{"--flag", "two words", "Zoë"}));
  EXPECT_FALSE(received[0].working_folder.empty());
  EXPECT_TRUE(received[1].arguments.empty());

  // A later claim on the thread that holds the instance is handed over like any other start.
  auto again = claim_single_instance(name, {{"again"}, "C:\\"}, [](ForwardedStart) {});
  ASSERT_TRUE(again.has_value()) << again.error().reason();
  EXPECT_TRUE(std::holds_alternative<ForwardedToRunningInstance>(*again));
  ASSERT_EQ(received.size(), 3U);
  EXPECT_EQ(received[2].arguments, std::vector<std::string>{"again"});
}

TEST(SingleInstance, the_name_is_free_again_once_the_first_instance_ends) {
  const std::string name = instance_name("release");
  {
    auto first = claim_single_instance(name, {}, [](ForwardedStart) {});
    ASSERT_TRUE(first.has_value()) << first.error().reason();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceClaim>>(*first));
  }
  // Another process now becomes the instance itself (exit code 3).
  EXPECT_EQ(run_helper_while_dispatching({"claim", name}), 3U);
  // Different names never meet.
  auto one = claim_single_instance(name + ".a", {}, [](ForwardedStart) {});
  auto other = claim_single_instance(name + ".b", {}, [](ForwardedStart) {});
  ASSERT_TRUE(one.has_value() && other.has_value());
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceClaim>>(*one));
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceClaim>>(*other));
}

// A running instance that does not read its messages for a while is either ending (it still
// holds the claim while it shuts down) or busy. A start in that moment takes over from the one
// that ends and hands itself to the one that comes back; neither may give up as if nobody were
// there to answer.
TEST(SingleInstance, a_start_while_the_first_instance_stalls_takes_over_or_is_handed_over) {
  struct Case {
    const char* name;
    const char* after; // what the first instance does once its stall is over
    bool becomes_instance;
    DWORD first_exit; // 3: gave up its claim; 10 + n: took n starts
  };
  const Case cases[] = {
      // It gives the claim up after 1.5 s and then takes several more seconds to end.
      {"ending", "end", true, 3},
      // It reads its messages again after 1.5 s.
      {"busy", "serve", false, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = instance_name(std::string("stall-") + c.after);
    HANDLE first = start_helper({"hold", name, "1500", c.after, "6000"});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(instance_window_appears(name));

    auto second = claim_single_instance(name, {}, [](ForwardedStart) {});
    ASSERT_TRUE(second.has_value()) << second.error().reason();
    EXPECT_EQ(std::holds_alternative<std::unique_ptr<InstanceClaim>>(*second), c.becomes_instance);
    // A hand-over the busy instance answered late may arrive twice; it only brings the window
    // forward again.
    const DWORD exit_code = wait_while_dispatching(first);
    if (c.becomes_instance) {
      EXPECT_EQ(exit_code, c.first_exit);
    } else {
      EXPECT_GE(exit_code, c.first_exit);
    }
  }
}

TEST(SingleInstance, the_first_instance_ignores_messages_that_are_not_a_forwarded_start) {
  const std::string name = instance_name("foreign");
  int calls = 0;
  auto first = claim_single_instance(name, {}, [&](ForwardedStart) { ++calls; });
  ASSERT_TRUE(first.has_value());
  HWND window =
      FindWindowExW(HWND_MESSAGE, nullptr, L"QuenbrastileSingleInstanceWindow", win32::widen(name).c_str());
  ASSERT_NE(window, nullptr);

  std::string good = encode_forwarded_start({{"x"}, "C:\\"});
  std::string unterminated = "C:\\";
  struct Case {
    const char* name;
    ULONG_PTR tag;
    std::string bytes;
    LRESULT answer;
  };
  const Case cases[] = {
      {"another sender's tag", 1, good, FALSE},
      {"not ended by a zero byte", 0x51425354, unterminated, FALSE},
      {"empty", 0x51425354, "", FALSE},
      {"too long", 0x51425354, std::string(kMaxForwardedBytes + 1, '\0'), FALSE},
      {"a forwarded start", 0x51425354, good, TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    COPYDATASTRUCT data{c.tag, static_cast<DWORD>(c.bytes.size()), const_cast<char*>(c.bytes.data())};
    EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), c.answer);
  }
  EXPECT_EQ(calls, 1);
}

TEST(SingleInstance, the_forwarded_start_reads_back_exactly) {
  const ForwardedStart start{{"", "a b", "Zoë"}, "C:\\Users\\zoë"};
  const auto decoded = decode_forwarded_start(encode_forwarded_start(start));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->working_folder, start.working_folder);
  EXPECT_EQ(decoded->arguments, start.arguments);
  EXPECT_FALSE(claim_single_instance("bad\\name", {}, [](ForwardedStart) {}).has_value());
}

} // namespace
} // namespace qb::platform
