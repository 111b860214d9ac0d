#pragma once

// The window operations the commands and the hand-over use, as a toolkit-free interface the
// GTK shell implements. Every method runs on the GTK thread; work on the runtime reaches
// them through the shell's forwarding helper (lib/ui_thread.h).

#include <string_view>

#include "lib/commands.h"
#include "support/result.h"

namespace qb {

class WindowOps {
public:
  virtual ~WindowOps() = default;

  virtual bool window_exists(commands::WindowLabel label) = 0;
  // Un-minimize, show, give keyboard focus; each step's failure is ignored.
  virtual void focus_window(commands::WindowLabel label) = 0;
  virtual Result<void> open_main_window() = 0;
  virtual Result<void> open_about_window() = 0;
  virtual Result<void> open_update_window() = 0;
  // `open_update_window`, then hide "main" if it exists (a failure to hide is ignored).
  virtual Result<void> open_update_window_over_main() = 0;
  // Back to the workspace after an update was put off or turned out not to be required.
  virtual void return_to_workspace() = 0;
  // A normal close, through the window's close-request handling.
  virtual Result<void> close_window(commands::WindowLabel label) = 0;
  // Closes without the close-request handling (the Update window's own rule).
  virtual Result<void> destroy_window(commands::WindowLabel label) = 0;
  // Opens the website's home or privacy page in the browser when `url` is exactly one of
  // them; anything else, and any failure, does nothing.
  virtual void open_in_browser_if_allowed(std::string_view url) = 0;
};

} // namespace qb
