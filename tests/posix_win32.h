#pragma once

// The few POSIX calls the shared test sources use that mingw-w64 does not offer, for the
// Windows test build only (force-included there by tests/CMakeLists.txt), so the tests stay
// the same sources on both systems.

#if defined(_WIN32)
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <random>

#include <direct.h>

// Replaces the trailing "XXXXXX" of `pattern` and makes that folder; nullptr with errno set
// when it cannot.
inline char* mkdtemp(char* pattern) {
  const std::size_t length = std::strlen(pattern);
  if (length < 6 || std::strcmp(pattern + length - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (std::size_t i = length - 6; i < length; ++i) {
      pattern[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    }
    if (_mkdir(pattern) == 0) {
      return pattern;
    }
    if (errno != EEXIST) {
      return nullptr;
    }
  }
  return nullptr;
}
#endif
