#pragma once

// The account export: downloads the signed-in account's data from the service and saves it as
// a readable JSON file in the user's Downloads folder. The file belongs to the account that
// was signed in when the export started, and it is either complete on disk or not there.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "api/api_state.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "support/result.h"

namespace qb::exports {

inline constexpr std::string_view kExportPath = "/api/account/export";
inline constexpr std::string_view kExportFilePrefix = "Quenbrastile-account-";

inline constexpr std::string_view kAccountChanged =
    "The account changed while its export was being prepared.";
inline constexpr std::string_view kExportRefused = "Quenbrastile could not prepare the account export.";
inline constexpr std::string_view kExportUnreadable = "Your account export could not be prepared.";
#if defined(_WIN32)
inline constexpr std::string_view kDownloadsUnavailable = "Your Windows Downloads folder is unavailable.";
#else
inline constexpr std::string_view kDownloadsUnavailable = "Your Linux Downloads folder is unavailable.";
#endif
inline constexpr std::string_view kClockBeforeEpoch =
    "Your computer's clock needs to be corrected before exporting.";
inline constexpr std::string_view kExportNotCreated =
    "Your export could not be created in Downloads. Check available space and folder access.";
inline constexpr std::string_view kExportIncomplete =
    "Your export could not be saved completely. Please try again.";

// Where the export goes and what time it is; the program's own unless a test says otherwise.
struct ExportEnvironment {
  std::function<Result<std::filesystem::path>()> downloads_dir = [] { return platform::downloads_dir(); };
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // How the file is made before it gets its name; tests choose the hidden-name way.
  platform::NewFileMethod new_file_method = platform::NewFileMethod::kUnnamedWhenSupported;
};

// One JSON text written again in the readable form: two spaces per nesting level, one member
// or element per line, ": " after keys, {} and [] when empty, no final line feed. Members keep
// their order. None when the text is not one JSON value.
std::optional<std::string> pretty_json(std::string_view text);

// "Quenbrastile-account-<milliseconds since the Unix epoch>.json"; none before the epoch.
std::optional<std::string> export_file_name(std::chrono::system_clock::time_point now);

// How old a temporary file of an earlier export must be before the next export removes it. An
// export writes its file within seconds, so one this old belongs to a process that was killed
// or lost its disk midway, never to an export still running.
inline constexpr std::chrono::minutes kLeftoverAge{10};

// Removes from `downloads` the temporary files that earlier exports left behind when their
// process was killed: only regular files whose whole name is the temporary name of an export
// file (platform::new_file_temporary of "Quenbrastile-account-<digits>.json") and that were last
// written more than kLeftoverAge before `now`. Nothing else in the folder is touched; a file
// that cannot be examined or removed is left. Answers how many were removed.
std::size_t remove_export_leftovers(const std::filesystem::path& downloads,
                                    std::filesystem::file_time_type now);

// Writes an export body (one JSON text) as a new file in the Downloads folder and answers the
// file's name. Leftovers of earlier exports are cleaned up first (remove_export_leftovers). Nothing is
// created before the readable form is complete; a file that cannot be written completely is removed again.
api::Outcome<std::string> save_account_export(std::string_view body, const ExportEnvironment& environment);

// The command's work after its caller check: fetch the export with the current session, make
// sure the session did not change meanwhile, and save it.
asio::awaitable<api::Outcome<std::string>> export_account_data(api::ApiState& state,
                                                               ExportEnvironment environment = {});

} // namespace qb::exports
