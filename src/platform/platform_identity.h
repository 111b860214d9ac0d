#pragma once

// Which platform this program was built for, as the update channel and the texts name it. It
// is fixed by the compiler's target, never by a build setting: a Linux program that asked for
// the Windows release (or the other way round) would download an installer it cannot run.

#include <string_view>

namespace qb::platform {

struct PlatformIdentity {
  // "{{target}}" and "{{arch}}" of the update request.
  std::string_view update_target;
  std::string_view update_arch;
  // The one member of the signed manifest's "platforms" object this build accepts.
  std::string_view manifest_platform;
  // How the installer's file name ends after "quenbrastile_<version>".
  std::string_view installer_suffix;
  // The operating system's name in texts the program shows.
  std::string_view display_name;
};

inline constexpr PlatformIdentity kLinuxX86_64{"linux", "x86_64", "linux-x86_64", "_x86_64-setup.run",
                                               "Linux"};
inline constexpr PlatformIdentity kWindowsX86_64{"windows", "x86_64", "windows-x86_64", "_x64-setup.exe",
                                                 "Windows"};

#if defined(_WIN32)
inline constexpr PlatformIdentity kThisPlatform = kWindowsX86_64;
#else
inline constexpr PlatformIdentity kThisPlatform = kLinuxX86_64;
#endif

inline constexpr std::string_view kUpdateTarget = kThisPlatform.update_target;
inline constexpr std::string_view kUpdateArch = kThisPlatform.update_arch;
inline constexpr std::string_view kManifestPlatform = kThisPlatform.manifest_platform;
inline constexpr std::string_view kDisplayName = kThisPlatform.display_name;

} // namespace qb::platform
