#include "platform/install_layout.h"

namespace qb::platform {

// The Windows installer replaces the program's files in its one installation folder, so there
// are never older version folders to clean up.
Result<std::vector<std::filesystem::path>>
remove_superseded_versions(const std::filesystem::path& /*running_executable*/) {
  return std::vector<std::filesystem::path>{};
}

void remove_superseded_versions_of_this_program() noexcept {}

} // namespace qb::platform
