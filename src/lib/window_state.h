#pragma once

// The remembered geometry of the workspace window ("main"), the only window whose size,
// position and maximized state survive a restart. The file lives in the application data
// folder and is replaced whole; a damaged or foreign file is ignored, never trusted.

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace qb {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";
inline constexpr std::size_t kWindowStateMaxBytes = 16384;

struct WindowGeometry {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// The geometry of "main" from the file; nothing when the file is missing, too large, not
// JSON, or holds values that are not a plausible window (sizes 1 to 32767, positions within
// ±32767).
std::optional<WindowGeometry> read_window_state(const std::filesystem::path& file);

// {"main": {"width", "height", "x", "y", "maximized"}}, replacing the file atomically; a
// failed write leaves the previous file and removes the temporary one.
Result<void> write_window_state(const std::filesystem::path& file, const WindowGeometry& geometry);

} // namespace qb
