#pragma once

// The per-user folders the program reads and writes: its application data folder and the
// user's Downloads folder. Resolving a folder never creates it.

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace qb::platform {

// Names the program's folder inside the per-user application data location.
inline constexpr std::string_view kAppIdentifier = "com.quenbrastile.desktop";

// The program's per-user application data folder (on Linux under $XDG_DATA_HOME, by default
// ~/.local/share). Fails only when the user's home cannot be determined.
Result<std::filesystem::path> app_data_dir();

// The user's Downloads folder (on Linux the XDG user directory DOWNLOAD, by default ~/Downloads).
// Fails only when the user's home cannot be determined.
Result<std::filesystem::path> downloads_dir();

} // namespace qb::platform
