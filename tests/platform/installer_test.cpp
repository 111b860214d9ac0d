#include "platform/installer.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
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

  fs::path folder_;
  std::vector<fs::path> made_;
};

TEST_F(InstallerTest, writes_the_parts_into_a_new_private_folder_as_an_executable_file) {
  const std::vector<std::string_view> parts{"#!/bin/sh\n", "exit 0", "\n"};
  const auto written = write_installer("quenbrastile_1.3.0_x64-setup.exe", parts);
  ASSERT_TRUE(written) << written.error().reason();
  made_.push_back(*written);
  EXPECT_EQ(written->filename(), "quenbrastile_1.3.0_x64-setup.exe");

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
  const auto again = write_installer("quenbrastile_1.3.0_x64-setup.exe", parts);
  ASSERT_TRUE(again);
  made_.push_back(*again);
  EXPECT_NE(again->parent_path(), written->parent_path());
}

TEST_F(InstallerTest, a_name_that_is_not_a_plain_file_name_is_replaced) {
  for (const std::string_view name : {"../escape", "", ".hidden", "a/b"}) {
    const auto written = write_installer(name, std::vector<std::string_view>{"x"});
    ASSERT_TRUE(written) << name;
    made_.push_back(*written);
    EXPECT_EQ(written->filename(), "installer") << name;
  }
}

TEST_F(InstallerTest, starts_the_installer_with_the_update_arguments_and_ends_the_program) {
  const fs::path marker = folder_ / "started";
  const std::string text = script(marker);
  int end_requests = 0;
  auto installer = make_update_installer([&] {
    ++end_requests;
    return false;
  });
  const auto outcome = installer->install("setup.sh", std::vector<std::string_view>{text});
  ASSERT_TRUE(outcome) << outcome.error().reason();
  EXPECT_EQ(*outcome, InstallOutcome::kProgramKept);
  EXPECT_EQ(end_requests, 1);

  const std::string seen = wait_for(marker);
  ASSERT_FALSE(seen.empty()) << "the installer did not run";
  EXPECT_EQ(seen, "/P\n/UPDATE\n" + working_folder(seen) + "\n");
  const std::string cwd = working_folder(seen);
  EXPECT_TRUE(cwd.find("quenbrastile-update-") != std::string::npos) << cwd;
  made_.push_back(fs::path(cwd) / "setup.sh");

  auto ending = make_update_installer([] { return true; });
  const fs::path marker2 = folder_ / "started-again";
  const auto ended = ending->install("setup.sh", std::vector<std::string_view>{script(marker2)});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, InstallOutcome::kProgramEnding);
  const std::string seen_again = wait_for(marker2);
  ASSERT_FALSE(seen_again.empty());
  made_.push_back(fs::path(working_folder(seen_again)) / "setup.sh");
}

TEST_F(InstallerTest, reports_an_installer_that_cannot_be_started) {
  int end_requests = 0;
  auto installer = make_update_installer([&] {
    ++end_requests;
    return true;
  });
  // Bytes the system cannot run: no interpreter line, no executable format.
  const auto outcome =
      installer->install("setup.exe", std::vector<std::string_view>{"\x01\x02\x03 not a program"});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(end_requests, 0) << "the program stays when the installer did not start";

  const auto missing = start_detached(folder_ / "no-such-program", kInstallerArguments);
  EXPECT_FALSE(missing);
}

} // namespace
} // namespace qb::platform
