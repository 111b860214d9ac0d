// The page bridge: the text a page message carries, read into a command name and arguments,
// then looked up, checked against the access table for every window and decoded strictly.
// A message that passes names a command granted to the calling window.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_common.h"
#include "lib/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = qb::commands::decode_bridge_message(qb::fuzz::as_text(data, size));
  if (!message) {
    return 0;
  }
  for (const auto window : qb::commands::kAllWindows) {
    const auto label = qb::commands::label_text(window);
    const auto invocation = qb::commands::prepare_command(message->command, message->arguments, label);
    if (!invocation) {
      continue;
    }
    if (invocation->decl->name != message->command ||
        !qb::commands::is_granted(window, invocation->decl->id)) {
      std::abort();
    }
    if (invocation->decl->arguments == qb::commands::ArgumentShape::kNone &&
        nlohmann::json::parse(message->arguments, nullptr, false) != nlohmann::json::object()) {
      std::abort(); // a command without arguments takes exactly {}
    }
  }
  return 0;
}
