#pragma once

// One running instance per user session. The first start of the program claims the instance;
// a later start in the same session hands its command line and working folder to the first
// and then ends with status 0, so the user sees the running program come forward instead of a
// second one. On Linux the shell's GtkApplication does this over D-Bus; on Windows a named
// mutex in the session's namespace marks the running instance and a WM_COPYDATA message to its
// hidden message window carries the start.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace qb::platform {

// A start that reached the running instance: the later process's arguments (without the
// program name) and working folder, both UTF-8.
struct ForwardedStart {
  std::vector<std::string> arguments;
  std::string working_folder;
};

// This process's own start: its arguments from the wide command line, and its working folder.
ForwardedStart current_start();

// Held by the first instance for as long as it runs; the claim ends when it is destroyed.
class InstanceClaim {
public:
  InstanceClaim() = default;
  InstanceClaim(const InstanceClaim&) = delete;
  InstanceClaim& operator=(const InstanceClaim&) = delete;
  InstanceClaim(InstanceClaim&&) = delete;
  InstanceClaim& operator=(InstanceClaim&&) = delete;
  virtual ~InstanceClaim() = default;
};

// The start was handed to the running instance; this process should end with status 0.
struct ForwardedToRunningInstance {};

using ClaimOutcome = std::variant<std::unique_ptr<InstanceClaim>, ForwardedToRunningInstance>;

// Claims the instance named `name` (the application identifier) for this user session, or
// forwards `start` to the process that holds it. `on_start` runs in the first instance for
// each forwarded start, on the thread that called claim_single_instance, while that thread
// dispatches its window messages (the shell's event loop does). Fails when neither is possible:
// the running instance did not answer within a few seconds, or the system refused the mutex.
Result<ClaimOutcome> claim_single_instance(std::string_view name, const ForwardedStart& start,
                                           std::function<void(ForwardedStart)> on_start);

// The message a forwarded start travels in: the working folder and each argument, each ended
// by a zero byte. Exposed so tests can check the reader against damaged messages; nullopt for
// anything that is not such a message of at most kMaxForwardedBytes.
inline constexpr std::size_t kMaxForwardedBytes = std::size_t{64} * 1024;
std::string encode_forwarded_start(const ForwardedStart& start);
std::optional<ForwardedStart> decode_forwarded_start(std::string_view message);

} // namespace qb::platform
