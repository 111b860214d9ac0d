#pragma once

// Where the embedded pages live. On Linux the web view serves them under a custom URL scheme
// (WebKitGTK does not let a program take over http); a Windows shell would use its own
// origin here. Everything that names the page origin reads these constants.

#include <string_view>

namespace qb::platform {

inline constexpr std::string_view kPageScheme = "quenbrastile";
inline constexpr std::string_view kPageHost = "localhost";
// The origin text as a page sees it, for the Access-Control-Allow-Origin header.
inline constexpr std::string_view kPageOrigin = "quenbrastile://localhost";
// The prefix of every page URL, for allow-lists that match on text ("quenbrastile://localhost/*").
inline constexpr std::string_view kPageUrlPrefix = "quenbrastile://localhost/";

} // namespace qb::platform
