#include "platform/installer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/known_folders.h"

// The parts of the update-install facility that are the same on every platform: the order of
// its steps, the arguments, the folders and the installer's name. How a folder and a file are
// made, how a program is started and what counts as a leftover are the platform files' own.

namespace qb::platform {
namespace {

class PlatformUpdateInstaller final : public UpdateInstaller {
public:
  PlatformUpdateInstaller(std::function<bool()> end_program, std::optional<InstallerFolders> folders)
      : end_program_(std::move(end_program)), folders_(std::move(folders)) {}

  Result<InstallOutcome> install(std::string_view file_name,
                                 std::span<const std::string_view> parts) override {
    // The folders are looked up now rather than at start-up: the temporary folder and the
    // mounts may change while the program runs, and most runs never install anything.
    QB_TRY(auto folders, folders_ ? Result<InstallerFolders>(*folders_) : InstallerFolders::for_user());
    QB_TRY(auto program, write_installer(file_name, parts, folders));
    const auto arguments = installer_arguments(static_cast<long long>(process_id()));
    const std::vector<std::string_view> views(arguments.begin(), arguments.end());
    if (auto started = start_detached(program, views); !started) {
      // Nothing runs from the folder, so nothing of it is left behind.
      std::error_code ignored;
      std::filesystem::remove_all(program.parent_path(), ignored);
      return unexpected(started.error());
    }
    return end_program_ && end_program_() ? InstallOutcome::kProgramEnding : InstallOutcome::kProgramKept;
  }

private:
  std::function<bool()> end_program_;
  std::optional<InstallerFolders> folders_;
};

bool ends_with_program_extension(std::string_view name) {
#if defined(_WIN32)
  if (name.size() < 5) {
    return false;
  }
  std::string extension(name.substr(name.size() - 4));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return extension == ".exe";
#else
  static_cast<void>(name);
  return true; // The execute permission makes a program on Linux, whatever the name.
#endif
}

} // namespace

std::vector<std::string> installer_arguments(long long process_id) {
  // The passive update switches, then the program's process id: the installer waits for that
  // process to end before it replaces the program's files, which are in use until then.
  std::vector<std::string> arguments(kInstallerSwitches.begin(), kInstallerSwitches.end());
  arguments.push_back(std::string(kInstallerPidSwitch) + std::to_string(process_id));
  return arguments;
}

std::string installer_file_name(std::string_view requested) {
  const bool plain = !requested.empty() && requested.size() <= 128 && requested.front() != '.' &&
                     std::all_of(requested.begin(), requested.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '.' || c == '_' || c == '-' || c == '+';
                     });
  return plain && ends_with_program_extension(requested) ? std::string(requested)
                                                         : std::string(kFallbackInstallerName);
}

Result<InstallerFolders> InstallerFolders::for_user() {
  std::error_code error;
  auto temporary = std::filesystem::temp_directory_path(error);
  if (error) {
    // Without a usable temporary folder the private folder still works.
    temporary.clear();
  }
  auto data = app_data_dir();
  if (!data) {
    if (temporary.empty()) {
      return fail("no temporary folder and no application data folder");
    }
    return InstallerFolders{std::move(temporary), {}};
  }
  return InstallerFolders{std::move(temporary), *data / "update-tmp"};
}

void remove_leftover_installers_of_this_user() noexcept {
  try {
    if (auto folders = InstallerFolders::for_user()) {
      static_cast<void>(remove_leftover_installers(*folders));
    }
  } catch (...) { // NOLINT(bugprone-empty-catch): a folder left behind is removed at the next start.
  }
}

std::unique_ptr<UpdateInstaller> make_update_installer(std::function<bool()> end_program) {
  return std::make_unique<PlatformUpdateInstaller>(std::move(end_program), std::nullopt);
}

std::unique_ptr<UpdateInstaller> make_update_installer(std::function<bool()> end_program,
                                                       InstallerFolders folders) {
  return std::make_unique<PlatformUpdateInstaller>(std::move(end_program), std::move(folders));
}

} // namespace qb::platform
