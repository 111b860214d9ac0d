#include "lib/acceleration_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace qb::footprint {
namespace {

std::string lowercase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

} // namespace

AccelerationOverride parse_acceleration_override(std::optional<std::string_view> value) {
  if (!value) {
    return AccelerationOverride::kAuto;
  }
  const std::string word = lowercase(trimmed(*value));
  if (word.empty() || word == "auto") {
    return AccelerationOverride::kAuto;
  }
  if (word == "never") {
    return AccelerationOverride::kNever;
  }
  if (word == "always") {
    return AccelerationOverride::kAlways;
  }
  return AccelerationOverride::kUnknown;
}

bool is_software_renderer(std::string_view renderer) {
  // Mesa names its processor renderers "llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe" and
  // "Software Rasterizer" (swrast); Windows' OpenGL 1.1 fallback is "GDI Generic" and its
  // Direct3D fallback behind ANGLE is the "Microsoft Basic Render Driver" (WARP). A renderer
  // string that is empty says nothing about a GPU either.
  static constexpr std::array<std::string_view, 6> kSoftware = {
      "llvmpipe",    "softpipe",
      "swrast",      "software rasterizer",
      "gdi generic", "microsoft basic render driver"};
  const std::string name = lowercase(trimmed(renderer));
  if (name.empty()) {
    return true;
  }
  return std::ranges::any_of(kSoftware,
                             [&](std::string_view word) { return name.find(word) != std::string::npos; });
}

Acceleration choose_acceleration(AccelerationOverride user_choice,
                                 std::optional<std::string_view> gl_renderer) {
  switch (user_choice) {
  case AccelerationOverride::kNever:
    return Acceleration::kNever;
  case AccelerationOverride::kAlways:
    return Acceleration::kAlways;
  case AccelerationOverride::kAuto:
  case AccelerationOverride::kUnknown:
    break;
  }
  if (!gl_renderer || is_software_renderer(*gl_renderer)) {
    return Acceleration::kNever;
  }
  return Acceleration::kOnDemand;
}

} // namespace qb::footprint
