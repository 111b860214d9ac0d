#pragma once

// The update-install facility: it writes a verified installer to a new private folder, starts
// it as a program of its own with the update arguments, and then ends this program so the
// installer can replace it. Only the updater uses it, after the installer's size, digest and
// signature have been checked.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qb::platform {

// The passive-installation switch, then the switch that tells the installer it is an update.
inline constexpr std::array<std::string_view, 2> kInstallerArguments{"/P", "/UPDATE"};

enum class InstallOutcome : std::uint8_t {
  // The installer runs and this program is on its way out; nothing more should happen here.
  kProgramEnding,
  // The installer runs, but the facility was told not to end the program (tests).
  kProgramKept,
};

class UpdateInstaller {
public:
  virtual ~UpdateInstaller() = default;
  // `file_name` names the installer file (a bare name); `parts` are its bytes in order.
  virtual Result<InstallOutcome> install(std::string_view file_name,
                                         std::span<const std::string_view> parts) = 0;
};

// Creates a new folder of its own (mode 0700) under the system's temporary folder and writes
// the parts there as one file, flushed and marked executable for the user alone. A name that
// is not a plain file name is replaced by "installer".
Result<std::filesystem::path> write_installer(std::string_view file_name,
                                              std::span<const std::string_view> parts);

// Starts the program with the arguments, detached from this process (its own session, not a
// child this process has to wait for), with its folder as the working folder. Succeeds once
// the program has been started; fails when it could not be.
Result<void> start_detached(const std::filesystem::path& program,
                            std::span<const std::string_view> arguments);

// The facility: write_installer, start_detached with kInstallerArguments, then
// `end_program`, which asks this program to exit with status 0 and returns whether it will.
std::unique_ptr<UpdateInstaller> make_update_installer(std::function<bool()> end_program);

} // namespace qb::platform
