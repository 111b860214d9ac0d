#include "platform/files.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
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

  static unsigned permissions_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777U;
  }

  // Runs `write` in a child process whose file size limit is `limit` bytes, so a write beyond it
  // fails with EFBIG (SIGXFSZ is ignored). Root is subject to this limit too, so the failure is
  // reliable where permission tricks are not. Returns the step that failed, or nullopt.
  static std::optional<FileStep> with_file_size_limit(rlim_t limit,
                                                      const std::function<Result<void, FileError>()>& write) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit small{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
        ::_exit(100);
      }
      const auto result = write();
      ::_exit(result ? 101 : static_cast<int>(result.error().step()));
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_NE(code, 100) << "setrlimit failed in the child";
    if (code >= 100) {
      return std::nullopt;
    }
    return static_cast<FileStep>(code);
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
  EXPECT_EQ(permissions_of(target), 0600U);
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

TEST_F(FilesTest, a_failed_rename_removes_the_temporary_and_keeps_the_target) {
  // A non-empty directory cannot be replaced by a file.
  const auto target = at("occupied");
  fs::create_directory(target);
  write_text(target / "inside", "kept");
  const auto temp = at("occupied.tmp");

  const auto result = replace_file(target, temp, std::string_view("new"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step(), FileStep::kRename);
  EXPECT_TRUE(result.error().reason().starts_with("rename failed: ")) << result.error().reason();
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read_text(target / "inside"), "kept");
}

TEST_F(FilesTest, a_failed_write_keeps_the_temporary_and_the_old_target) {
  const auto target = at("state.json");
  const auto temp = at("state.tmp");
  write_text(target, "old");
  const std::string big(8192, 'x');

  const auto failed = with_file_size_limit(1024, [&] { return replace_file(target, temp, big); });
  ASSERT_TRUE(failed.has_value()) << "the write unexpectedly succeeded";
  EXPECT_EQ(*failed, FileStep::kWrite);
  EXPECT_EQ(read_text(target), "old");
  ASSERT_TRUE(fs::exists(temp)); // The caller's rule decides what happens to it.
  EXPECT_LE(fs::file_size(temp), 1024U);
}

// Both ways create_new_file can go: through an unnamed file where the file system has them
// (the usual case here), and through a hidden temporary name where it has not.
constexpr std::array<NewFileMethod, 2> kNewFileMethods{NewFileMethod::kUnnamedWhenSupported,
                                                       NewFileMethod::kHiddenName};

TEST_F(FilesTest, create_new_file_writes_a_private_file_and_refuses_an_existing_one) {
  for (const auto method : kNewFileMethods) {
    SCOPED_TRACE(method == NewFileMethod::kHiddenName ? "hidden name" : "unnamed file");
    const auto path = at(method == NewFileMethod::kHiddenName ? "hidden.json" : "unnamed.json");
    ASSERT_TRUE(create_new_file(path, std::string_view("{}"), method).has_value());
    EXPECT_EQ(read_text(path), "{}");
    EXPECT_EQ(permissions_of(path), 0600U);

    const auto again = create_new_file(path, std::string_view("other"), method);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().step(), FileStep::kCreate);
    EXPECT_EQ(read_text(path), "{}");
  }
  // Nothing but the two files: no hidden temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"hidden.json", "unnamed.json"}));
}

TEST_F(FilesTest, create_new_file_removes_a_partly_written_file) {
  for (const auto method : kNewFileMethods) {
    SCOPED_TRACE(method == NewFileMethod::kHiddenName ? "hidden name" : "unnamed file");
    const auto path = at("export.json");
    const std::string big(8192, 'x');
    const auto failed = with_file_size_limit(1024, [&] { return create_new_file(path, big, method); });
    ASSERT_TRUE(failed.has_value()) << "the write unexpectedly succeeded";
    EXPECT_EQ(*failed, FileStep::kWrite);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::is_empty(dir_)) << "the hidden temporary file is removed too";
  }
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

TEST_F(FilesTest, read_file_limited_stops_at_the_limit_for_files_without_a_size) {
  // /proc files report size 0, like a file that grows after the size check: the read itself
  // must still stop one byte past the limit.
  const auto small = read_file_limited("/proc/self/status", 4);
  EXPECT_FALSE(small.has_value());
  const auto whole = read_file_limited("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_TRUE((*whole)->starts_with("Name:"));
}

TEST_F(FilesTest, remove_file_tells_whether_the_file_existed) {
  write_text(at("leftover.tmp"), "x");
  EXPECT_EQ(remove_file(at("leftover.tmp")), Result<bool>(true));
  EXPECT_FALSE(fs::exists(at("leftover.tmp")));
  EXPECT_EQ(remove_file(at("leftover.tmp")), Result<bool>(false));

  fs::create_directory(at("folder"));
  EXPECT_FALSE(remove_file(at("folder")).has_value());
}

TEST_F(FilesTest, ensure_dir_creates_private_folders_and_accepts_existing_ones) {
  const auto nested = at("a") / "b" / "c";
  ASSERT_TRUE(ensure_dir(nested).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(permissions_of(at("a")), 0700U);
  EXPECT_EQ(permissions_of(nested), 0700U);
  EXPECT_TRUE(ensure_dir(nested).has_value());

  write_text(at("file"), "x");
  EXPECT_FALSE(ensure_dir(at("file") / "sub").has_value());
}

TEST(ProcessId, is_this_process) {
  EXPECT_EQ(process_id(), static_cast<std::uint64_t>(::getpid()));
}

} // namespace
} // namespace qb::platform
