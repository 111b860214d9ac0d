#include "platform/known_folders_linux.h"

#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "platform/known_folders.h"

namespace qb::platform {

namespace xdg {

namespace {

// user-dirs.dirs is a few hundred bytes; anything far larger is not a file we should parse.
constexpr std::size_t kUserDirsLimit = std::size_t{64} * 1024;

// The XDG base directory rules say relative paths in its variables are invalid and must
// be ignored, as if the variable were not set.
std::optional<std::filesystem::path> absolute_variable(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty() || value->front() != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(*value);
}

Result<std::filesystem::path> home_dir(const Environment& env) {
  if (auto home = absolute_variable(env, "HOME")) {
    return *home;
  }
  return fail("HOME is not set to an absolute path");
}

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  return text;
}

// One line of user-dirs.dirs; nullopt when it is not a valid assignment of `key`.
std::optional<std::filesystem::path> parse_line(std::string_view line, std::string_view key,
                                                const std::filesystem::path& home) {
  line = skip_blanks(line);
  if (!line.starts_with(key)) {
    return std::nullopt;
  }
  line = skip_blanks(line.substr(key.size()));
  if (!line.starts_with('=')) {
    return std::nullopt;
  }
  line = skip_blanks(line.substr(1));
  if (!line.starts_with('"')) {
    return std::nullopt;
  }
  line.remove_prefix(1);

  bool relative_to_home = false;
  if (line.starts_with("$HOME")) {
    line.remove_prefix(5);
    if (line.starts_with('/')) {
      line.remove_prefix(1);
    } else if (!line.starts_with('"') && !line.empty()) {
      return std::nullopt; // "$HOMEWORK/x" names no valid directory.
    }
    relative_to_home = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }

  std::string value;
  for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
    }
    value.push_back(line[i]);
  }
  if (!relative_to_home) {
    return std::filesystem::path(value);
  }
  return value.empty() ? home : home / value;
}

} // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv is safe here: the program never changes its environment after start-up.
    const char* value = std::getenv(std::string(name).c_str()); // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

std::optional<std::filesystem::path> find_user_dir(std::string_view user_dirs_text, std::string_view key,
                                                   const std::filesystem::path& home) {
  std::optional<std::filesystem::path> found;
  while (!user_dirs_text.empty()) {
    const auto end = user_dirs_text.find('\n');
    const auto line = user_dirs_text.substr(0, end);
    user_dirs_text.remove_prefix(end == std::string_view::npos ? user_dirs_text.size() : end + 1);
    if (auto dir = parse_line(line, key, home)) {
      found = std::move(dir);
    }
  }
  return found;
}

Result<std::filesystem::path> app_data_dir(const Environment& env) {
  if (auto data_home = absolute_variable(env, "XDG_DATA_HOME")) {
    return *data_home / kAppIdentifier;
  }
  QB_TRY(auto home, home_dir(env));
  return home / ".local" / "share" / kAppIdentifier;
}

Result<std::filesystem::path> downloads_dir(const Environment& env) {
  QB_TRY(auto home, home_dir(env));
  const auto config_home = absolute_variable(env, "XDG_CONFIG_HOME").value_or(home / ".config");
  // A missing, unreadable or oversized user-dirs.dirs means the user has no configured
  // directory; xdg-user-dirs then falls back to the default, and so do we.
  const auto text = read_file_limited(config_home / "user-dirs.dirs", kUserDirsLimit);
  if (text && *text) {
    if (auto configured = find_user_dir(**text, "XDG_DOWNLOAD_DIR", home)) {
      return *configured;
    }
  }
  return home / "Downloads";
}

} // namespace xdg

Result<std::filesystem::path> app_data_dir() {
  return xdg::app_data_dir(xdg::process_environment());
}

Result<std::filesystem::path> downloads_dir() {
  return xdg::downloads_dir(xdg::process_environment());
}

} // namespace qb::platform
