#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qb-files-" + std::to_string(process_id()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directories(dir_));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  [[nodiscard]] fs::path at(const std::string& name) const { return dir_ / name; }

  static void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Another program's handle on `path` that lets others read it but not replace or delete it,
  // as a virus scanner or a backup tool may hold one.
  static HANDLE hold_without_delete_sharing(const fs::path& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  fs::path dir_;
};

TEST_F(FilesTest, replace_file_swaps_in_the_whole_content_and_leaves_no_temporary) {
  const auto target = at("state.json");
  const auto temp = at(".state.json." + std::to_string(process_id()) + ".tmp");

  // Both a new target and an existing one; the content includes a NUL byte.
  const std::string first("first\0version", 13);
  ASSERT_TRUE(replace_file(target, temp, first).has_value());
  EXPECT_EQ(read_text(target), first);

  const std::array<std::byte, 3> second{std::byte{0x00}, std::byte{0xff}, std::byte{0x0a}};
  ASSERT_TRUE(replace_file(target, temp, second).has_value());
  EXPECT_EQ(read_text(target), std::string("\x00\xff\n", 3));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, replace_file_refuses_an_existing_temporary_and_touches_neither_file) {
  const auto target = at("state.json");
  const auto temp = at("state.tmp");
  write_text(target, "old");
  write_text(temp, "someone else's");

  const Result<void, FileError> result = replace_file(target, temp, std::string_view("new"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step(), FileStep::kCreate);
  EXPECT_TRUE(result.error().reason().starts_with("create failed: ")) << result.error().reason();
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(read_text(temp), "someone else's");
}

TEST_F(FilesTest, a_failed_move_removes_the_temporary_and_keeps_the_target) {
  // A non-empty folder cannot be replaced by a file; nor can a file that another handle holds
  // without sharing deletion.
  const auto folder = at("occupied");
  fs::create_directory(folder);
  write_text(folder / "inside", "kept");
  const auto held = at("held.json");
  write_text(held, "old");
  const HANDLE holder = hold_without_delete_sharing(held);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  for (const auto& target : {folder, held}) {
    SCOPED_TRACE(target.filename().string());
    const auto temp = at("replacement.tmp");
    const auto result = replace_file(target, temp, std::string_view("new"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().step(), FileStep::kRename);
    EXPECT_TRUE(result.error().reason().starts_with("rename failed: ")) << result.error().reason();
    EXPECT_FALSE(fs::exists(temp));
  }
  CloseHandle(holder);
  EXPECT_EQ(read_text(folder / "inside"), "kept");
  EXPECT_EQ(read_text(held), "old");
}

TEST_F(FilesTest, create_new_file_writes_the_whole_file_and_refuses_an_existing_one) {
  const auto path = at("export.json");
  ASSERT_TRUE(create_new_file(path, std::string_view("{}")).has_value());
  EXPECT_EQ(read_text(path), "{}");

  const auto again = create_new_file(path, std::string_view("other"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().step(), FileStep::kCreate);
  EXPECT_EQ(read_text(path), "{}");
  // Nothing but the file itself: no hidden temporary is left behind either time.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// While the file is written, its temporary file sits in the same folder (the user's Downloads,
// for an export) under a dot name, which Windows does not hide by itself: it must carry the
// hidden attribute, and the finished file must not. (Wine reports every dot name as hidden, so
// there this shows only the second half.)
TEST_F(FilesTest, create_new_file_hides_its_temporary_file_but_not_the_file) {
  const auto path = at("export.json");
  const std::string content(64U << 20U, 'x'); // large enough to be caught while it is written
  auto writer = std::async(std::launch::async, [&] { return create_new_file(path, content); });
  int seen = 0;
  int shown = 0;
  while (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((dir_ / L".export.json.*.tmp").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      ++seen;
      shown += (found.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) == 0 ? 1 : 0;
      FindClose(search);
    }
  }
  ASSERT_TRUE(writer.get().has_value());
  EXPECT_GT(seen, 0) << "the temporary file was never seen";
  EXPECT_EQ(shown, 0);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0U);
  EXPECT_EQ(fs::file_size(path), content.size());
}

TEST_F(FilesTest, create_new_file_fails_in_a_missing_folder_without_leaving_anything) {
  const auto result = create_new_file(at("absent") / "export.json", std::string_view("{}"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step(), FileStep::kCreate);
  EXPECT_FALSE(fs::exists(at("absent")));
}

TEST_F(FilesTest, read_file_limited_honours_the_limit_exactly) {
  write_text(at("ten"), std::string(10, 'a'));
  write_text(at("empty"), "");
  fs::create_directory(at("folder"));

  struct Case {
    const char* name;
    std::string file;
    std::size_t limit;
    enum { kContent, kMissing, kFailure } outcome;
  };
  const Case cases[] = {
      {"exactly the limit", "ten", 10, Case::kContent},
      {"under the limit", "ten", 11, Case::kContent},
      {"one byte over", "ten", 9, Case::kFailure},
      {"empty file, zero limit", "empty", 0, Case::kContent},
      {"missing file", "absent", 10, Case::kMissing},
      {"missing folder", "absent/inner", 10, Case::kMissing},
      {"a folder", "folder", 10, Case::kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_file_limited(at(c.file), c.limit);
    switch (c.outcome) {
    case Case::kContent:
      ASSERT_TRUE(read.has_value()) << read.error().reason();
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ(**read, read_text(at(c.file)));
      break;
    case Case::kMissing:
      ASSERT_TRUE(read.has_value()) << read.error().reason();
      EXPECT_FALSE(read->has_value());
      break;
    case Case::kFailure:
      EXPECT_FALSE(read.has_value());
      break;
    }
  }
}

TEST_F(FilesTest, read_file_limited_reads_a_file_another_program_holds_open) {
  const auto path = at("state.json");
  write_text(path, "held");
  const HANDLE holder = hold_without_delete_sharing(path);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const auto read = read_file_limited(path, 100);
  CloseHandle(holder);
  ASSERT_TRUE(read.has_value() && read->has_value()) << (read ? "" : read.error().reason());
  EXPECT_EQ(**read, "held");
}

TEST_F(FilesTest, remove_file_tells_whether_the_file_existed) {
  write_text(at("leftover.tmp"), "x");
  EXPECT_EQ(remove_file(at("leftover.tmp")), Result<bool>(true));
  EXPECT_FALSE(fs::exists(at("leftover.tmp")));
  EXPECT_EQ(remove_file(at("leftover.tmp")), Result<bool>(false));
  EXPECT_EQ(remove_file(at("absent") / "leftover.tmp"), Result<bool>(false));

  fs::create_directory(at("folder"));
  EXPECT_FALSE(remove_file(at("folder")).has_value());
}

TEST_F(FilesTest, ensure_dir_creates_missing_folders_and_accepts_existing_ones) {
  const auto nested = at("a") / "b" / "c";
  ASSERT_TRUE(ensure_dir(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(ensure_dir(nested).has_value());

  write_text(at("file"), "x");
  const auto blocked = ensure_dir(at("file") / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().reason().find("create folder failed"), std::string::npos)
      << blocked.error().reason();
}

TEST(ProcessId, is_this_process) {
  EXPECT_EQ(process_id(), static_cast<std::uint64_t>(GetCurrentProcessId()));
}

} // namespace
} // namespace qb::platform
