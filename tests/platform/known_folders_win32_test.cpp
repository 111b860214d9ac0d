#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/known_folders.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

fs::path environment_path(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? fs::path(value) : fs::path();
}

TEST(KnownFolders, app_data_is_the_identifier_inside_the_roaming_application_data_folder) {
  const auto folder = app_data_dir();
  ASSERT_TRUE(folder.has_value()) << folder.error().reason();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(folder->filename(), fs::path("com.quenbrastile.desktop"));
  // Windows publishes the same roaming folder as %APPDATA% to every process.
  const fs::path roaming = environment_path("APPDATA");
  ASSERT_FALSE(roaming.empty());
  EXPECT_TRUE(fs::equivalent(folder->parent_path(), roaming));
}

TEST(KnownFolders, downloads_is_the_users_downloads_folder) {
  const auto folder = downloads_dir();
  ASSERT_TRUE(folder.has_value()) << folder.error().reason();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(folder->filename(), fs::path("Downloads"));
  EXPECT_TRUE(fs::equivalent(folder->parent_path(), environment_path("USERPROFILE")));
  EXPECT_NE(*folder, *app_data_dir());
}

} // namespace
} // namespace qb::platform
