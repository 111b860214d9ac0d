#include "lib/window_state.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace qb {
namespace {

namespace fs = std::filesystem;

class WindowStateFile : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb-window-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / std::string(kWindowStateFile);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }

  fs::path dir_;
  fs::path file_;
};

TEST_F(WindowStateFile, survives_a_write_and_read) {
  const WindowGeometry geometry{1100, 700, -20, 35, true};
  ASSERT_TRUE(write_window_state(file_, geometry).has_value());
  EXPECT_EQ(read_window_state(file_), geometry);
  // Written whole through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WindowStateFile, is_ignored_when_missing_damaged_or_implausible) {
  EXPECT_FALSE(read_window_state(file_).has_value());
  const std::string good = R"({"main":{"width":800,"height":600,"x":1,"y":2,"maximized":false}})";
  write(good);
  ASSERT_TRUE(read_window_state(file_).has_value());
  const std::string bad[] = {
      "",
      "{",
      "null",
      "[]",
      R"({"about":{"width":800,"height":600,"x":1,"y":2,"maximized":false}})",
      R"({"main":{"width":0,"height":600,"x":1,"y":2,"maximized":false}})",
      R"({"main":{"width":800,"height":-5,"x":1,"y":2,"maximized":false}})",
      R"({"main":{"width":800.5,"height":600,"x":1,"y":2,"maximized":false}})",
      R"({"main":{"width":"800","height":600,"x":1,"y":2,"maximized":false}})",
      R"({"main":{"width":800,"height":600,"x":99999999999,"y":2,"maximized":false}})",
      R"({"main":{"width":800,"height":600,"x":1,"y":2}})",
      R"({"main":{"width":800,"height":600,"x":1,"y":2,"maximized":1}})",
      good.substr(0, good.size() - 3),
      std::string(kWindowStateMaxBytes + 1, ' ') + good,
  };
  for (const auto& text : bad) {
    write(text);
    EXPECT_FALSE(read_window_state(file_).has_value()) << text.substr(0, 80);
  }
}

TEST_F(WindowStateFile, replaces_a_damaged_file_whole) {
  write("{ not json");
  const WindowGeometry geometry{640, 400, 0, 0, false};
  ASSERT_TRUE(write_window_state(file_, geometry).has_value());
  EXPECT_EQ(read_window_state(file_), geometry);
}

TEST_F(WindowStateFile, fails_without_its_folder_and_creates_nothing) {
  const auto missing = dir_ / "gone" / std::string(kWindowStateFile);
  EXPECT_FALSE(write_window_state(missing, WindowGeometry{800, 600, 0, 0, false}).has_value());
  EXPECT_FALSE(fs::exists(missing.parent_path()));
}

} // namespace
} // namespace qb
