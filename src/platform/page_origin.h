#pragma once

// Where the embedded pages live. On Linux the web view serves them under a custom URL scheme
// (WebKitGTK does not let a program take over http). On Windows WebView2 answers requests for
// an http origin from memory, and the pages live on a fixed name under ".localhost", which
// never resolves to a network host and which the browser treats as a secure context (a
// ".local" name would be looked up on the network first, which stalls every navigation).
// Everything that names the page origin reads these constants.

#include <string_view>

namespace qb::platform {

#if defined(_WIN32)
inline constexpr std::string_view kPageScheme = "http";
inline constexpr std::string_view kPageHost = "quenbrastile.localhost";
// The origin text as a page sees it, for the Access-Control-Allow-Origin header.
inline constexpr std::string_view kPageOrigin = "http://quenbrastile.localhost";
// The prefix of every page URL, for allow-lists that match on text.
inline constexpr std::string_view kPageUrlPrefix = "http://quenbrastile.localhost/";
#else
inline constexpr std::string_view kPageScheme = "quenbrastile";
inline constexpr std::string_view kPageHost = "localhost";
// The origin text as a page sees it, for the Access-Control-Allow-Origin header.
inline constexpr std::string_view kPageOrigin = "quenbrastile://localhost";
// The prefix of every page URL, for allow-lists that match on text ("quenbrastile://localhost/*").
inline constexpr std::string_view kPageUrlPrefix = "quenbrastile://localhost/";
#endif

} // namespace qb::platform
