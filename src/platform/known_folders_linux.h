#pragma once

// The XDG rules behind the Linux known folders, with the environment passed in so that tests
// can drive them with a table of variables instead of changing the process environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qb::platform::xdg {

// Reads one environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

Environment process_environment();

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier>.
Result<std::filesystem::path> app_data_dir(const Environment& env);

// XDG_DOWNLOAD_DIR from user-dirs.dirs in $XDG_CONFIG_HOME (when absolute) or $HOME/.config,
// else $HOME/Downloads.
Result<std::filesystem::path> downloads_dir(const Environment& env);

// The value of one XDG_<NAME>_DIR line of a user-dirs.dirs text, following xdg-user-dirs: the
// value is double-quoted and is either "$HOME" or "$HOME/..." or an absolute path; a backslash
// escapes the next character; the last valid line wins. nullopt when no line is valid.
std::optional<std::filesystem::path> find_user_dir(std::string_view user_dirs_text, std::string_view key,
                                                   const std::filesystem::path& home);

} // namespace qb::platform::xdg
