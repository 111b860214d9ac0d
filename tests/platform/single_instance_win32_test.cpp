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

// Runs the helper with `arguments` while this thread dispatches its window messages (as the
// program's event loop does), and answers the helper's exit code.
DWORD run_helper_while_dispatching(const std::vector<std::string>& arguments) {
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
    return 999;
  }
  CloseHandle(process.hThread);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const DWORD woke = MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, 100, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0 || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      DispatchMessageW(&message);
    }
  }
  DWORD code = 999;
  if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 998);
    ADD_FAILURE() << "the helper did not end";
  }
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return code;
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
