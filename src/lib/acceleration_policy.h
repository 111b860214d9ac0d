#pragma once

// How a web view draws: with the GPU where there is one, and on the processor alone where
// OpenGL itself runs on the processor. A software-rendered GL compositor costs the web process
// far more memory than WebKit's plain painting and draws no faster, so it is never chosen.

#include <optional>
#include <string_view>

namespace qb::footprint {

// The environment variable through which a user with a broken driver picks the policy.
inline constexpr const char* kAccelerationVariable = "QB_HARDWARE_ACCELERATION";

enum class Acceleration {
  // WebKit composites with the GPU when a page asks for it (its default).
  kOnDemand,
  // Always composited with the GPU.
  kAlways,
  // Never composited with the GPU; pages are painted by the processor.
  kNever,
};

enum class AccelerationOverride {
  kAuto,
  kNever,
  kAlways,
  // A value the program does not know; it is treated as kAuto and reported once.
  kUnknown,
};

// The variable's value (none when unset): "auto", "never" or "always", in any case, with
// surrounding blanks ignored. An empty value means auto.
AccelerationOverride parse_acceleration_override(std::optional<std::string_view> value);

// True when the OpenGL renderer string names a renderer that runs on the processor (Mesa's
// llvmpipe, softpipe and swrast, Windows' GDI and WARP renderers).
bool is_software_renderer(std::string_view renderer);

// The policy for this machine. `gl_renderer` is the OpenGL renderer string, none when no GL
// context could be made at all (as under a virtual X server without GL).
Acceleration choose_acceleration(AccelerationOverride user_choice,
                                 std::optional<std::string_view> gl_renderer);

} // namespace qb::footprint
