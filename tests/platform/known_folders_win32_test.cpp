#include <cstdlib>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "wine.h"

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

// Windows lets the user (or a policy) move Downloads anywhere: another drive, a network share,
// a synced folder, under any name. So what holds everywhere is only that it is a folder of its
// own, given as a full path, that is neither the application data folder nor inside it, and that
// asking again gives the same answer. Wine keeps the default layout, which is checked there too.
TEST(KnownFolders, downloads_is_the_users_downloads_folder) {
  const auto folder = downloads_dir();
  ASSERT_TRUE(folder.has_value()) << folder.error().reason();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_FALSE(folder->filename().empty());
  std::error_code error;
  EXPECT_TRUE(!fs::exists(*folder, error) || fs::is_directory(*folder, error));

  const auto app_data = app_data_dir();
  ASSERT_TRUE(app_data.has_value());
  EXPECT_NE(folder->lexically_normal(), app_data->lexically_normal());
  const fs::path inside = folder->lexically_relative(*app_data);
  EXPECT_TRUE(inside.empty() || *inside.begin() == "..") << inside;
  EXPECT_EQ(downloads_dir().value(), *folder);

  if (qb::testing::running_under_wine()) {
    EXPECT_EQ(folder->filename(), fs::path("Downloads"));
    EXPECT_TRUE(fs::equivalent(folder->parent_path(), environment_path("USERPROFILE")));
  }
}

} // namespace
} // namespace qb::platform
