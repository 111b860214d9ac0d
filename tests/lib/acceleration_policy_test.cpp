#include "lib/acceleration_policy.h"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace qb::footprint {
namespace {

TEST(AccelerationPolicy, composites_with_the_gpu_only_when_gl_runs_on_one) {
  struct Case {
    std::optional<std::string_view> renderer;
    Acceleration expected;
  };
  const std::vector<Case> cases = {
      // Processor renderers, as Mesa and Windows name them.
      {"llvmpipe (LLVM 15.0.6, 256 bits)", Acceleration::kNever},
      {"LLVMPIPE (LLVM 11.0.1, 128 bits)", Acceleration::kNever},
      {"softpipe", Acceleration::kNever},
      {"Software Rasterizer", Acceleration::kNever},
      {"Mesa DRI swrast", Acceleration::kNever},
      {"GDI Generic", Acceleration::kNever},
      {"ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0)", Acceleration::kNever},
      // No GL at all, or a renderer that names nothing.
      {std::nullopt, Acceleration::kNever},
      {"", Acceleration::kNever},
      {"  ", Acceleration::kNever},
      // GPUs.
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Acceleration::kOnDemand},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", Acceleration::kOnDemand},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", Acceleration::kOnDemand},
      {"virgl (Intel(R) Iris(R) Xe Graphics)", Acceleration::kOnDemand},
      {"SVGA3D; build: RELEASE;  LLVM;", Acceleration::kOnDemand},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_acceleration(AccelerationOverride::kAuto, c.renderer), c.expected)
        << (c.renderer ? *c.renderer : "no GL");
  }
}

TEST(AccelerationPolicy, the_users_choice_wins_over_the_machine) {
  const std::optional<std::string_view> software = "llvmpipe (LLVM 15.0.6, 256 bits)";
  const std::optional<std::string_view> gpu = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
  EXPECT_EQ(choose_acceleration(AccelerationOverride::kAlways, software), Acceleration::kAlways);
  EXPECT_EQ(choose_acceleration(AccelerationOverride::kAlways, std::nullopt), Acceleration::kAlways);
  EXPECT_EQ(choose_acceleration(AccelerationOverride::kNever, gpu), Acceleration::kNever);
  // A value the program does not know changes nothing.
  EXPECT_EQ(choose_acceleration(AccelerationOverride::kUnknown, gpu), Acceleration::kOnDemand);
  EXPECT_EQ(choose_acceleration(AccelerationOverride::kUnknown, software), Acceleration::kNever);
}

TEST(AccelerationPolicy, reads_the_environment_variable) {
  struct Case {
    std::optional<std::string_view> value;
    AccelerationOverride expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, AccelerationOverride::kAuto}, {"", AccelerationOverride::kAuto},
      {"auto", AccelerationOverride::kAuto},       {"never", AccelerationOverride::kNever},
      {" NEVER\n", AccelerationOverride::kNever},  {"Always", AccelerationOverride::kAlways},
      {"0", AccelerationOverride::kUnknown},       {"off", AccelerationOverride::kUnknown},
      {"never!", AccelerationOverride::kUnknown},  {"nev", AccelerationOverride::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_acceleration_override(c.value), c.expected) << (c.value ? *c.value : "unset");
  }
}

} // namespace
} // namespace qb::footprint
