#include "lib/window_fit.h"

#include <algorithm>
#include <cmath>

namespace qb {

LogicalSize fitted_size(double physical_width, double physical_height, double scale_factor) {
  const double scale = std::isfinite(scale_factor) && scale_factor > 0 ? scale_factor : 1.0;
  const double width = std::max(physical_width / scale - 32.0, 1.0);
  const double height = std::max(physical_height / scale - 72.0, 1.0);
  return {std::min(width, kMaxWorkspaceSize.width), std::min(height, kMaxWorkspaceSize.height)};
}

LogicalSize workspace_minimum_size(LogicalSize size) {
  return {std::min(640.0, size.width), std::min(400.0, size.height)};
}

} // namespace qb
