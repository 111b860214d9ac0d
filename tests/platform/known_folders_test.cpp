#include "platform/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/known_folders_linux.h"

namespace qb::platform {
namespace {

namespace fs = std::filesystem;

using Variables = std::map<std::string, std::string, std::less<>>;

xdg::Environment table(Variables variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    const auto it = variables.find(name);
    if (it == variables.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

class TempDir {
public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qb-folders-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(AppDataDir, follows_the_xdg_data_home_rules) {
  struct Case {
    const char* name;
    Variables variables;
    std::optional<fs::path> expected; // nullopt: a failure
  };
  const Case cases[] = {
      {"default under home", {{"HOME", "/home/ana"}}, "/home/ana/.local/share/com.quenbrastile.desktop"},
      {"absolute data home",
       {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "/data"}},
       "/data/com.quenbrastile.desktop"},
      {"relative data home is ignored",
       {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", "data"}},
       "/home/ana/.local/share/com.quenbrastile.desktop"},
      {"empty data home is ignored",
       {{"HOME", "/home/ana"}, {"XDG_DATA_HOME", ""}},
       "/home/ana/.local/share/com.quenbrastile.desktop"},
      {"data home without home", {{"XDG_DATA_HOME", "/data"}}, "/data/com.quenbrastile.desktop"},
      {"no home", {}, std::nullopt},
      {"relative home", {{"HOME", "home/ana"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = xdg::app_data_dir(table(c.variables));
    if (c.expected) {
      ASSERT_TRUE(dir.has_value()) << dir.error().reason();
      EXPECT_EQ(*dir, *c.expected);
    } else {
      EXPECT_FALSE(dir.has_value());
    }
  }
}

TEST(AppDataDir, resolving_does_not_create_the_folder) {
  TempDir home;
  const auto dir = xdg::app_data_dir(table({{"HOME", home.path().string()}}));
  ASSERT_TRUE(dir.has_value());
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_FALSE(fs::exists(home.path() / ".local"));
}

TEST(DownloadsDir, reads_the_download_entry_of_user_dirs) {
  struct Case {
    const char* name;
    std::optional<std::string> user_dirs; // nullopt: no file
    std::string expected;                 // relative to home unless absolute
  };
  const Case cases[] = {
      {"no file", std::nullopt, "Downloads"},
      {"home form", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "Dl"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "/srv/downloads"},
      {"among comments and other entries",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "  XDG_DOWNLOAD_DIR = \"$HOME/My Downloads\"\nXDG_MUSIC_DIR=\"$HOME/Music\"",
       "My Downloads"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", ""},
      {"escaped quote", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", "a\"b"},
      {"last valid line wins", "XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n",
       "second"},
      {"invalid later line is skipped", "XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"relative\"\n",
       "first"},
      {"unquoted value", "XDG_DOWNLOAD_DIR=$HOME/Dl\n", "Downloads"},
      {"relative value", "XDG_DOWNLOAD_DIR=\"Dl\"\n", "Downloads"},
      {"home prefix of another word", "XDG_DOWNLOAD_DIR=\"$HOMEWORK/Dl\"\n", "Downloads"},
      {"other entries only", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "Downloads"},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (c.user_dirs) {
      write_text(home.path() / ".config" / "user-dirs.dirs", *c.user_dirs);
    }
    const auto dir = xdg::downloads_dir(table({{"HOME", home.path().string()}}));
    ASSERT_TRUE(dir.has_value()) << dir.error().reason();
    const fs::path expected = c.expected.starts_with('/') ? fs::path(c.expected)
                              : c.expected.empty()        ? home.path()
                                                          : home.path() / c.expected;
    EXPECT_EQ(*dir, expected);
  }
}

TEST(DownloadsDir, looks_in_an_absolute_xdg_config_home_only) {
  TempDir home;
  TempDir config;
  write_text(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/from-home-config\"\n");
  write_text(config.path() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/from-config-home\"\n");

  const auto absolute = xdg::downloads_dir(
      table({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", config.path().string()}}));
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(*absolute, home.path() / "from-config-home");

  const auto relative =
      xdg::downloads_dir(table({{"HOME", home.path().string()}, {"XDG_CONFIG_HOME", "cfg"}}));
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(*relative, home.path() / "from-home-config");
}

TEST(DownloadsDir, fails_without_a_home) {
  EXPECT_FALSE(xdg::downloads_dir(table({})).has_value());
  EXPECT_FALSE(xdg::downloads_dir(table({{"HOME", "relative"}})).has_value());
}

TEST(KnownFolders, process_environment_reads_real_variables) {
  // The portable entry points read the process environment.
  if (!xdg::process_environment()("HOME")) {
    GTEST_SKIP() << "HOME is not set in this environment";
  }
  const auto dir = app_data_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->filename(), kAppIdentifier);
  EXPECT_TRUE(downloads_dir().has_value());
}

} // namespace
} // namespace qb::platform
