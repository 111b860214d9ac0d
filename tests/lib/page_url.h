#pragma once

// A page URL on this build's page origin (quenbrastile://localhost on Linux,
// http://quenbrastile.localhost on Windows), for tests whose subject is not the origin itself.

#include <string>
#include <string_view>

#include "platform/page_origin.h"

namespace qb::test {

inline std::string page_url(std::string_view rest) {
  return std::string(platform::kPageUrlPrefix) + std::string(rest);
}

} // namespace qb::test
