// A small program the Windows platform tests start as a separate process:
//   helper claim NAME ARG...   claims the single instance NAME with ARG... as its command line;
//                              exits 0 once it handed them to the running instance, 3 when it
//                              became the instance itself, 4 on a failure
//   helper hold NAME STALL_MS end|serve MS
//                              claims NAME (exits 4 unless it became the instance), then reads
//                              no window messages for STALL_MS, as an instance that is busy or
//                              ending; then "end" gives the claim up and stays MS longer without
//                              reading messages (exits 3), and "serve" reads its messages for MS
//                              (exits 10 plus the number of starts handed to it)
//   helper desktop READY_FILE  keeps a window of the session's desktop until it is ended, so the
//                              desktop stays up between test processes; writes READY_FILE once
//                              the window exists
//   helper /P /UPDATE ...      started as an installer: writes its working folder and its
//                              arguments, one a line, to "started.txt" in its working folder

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <windows.h>

#include "platform/single_instance.h"

namespace {

// Reads and dispatches this thread's window messages for `milliseconds`.
void dispatch_for(DWORD milliseconds) {
  const ULONGLONG end = GetTickCount64() + milliseconds;
  for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
      DispatchMessageW(&message);
    }
  }
}

int hold(const std::string& name, DWORD stall_ms, const std::string& after, DWORD then_ms) {
  int forwarded = 0;
  auto outcome = qb::platform::claim_single_instance(
      name, {}, [&forwarded](qb::platform::ForwardedStart) { ++forwarded; });
  if (!outcome || !std::holds_alternative<std::unique_ptr<qb::platform::InstanceClaim>>(*outcome)) {
    return 4;
  }
  Sleep(stall_ms);
  if (after == "end") {
    outcome = qb::platform::ForwardedToRunningInstance{}; // gives the claim up on this thread
    Sleep(then_ms);
    return 3;
  }
  dispatch_for(then_ms);
  return 10 + forwarded;
}

int keep_desktop(const std::filesystem::path& ready_file) {
  HWND window = CreateWindowExW(0, L"STATIC", L"qb-desktop", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    return 4;
  }
  std::ofstream(ready_file) << "ready\n";
  for (;;) {
    dispatch_for(60000);
  }
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 5 && arguments[0] == "hold") {
    return hold(arguments[1], static_cast<DWORD>(std::stoul(arguments[2])), arguments[3],
                static_cast<DWORD>(std::stoul(arguments[4])));
  }
  if (arguments.size() == 2 && arguments[0] == "desktop") {
    return keep_desktop(arguments[1]);
  }
  if (arguments.size() >= 2 && arguments[0] == "claim") {
    // The arguments as the program reads them, in UTF-8 from the wide command line.
    qb::platform::ForwardedStart start = qb::platform::current_start();
    start.arguments.erase(start.arguments.begin(), start.arguments.begin() + 2);
    auto outcome =
        qb::platform::claim_single_instance(arguments[1], start, [](qb::platform::ForwardedStart) {});
    if (!outcome) {
      std::fprintf(stderr, "%s\n", outcome.error().reason().c_str());
      return 4;
    }
    return std::holds_alternative<qb::platform::ForwardedToRunningInstance>(*outcome) ? 0 : 3;
  }
  std::ofstream out("started.txt.tmp", std::ios::binary);
  out << std::filesystem::current_path().string() << '\n';
  for (const auto& argument : arguments) {
    out << argument << '\n';
  }
  out.close();
  // The test waits for the file; it appears complete or not at all.
  MoveFileExW(L"started.txt.tmp", L"started.txt", MOVEFILE_REPLACE_EXISTING);
  return 0;
}
