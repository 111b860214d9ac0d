#include "platform/install_layout.h"

#include <fstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

// A per-user install folder as the installer leaves it after installing 0.1.0 and then 0.2.0:
// both version folders, "current" naming 0.2.0, plus things that are not version folders.
class InstallLayoutTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-layout-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::path(pattern) / "quenbrastile";
    for (const char* version : {"0.1.0", "0.2.0"}) {
      add_version(version);
    }
    fs::create_directory_symlink("0.2.0", root_ / "current");
    // An installation in progress, a folder the user made, a stray file.
    add_version(".install-0.3.0.Ab12Cd");
    fs::create_directories(root_ / "notes");
    std::ofstream(root_ / "README") << "mine";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_.parent_path(), ignored);
  }

  void add_version(const std::string& name) {
    fs::create_directories(root_ / name / "bin");
    std::ofstream(root_ / name / "bin" / "quenbrastile") << "program";
    std::ofstream(root_ / name / std::string(kInstalledVersionMarker)) << name << "\n";
  }

  [[nodiscard]] fs::path program(const std::string& version) const {
    return root_ / version / "bin" / "quenbrastile";
  }

  fs::path root_;
};

TEST_F(InstallLayoutTest, TheCurrentVersionRemovesOnlyTheOtherMarkedVersionFolders) {
  auto removed = remove_superseded_versions(program("0.2.0"));
  ASSERT_TRUE(removed) << removed.error().reason();
  EXPECT_EQ(*removed, std::vector<fs::path>{fs::canonical(root_) / "0.1.0"});
  EXPECT_FALSE(fs::exists(root_ / "0.1.0"));
  for (const char* kept : {"0.2.0/bin/quenbrastile", "current", ".install-0.3.0.Ab12Cd", "notes", "README"}) {
    EXPECT_TRUE(fs::exists(root_ / kept)) << kept;
  }
  // Started through the launcher link, the program sees the same folder.
  add_version("0.1.0");
  fs::create_symlink(root_ / "current" / "bin" / "quenbrastile", root_ / "launcher");
  removed = remove_superseded_versions(root_ / "launcher");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 1U);
}

TEST_F(InstallLayoutTest, NothingIsRemovedUnlessTheProgramRunsFromTheCurrentInstalledVersion) {
  // An older copy still running after the switch, a build folder, and a folder without the
  // installer's marker must never clear anything.
  fs::create_directories(root_.parent_path() / "build");
  std::ofstream(root_.parent_path() / "build" / "quenbrastile") << "program";
  fs::remove(root_ / "0.2.0" / std::string(kInstalledVersionMarker));
  for (const fs::path& running :
       {program("0.1.0"), root_.parent_path() / "build" / "quenbrastile", program("0.2.0")}) {
    auto removed = remove_superseded_versions(running);
    ASSERT_TRUE(removed) << removed.error().reason();
    EXPECT_TRUE(removed->empty()) << running;
  }
  EXPECT_TRUE(fs::exists(root_ / "0.1.0"));
}

TEST_F(InstallLayoutTest, WaitsForTheNextStartWhileAnInstallerHoldsTheLock) {
  const int fd = ::open((root_ / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto removed = remove_superseded_versions(program("0.2.0"));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->empty());
  EXPECT_TRUE(fs::exists(root_ / "0.1.0"));
  ::close(fd);
  removed = remove_superseded_versions(program("0.2.0"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->size(), 1U);
}

} // namespace
} // namespace qb::platform
