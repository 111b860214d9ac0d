#include "platform/installer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

class InstallerTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-installer-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    for (const auto& mount : mounts_) {
      ::umount2(mount.c_str(), MNT_DETACH);
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    for (const auto& made : made_) {
      fs::remove_all(made.parent_path(), ignored);
    }
  }

  // A stand-in installer: a script that writes its arguments and working folder to a marker.
  std::string script(const fs::path& marker) const {
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" \"$(pwd)\" > '" + marker.string() + ".tmp'\nmv '" +
           marker.string() + ".tmp' '" + marker.string() + "'\n";
  }

  // The installer runs on its own; its marker appears once it has. The wait guards against a
  // hang, it is no statement about speed.
  static std::string wait_for(const fs::path& marker) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(marker);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // The marker's last line: the folder the installer ran in.
  static std::string working_folder(const std::string& seen) {
    std::istringstream lines(seen);
    std::string line;
    std::string last;
    while (std::getline(lines, line)) {
      last = line;
    }
    return last;
  }

  // Folders for the installer: this test's folder as the temporary one, and a private
  // fallback under a stand-in application data folder.
  InstallerFolders folders() const { return {folder_, folder_ / "data" / "update-tmp"}; }

  // A fresh tmpfs mounted with noexec, or an empty path when this process may not mount (not
  // root, or no mount rights in the container).
  fs::path noexec_mount(const std::string& name) {
    const fs::path where = folder_ / name;
    fs::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "size=4m,mode=0700") !=
        0) {
      return {};
    }
    mounts_.push_back(where);
    return where;
  }

  // The installer folders left in base.
  static std::vector<fs::path> update_folders(const fs::path& base) {
    std::vector<fs::path> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(base, ignored)) {
      if (entry.path().filename().string().starts_with("quenbrastile-update-")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777U;
  }

  fs::path folder_;
  std::vector<fs::path> made_;
  std::vector<fs::path> mounts_;
};

TEST_F(InstallerTest, writes_the_parts_into_a_new_private_folder_as_an_executable_file) {
  const std::vector<std::string_view> parts{"#!/bin/sh\n", "exit 0", "\n"};
  const auto written = write_installer("quenbrastile_1.3.0_x86_64-setup.run", parts, folders());
  ASSERT_TRUE(written) << written.error().reason();
  made_.push_back(*written);
  EXPECT_EQ(written->filename(), "quenbrastile_1.3.0_x86_64-setup.run");
  EXPECT_EQ(written->parent_path().parent_path(), folder_) << "the temporary folder allows running programs";
  EXPECT_FALSE(fs::exists(folder_ / "data")) << "the fallback is made only when needed";

  struct stat folder_info {};
  ASSERT_EQ(::stat(written->parent_path().c_str(), &folder_info), 0);
  EXPECT_EQ(folder_info.st_mode & 0777U, 0700U);
  struct stat file_info {};
  ASSERT_EQ(::stat(written->c_str(), &file_info), 0);
  EXPECT_EQ(file_info.st_mode & 0777U, 0700U);
  std::ifstream in(*written, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "#!/bin/sh\nexit 0\n");

  // A second installation gets a folder of its own.
  const auto again = write_installer("quenbrastile_1.3.0_x86_64-setup.run", parts, folders());
  ASSERT_TRUE(again);
  made_.push_back(*again);
  EXPECT_NE(again->parent_path(), written->parent_path());
}

TEST_F(InstallerTest, a_name_that_is_not_a_plain_file_name_is_replaced) {
  for (const std::string_view name : {"../escape", "", ".hidden", "a/b"}) {
    const auto written = write_installer(name, std::vector<std::string_view>{"x"}, folders());
    ASSERT_TRUE(written) << name;
    made_.push_back(*written);
    EXPECT_EQ(written->filename(), "installer.run") << name;
  }
}

TEST_F(InstallerTest, starts_the_installer_with_the_update_arguments_and_ends_the_program) {
  const fs::path marker = folder_ / "started";
  const std::string text = script(marker);
  int end_requests = 0;
  auto installer = make_update_installer(
      [&] {
        ++end_requests;
        return false;
      },
      folders());
  const auto outcome = installer->install("setup.sh", std::vector<std::string_view>{text});
  ASSERT_TRUE(outcome) << outcome.error().reason();
  EXPECT_EQ(*outcome, InstallOutcome::kProgramKept);
  EXPECT_EQ(end_requests, 1);

  const std::string seen = wait_for(marker);
  ASSERT_FALSE(seen.empty()) << "the installer did not run";
  // Exactly these arguments, each one argument: the installer waits for this process to end.
  EXPECT_EQ(seen,
            "--passive\n--update\n--pid=" + std::to_string(::getpid()) + "\n" + working_folder(seen) + "\n");
  const std::string cwd = working_folder(seen);
  EXPECT_EQ(fs::path(cwd).parent_path(), folder_) << cwd;
  EXPECT_TRUE(cwd.find("quenbrastile-update-") != std::string::npos) << cwd;
  made_.push_back(fs::path(cwd) / "setup.sh");

  auto ending = make_update_installer([] { return true; }, folders());
  const fs::path marker2 = folder_ / "started-again";
  const auto ended = ending->install("setup.sh", std::vector<std::string_view>{script(marker2)});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, InstallOutcome::kProgramEnding);
  const std::string seen_again = wait_for(marker2);
  ASSERT_FALSE(seen_again.empty());
  made_.push_back(fs::path(working_folder(seen_again)) / "setup.sh");
}

TEST_F(InstallerTest, reports_an_installer_that_cannot_be_started_and_leaves_no_folder_behind) {
  int end_requests = 0;
  auto installer = make_update_installer(
      [&] {
        ++end_requests;
        return true;
      },
      folders());
  // Bytes the system cannot run: no interpreter line, no executable format.
  const auto outcome =
      installer->install("setup.run", std::vector<std::string_view>{"\x01\x02\x03 not a program"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(end_requests, 0) << "the program stays when the installer did not start";
  EXPECT_TRUE(update_folders(folder_).empty()) << "the installer's folder is removed again";

  const auto missing = start_detached(folder_ / "no-such-program", kInstallerSwitches);
  EXPECT_FALSE(missing);
}

TEST_F(InstallerTest, a_noexec_temporary_folder_falls_back_to_a_private_folder_of_the_program) {
  const fs::path noexec = noexec_mount("noexec-tmp");
  if (noexec.empty()) {
    GTEST_SKIP() << "mounting a noexec tmpfs was refused (the test needs root with mount rights)";
  }
  ASSERT_EQ(allows_execution(noexec).value(), false);
  ASSERT_EQ(allows_execution(folder_).value(), true);
  const InstallerFolders where{noexec, folder_ / "data" / "update-tmp"};

  // The installer lands under the fallback, in a fresh 0700 folder, and runs from there.
  const fs::path marker = folder_ / "started";
  auto installer = make_update_installer([] { return false; }, where);
  const auto outcome = installer->install("quenbrastile_2.0.0_x86_64-setup.run",
                                          std::vector<std::string_view>{script(marker)});
  ASSERT_TRUE(outcome) << outcome.error().reason();
  const std::string seen = wait_for(marker);
  ASSERT_FALSE(seen.empty()) << "the installer did not run";
  const fs::path cwd = working_folder(seen);
  EXPECT_EQ(cwd.parent_path(), where.private_fallback);
  EXPECT_EQ(mode_of(where.private_fallback), 0700U);
  EXPECT_EQ(mode_of(cwd), 0700U);
  EXPECT_EQ(mode_of(cwd / "quenbrastile_2.0.0_x86_64-setup.run"), 0700U);
  EXPECT_TRUE(update_folders(noexec).empty());

  // An existing fallback that others could read is narrowed; a failed start removes its folder.
  fs::permissions(where.private_fallback, fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
  const auto failed = installer->install("setup.run", std::vector<std::string_view>{"\x01 not a program"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(mode_of(where.private_fallback), 0700U);
  EXPECT_EQ(update_folders(where.private_fallback), std::vector<fs::path>{cwd})
      << "only the started one is left";

  // A fallback that is a link (someone else's folder) is refused, and so is a fallback on a
  // file system that does not allow running programs either.
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, folder_ / "linked");
  const auto linked =
      write_installer("setup.run", std::vector<std::string_view>{"x"}, {noexec, folder_ / "linked"});
  ASSERT_FALSE(linked);
  EXPECT_TRUE(update_folders(elsewhere).empty());
  const auto nowhere =
      write_installer("setup.run", std::vector<std::string_view>{"x"}, {noexec, noexec / "update-tmp"});
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().reason().find("allows running programs"), std::string::npos)
      << nowhere.error().reason();
}

TEST_F(InstallerTest, leftover_installer_folders_of_this_user_go_unless_an_installer_runs_from_one) {
  const InstallerFolders where = folders();
  fs::create_directories(where.private_fallback);
  auto folder = [](const fs::path& path) {
    fs::create_directories(path);
    std::ofstream(path / "setup.run") << "installer";
    return path;
  };
  const fs::path done_tmp = folder(where.temporary / "quenbrastile-update-Ab12Cd");
  const fs::path done_private = folder(where.private_fallback / "quenbrastile-update-Zz99yy");
  const fs::path running = folder(where.temporary / "quenbrastile-update-RunNow");
  // Names and kinds the program never makes, and what a link would lead to.
  const fs::path other_name = folder(where.temporary / "quenbrastile-update-longer-name");
  const fs::path unrelated = folder(where.temporary / "someone-else");
  const fs::path target = folder(folder_ / "link-target");
  fs::create_directory_symlink(target, where.temporary / "quenbrastile-update-Linked");
  std::ofstream(where.temporary / "quenbrastile-update-AFile1") << "a file";
  std::vector<fs::path> kept{other_name, unrelated, target / "setup.run",
                             where.temporary / "quenbrastile-update-AFile1"};
  if (::geteuid() == 0) {
    const fs::path foreign = folder(where.temporary / "quenbrastile-update-NotMe1");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    kept.push_back(foreign);
  }

  // The update guard of a running installer holds a shared lock on its folder.
  const int guard = ::open(running.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(guard, 0);
  ASSERT_EQ(::flock(guard, LOCK_SH), 0);

  auto removed = remove_leftover_installers(where);
  ASSERT_TRUE(removed) << removed.error().reason();
  std::sort(removed->begin(), removed->end());
  std::vector<fs::path> expected{done_private, done_tmp};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*removed, expected);
  EXPECT_FALSE(fs::exists(done_tmp));
  EXPECT_FALSE(fs::exists(done_private));
  EXPECT_TRUE(fs::exists(running / "setup.run")) << "an installer still runs from it";
  EXPECT_TRUE(fs::is_symlink(where.temporary / "quenbrastile-update-Linked"));
  for (const auto& path : kept) {
    EXPECT_TRUE(fs::exists(path)) << path;
  }

  // Once that installer has ended, its folder goes at the next start.
  ::close(guard);
  removed = remove_leftover_installers(where);
  ASSERT_TRUE(removed) << removed.error().reason();
  EXPECT_EQ(*removed, std::vector<fs::path>{running});
  // A missing fallback folder is no failure: most users never needed one.
  EXPECT_TRUE(remove_leftover_installers({folder_ / "absent", folder_ / "absent-too"}));
}

} // namespace
} // namespace qb::platform
