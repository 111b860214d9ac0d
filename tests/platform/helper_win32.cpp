// A small program the Windows platform tests start as a separate process:
//   helper claim NAME ARG...   claims the single instance NAME with ARG... as its command line;
//                              exits 0 once it handed them to the running instance, 3 when it
//                              became the instance itself, 4 on a failure
//   helper /P /UPDATE ...      started as an installer: writes its working folder and its
//                              arguments, one a line, to "started.txt" in its working folder

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include <windows.h>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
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
