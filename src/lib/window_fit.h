#pragma once

// The size arithmetic of the workspace window: the size it gets from a monitor, and its
// minimum size. Sizes are logical pixels (physical pixels divided by the scale factor).

namespace qb {

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

inline constexpr LogicalSize kMaxWorkspaceSize{1280, 820};

// The monitor's physical size divided by its scale factor (1 when the factor is zero,
// negative, infinite or not a number), less 32 by 72 for the window frame and the panels,
// at least 1 by 1 and at most 1280 by 820.
LogicalSize fitted_size(double physical_width, double physical_height, double scale_factor);

// The smaller of 640 and the width, by the smaller of 400 and the height.
LogicalSize workspace_minimum_size(LogicalSize size);

} // namespace qb
