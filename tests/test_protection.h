#pragma once

// The data protection the service tests seal the session file with: on Linux the key-file
// protection with a key of the test's own in `keys_folder`; on Windows the system's DPAPI for
// the current user, which keeps its keys in the user's profile.

#include <filesystem>
#include <memory>

#include "platform/data_protection.h"

namespace qb::testing {

inline std::unique_ptr<platform::DataProtection> test_protection(const std::filesystem::path& keys_folder) {
#if defined(_WIN32)
  return platform::open_user_data_protection(keys_folder);
#else
  return platform::make_key_protection(nullptr,
                                       platform::make_key_file_source(platform::key_file_path(keys_folder)));
#endif
}

} // namespace qb::testing
