#pragma once

// Opening a web page in the user's default browser. The interface stays free of any
// toolkit so the commands that use it can be tested with a stand-in.

#include <memory>
#include <string_view>

#include "support/result.h"

namespace qb::platform {

class BrowserOpener {
public:
  virtual ~BrowserOpener() = default;
  // Asks the system to open an https URL in the default browser; fails when no handler
  // exists or the launch is refused.
  virtual Result<void> open(std::string_view url) = 0;
};

// The system's own opener (GIO's default handler on Linux). Only built with the shell.
std::unique_ptr<BrowserOpener> make_system_browser();

} // namespace qb::platform
