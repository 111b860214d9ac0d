#pragma once

// A cookie store for one HTTP client, with the storage and matching rules of RFC 6265
// (section 5): Set-Cookie parsing, domain and path matching, the Secure flag and expiry.
//
// We keep our own store instead of libcurl's cookie engine because the rest of the program
// has to read it back: the session token is "the value the jar would send to the service
// origin", and that must be answerable from any thread while requests are in flight. With
// libcurl's engine that means exporting its Netscape-format list and matching it a second
// time ourselves; with our own store the same code answers both questions. It also keeps the
// store independent of the transport, so clients without cookies (the updater's) simply have
// none, and the matching rules are testable without a network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/url.h"

namespace qb::http {

// Parses an RFC 6265 cookie-date (section 5.1.1). None when the text is not a valid date.
std::optional<std::chrono::system_clock::time_point> parse_cookie_date(std::string_view text);

class CookieJar {
public:
  using Clock = std::chrono::system_clock;

  // Absorbs one Set-Cookie header value received in the response to `request_url`. A value
  // that RFC 6265 says to ignore changes nothing and returns false. A cookie whose expiry is
  // already past removes the stored cookie of the same name, domain and path (this is how a
  // server deletes a cookie) and returns true.
  bool set_cookie(const Url& request_url, std::string_view header_value,
                  Clock::time_point now = Clock::now());

  // The Cookie header value for a request to `url` ("a=1; b=2"), or none when no stored
  // cookie matches. Expired cookies are dropped on the way.
  [[nodiscard]] std::optional<std::string> cookie_header(const Url& url,
                                                         Clock::time_point now = Clock::now());

  // How many cookies are stored, expired ones included until the next access drops them.
  [[nodiscard]] std::size_t size() const;

private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    std::optional<Clock::time_point> expiry; // None: a session cookie (kept for the jar's life).
    std::uint64_t creation = 0;              // Order of creation, for the header's ordering.
    bool host_only = true;
    bool secure = false;
    bool http_only = false;
  };

  void drop_expired(Clock::time_point now);

  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;
  std::uint64_t next_creation_ = 0;
};

} // namespace qb::http
