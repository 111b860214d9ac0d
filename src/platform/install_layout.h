#pragma once

// The per-user install layout the installer (packaging/linux/setup.sh) makes:
//   <root>/<version>/bin/quenbrastile   one folder per installed version, each holding
//   <root>/<version>/.quenbrastile-version   a marker naming its version
//   <root>/current                      a link to the version that starts
// The installer keeps the previous version's folder, so a new version that cannot start leaves
// the old one in place. Once the version that "current" names has started, the older folders
// have served their purpose and the program removes them.

#include <filesystem>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qb::platform {

inline constexpr std::string_view kInstalledVersionMarker = ".quenbrastile-version";

// When `running_executable` lies in a version folder of the layout above and that folder is
// the one "current" names, removes every other marked version folder beside it and answers the
// folders removed. Answers an empty list, and changes nothing, when the program does not run
// from an installed tree, runs from a version that is not current (an older copy still
// running), or an installer holds the layout's lock at the moment.
Result<std::vector<std::filesystem::path>>
remove_superseded_versions(const std::filesystem::path& running_executable);

// remove_superseded_versions for this process's own executable. Failures are dropped: a folder
// left behind is removed at the next start.
void remove_superseded_versions_of_this_program() noexcept;

} // namespace qb::platform
