#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "helper_path_win32.h"
#include "platform/files.h"
#include "platform/installer.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class InstallerTest : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qb-installer-" + std::to_string(process_id()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "temp");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  [[nodiscard]] InstallerFolders folders() const { return {base_ / "temp", base_ / "private"}; }

  // The folders the installer facility made under the temporary folder.
  [[nodiscard]] std::vector<fs::path> made_folders() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(base_ / "temp")) {
      out.push_back(entry.path());
    }
    return out;
  }

  fs::path base_;
};

TEST_F(InstallerTest, the_arguments_are_the_passive_update_switches_and_this_process) {
  EXPECT_EQ(installer_arguments(4242), (std::vector<std::string>{"/P", "/UPDATE", "/PID=4242"}));
}

TEST_F(InstallerTest, writes_the_parts_into_a_new_folder_of_its_own_each_time) {
  const std::vector<std::string_view> parts{"MZ", std::string_view("\0\x01", 2), "rest"};
  const auto first = write_installer("quenbrastile_1.3.0_x64-setup.exe", parts, folders());
  ASSERT_TRUE(first.has_value()) << first.error().reason();
  EXPECT_EQ(first->filename(), fs::path("quenbrastile_1.3.0_x64-setup.exe"));
  EXPECT_EQ(first->parent_path().parent_path(), base_ / "temp");
  EXPECT_EQ(read_text(*first), std::string("MZ\0\x01rest", 8));

  const auto second = write_installer("quenbrastile_1.3.0_x64-setup.exe", parts, folders());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->parent_path(), second->parent_path());
  EXPECT_EQ(made_folders().size(), 2U);
}

TEST_F(InstallerTest, only_a_plain_program_name_is_kept) {
  const struct {
    const char* given;
    const char* written;
  } cases[] = {
      {"setup.exe", "setup.exe"},
      {"Setup.EXE", "Setup.EXE"},
      {"..\\..\\evil.exe", "installer.exe"},
      {"../evil.exe", "installer.exe"},
      {"C:evil.exe", "installer.exe"},
      {".exe", "installer.exe"},
      {"setup.msi", "installer.exe"},
      {"setup.exe.txt", "installer.exe"},
      {"setup exe", "installer.exe"},
      {"", "installer.exe"},
  };
  const std::vector<std::string_view> parts{"MZ"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto written = write_installer(c.given, parts, folders());
    ASSERT_TRUE(written.has_value()) << written.error().reason();
    EXPECT_EQ(written->filename(), fs::path(c.written));
    EXPECT_EQ(written->parent_path().parent_path(), base_ / "temp");
  }
}

TEST_F(InstallerTest, without_a_temporary_folder_the_private_folder_is_used) {
  InstallerFolders gone{base_ / "no-such-temp", base_ / "private"};
  const auto written = write_installer("setup.exe", std::vector<std::string_view>{"MZ"}, gone);
  ASSERT_TRUE(written.has_value()) << written.error().reason();
  EXPECT_EQ(written->parent_path().parent_path(), base_ / "private");
}

TEST_F(InstallerTest, starts_the_installer_with_the_update_arguments_and_ends_the_program) {
  const std::string program = read_text(testing::helper_program());
  ASSERT_FALSE(program.empty());
  bool asked_to_end = false;
  auto installer = make_update_installer(
      [&] {
        asked_to_end = true;
        return true;
      },
      folders());
  const std::vector<std::string_view> parts{std::string_view(program).substr(0, 1000),
                                            std::string_view(program).substr(1000)};
  const auto outcome = installer->install("quenbrastile_1.3.0_x64-setup.exe", parts);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().reason();
  EXPECT_EQ(*outcome, InstallOutcome::kProgramEnding);
  EXPECT_TRUE(asked_to_end);

  // The installer records its working folder and arguments once it runs.
  const auto folders_made = made_folders();
  ASSERT_EQ(folders_made.size(), 1U);
  const auto record = folders_made[0] / "started.txt";
  for (int i = 0; i < 400 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(fs::exists(record)) << "the installer did not start";
  std::istringstream lines(read_text(record));
  std::string folder;
  std::getline(lines, folder);
  EXPECT_TRUE(fs::equivalent(fs::path(folder), folders_made[0])) << folder;
  std::vector<std::string> arguments;
  for (std::string line; std::getline(lines, line);) {
    arguments.push_back(line);
  }
  EXPECT_EQ(arguments, installer_arguments(static_cast<long long>(GetCurrentProcessId())));
}

TEST_F(InstallerTest, reports_an_installer_that_cannot_be_started_and_leaves_no_folder_behind) {
  bool asked_to_end = false;
  auto installer = make_update_installer(
      [&] {
        asked_to_end = true;
        return true;
      },
      folders());
  const std::vector<std::string_view> parts{"this is not a program"};
  const auto outcome = installer->install("setup.exe", parts);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_NE(outcome.error().reason().find("could not be started"), std::string::npos)
      << outcome.error().reason();
  EXPECT_FALSE(asked_to_end);
  EXPECT_TRUE(made_folders().empty());
}

TEST_F(InstallerTest, leftover_installer_folders_are_removed_and_nothing_else) {
  const auto written = write_installer("setup.exe", std::vector<std::string_view>{"MZ"}, folders());
  ASSERT_TRUE(written.has_value());
  const fs::path ours = written->parent_path();
  const fs::path temp = base_ / "temp";
  fs::create_directories(temp / "quenbrastile-update-short");
  fs::create_directories(temp / "someone-else");
  std::ofstream(temp / "quenbrastile-update-0123456789abcdef") << "a file of that name";
  fs::create_directories(base_ / "private" / "quenbrastile-update-fedcba9876543210" / "inner");

  const auto removed = remove_leftover_installers(folders());
  ASSERT_TRUE(removed.has_value()) << removed.error().reason();
  EXPECT_EQ(removed->size(), 2U);
  EXPECT_FALSE(fs::exists(ours));
  EXPECT_FALSE(fs::exists(base_ / "private" / "quenbrastile-update-fedcba9876543210"));
  EXPECT_TRUE(fs::exists(temp / "quenbrastile-update-short"));
  EXPECT_TRUE(fs::exists(temp / "someone-else"));
  EXPECT_TRUE(fs::is_regular_file(temp / "quenbrastile-update-0123456789abcdef"));
}

TEST_F(InstallerTest, start_detached_quotes_each_argument_so_it_arrives_unchanged) {
  const auto folder = base_ / "temp" / "quoting";
  fs::create_directories(folder);
  const auto program = folder / "helper.exe";
  fs::copy_file(testing::helper_program(), program);
  const std::vector<std::string_view> arguments{"/P",       "two words",  "",
                                                "a\"quote", "trailing\\", "back\\\\\"slash"};
  ASSERT_TRUE(start_detached(program, arguments).has_value());
  const auto record = folder / "started.txt";
  for (int i = 0; i < 400 && !fs::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(fs::exists(record)) << "the program did not start";
  std::istringstream lines(read_text(record));
  std::string line;
  std::getline(lines, line); // The working folder.
  std::vector<std::string> seen;
  while (std::getline(lines, line)) {
    seen.push_back(line);
  }
  EXPECT_EQ(seen, std::vector<std::string>(arguments.begin(), arguments.end()));
}

} // namespace
} // namespace qb::platform
