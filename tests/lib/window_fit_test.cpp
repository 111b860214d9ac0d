#include "lib/window_fit.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(FittedSize, follows_the_monitor_within_the_workspace_limits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double width, height, scale;
    LogicalSize fitted, minimum;
  };
  const Case cases[] = {
      {1366, 768, 1, {1280, 696}, {640, 400}},
      {1024, 600, 1.5, {1024 / 1.5 - 32, 328}, {640, 328}},
      {3840, 2160, 2, {1280, 820}, {640, 400}},
      {1920, 1080, 1, {1280, 820}, {640, 400}},
      {1024, 768, 0, {992, 696}, {640, 400}},
      {1024, 768, -2, {992, 696}, {640, 400}},
      {1024, 768, nan, {992, 696}, {640, 400}},
      {1024, 768, inf, {992, 696}, {640, 400}},
      {20, 50, 1, {1, 1}, {1, 1}},
      {600, 300, 1, {568, 228}, {568, 228}},
  };
  for (const auto& c : cases) {
    const auto fitted = fitted_size(c.width, c.height, c.scale);
    EXPECT_NEAR(fitted.width, c.fitted.width, 1e-9) << c.width << "x" << c.height << "@" << c.scale;
    EXPECT_NEAR(fitted.height, c.fitted.height, 1e-9) << c.width << "x" << c.height << "@" << c.scale;
    const auto minimum = workspace_minimum_size(fitted);
    EXPECT_NEAR(minimum.width, c.minimum.width, 1e-9);
    EXPECT_NEAR(minimum.height, c.minimum.height, 1e-9);
  }
}

TEST(FittedSize, gives_the_full_default_without_a_monitor) {
  EXPECT_EQ(kMaxWorkspaceSize, (LogicalSize{1280, 820}));
  EXPECT_EQ(workspace_minimum_size(kMaxWorkspaceSize), (LogicalSize{640, 400}));
}

} // namespace
} // namespace qb
