#pragma once

// The update-install facility: it writes a verified installer to a new private folder, starts
// it as a program of its own with the update arguments, and then ends this program so the
// installer can replace it. Only the updater uses it, after the installer's size, digest and
// signature have been checked.
//
// The installer is the platform's own: on Linux the per-user ".run" installer, which takes
// "--passive --update --pid=<id>" (install without questions, as an update, once the program
// with that process id has ended); on Windows the setup program with "/P" "/UPDATE".

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qb::platform {

// The passive-installation switch, then the switch that tells the installer it is an update;
// the switch that carries the waiting program's process id; and the name an installer file
// gets when the name it came with is not a plain one.
#if defined(_WIN32)
inline constexpr std::array<std::string_view, 2> kInstallerSwitches{"/P", "/UPDATE"};
inline constexpr std::string_view kInstallerPidSwitch = "/PID=";
inline constexpr std::string_view kFallbackInstallerName = "installer.exe";
#else
inline constexpr std::array<std::string_view, 2> kInstallerSwitches{"--passive", "--update"};
inline constexpr std::string_view kInstallerPidSwitch = "--pid=";
inline constexpr std::string_view kFallbackInstallerName = "installer.run";
#endif

// The whole argument list for an update started by the program with this process id: the
// switches, then "--pid=<process_id>" ("/PID=<process_id>" on Windows) so the installer waits
// for that program to end before it replaces it.
std::vector<std::string> installer_arguments(long long process_id);

// Where installers are written. The temporary folder is used when its file system lets
// programs run; otherwise (a "noexec" /tmp is common) a private folder of the program's own.
struct InstallerFolders {
  std::filesystem::path temporary;
  // Made (mode 0700) when it is needed; the program's "<app data>/update-tmp".
  std::filesystem::path private_fallback;

  // TMPDIR (or /tmp) and the application data folder's "update-tmp".
  static Result<InstallerFolders> for_user();
};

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

// The name the installer file is written under: `requested` when it is a plain file name (letters,
// digits, ".", "_", "-", "+", at most 128, not starting with a dot; on Windows also ending in
// ".exe", since the shell starts a file by its extension), else kFallbackInstallerName.
std::string installer_file_name(std::string_view requested);

// Creates a new folder of its own (mode 0700) under the temporary folder, or under the private
// fallback when the temporary folder's file system does not allow running programs, and
// writes the parts there as one file, flushed and marked executable for the user alone. A name
// that is not a plain file name is replaced by "installer.run" (on Windows, where the name must
// also end in ".exe" because the shell starts a file by its extension, by "installer.exe").
Result<std::filesystem::path> write_installer(std::string_view file_name,
                                              std::span<const std::string_view> parts,
                                              const InstallerFolders& folders);

// Whether programs may be started from files on the file system that holds path.
Result<bool> allows_execution(const std::filesystem::path& path);

// Starts the program with the arguments, detached from this process (its own session, not a
// child this process has to wait for), with its folder as the working folder. Succeeds once
// the program has been started; fails when it could not be.
Result<void> start_detached(const std::filesystem::path& program,
                            std::span<const std::string_view> arguments);

// Removes the installer folders earlier updates left behind in both folders: this user's
// folders named "quenbrastile-update-" plus mkdtemp's six characters, and nothing else (links,
// files, other users' folders and other names stay). A folder an installer still runs from is
// passed by: the installer's update guard holds a shared lock on it (flock) until it ends.
// Answers the folders removed.
Result<std::vector<std::filesystem::path>> remove_leftover_installers(const InstallerFolders& folders);

// remove_leftover_installers for InstallerFolders::for_user(), once a version has started.
// Failures are dropped: a folder left behind is removed at the next start.
void remove_leftover_installers_of_this_user() noexcept;

// The facility: write_installer, start_detached with installer_arguments(this process), then
// `end_program`, which asks this program to exit with status 0 and returns whether it will.
// When the start fails, the installer's folder is removed again. Without folders it uses
// InstallerFolders::for_user() at the time of the installation.
std::unique_ptr<UpdateInstaller> make_update_installer(std::function<bool()> end_program);
std::unique_ptr<UpdateInstaller> make_update_installer(std::function<bool()> end_program,
                                                       InstallerFolders folders);

} // namespace qb::platform
