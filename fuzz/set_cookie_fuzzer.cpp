// The cookie jar's Set-Cookie reading. Each line of the input is one header value received
// from the service; afterwards the jar answers the Cookie header for a few request addresses.
// Whatever the service sent, that header must stay one well-formed header line: no control
// character may reach it, and every stored cookie is "name=value" with a name.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "api/cookie_jar.h"
#include "fuzz_common.h"
#include "support/url.h"

namespace {

using Clock = qb::http::CookieJar::Clock;

bool is_forbidden_in_header(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

void check_header(const std::optional<std::string>& header) {
  if (!header) {
    return;
  }
  if (header->empty() || header->front() == '=') {
    std::abort();
  }
  for (const char c : *header) {
    if (is_forbidden_in_header(c)) {
      std::abort();
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto service =
      qb::Url::parse("https://api.quenbrastile.test/api/desktop/v2/auth/session").value();
  static const auto sub = qb::Url::parse("https://eu.api.quenbrastile.test/api/x").value();
  static const auto plain = qb::Url::parse("http://api.quenbrastile.test/").value();
  static const auto address = qb::Url::parse("https://127.0.0.1:47831/api/account/export").value();
  const Clock::time_point now = Clock::time_point(std::chrono::seconds(1'738'368'000));

  qb::http::CookieJar jar;
  std::string_view rest = qb::fuzz::as_text(data, size);
  std::size_t line = 0;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view value = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    (void)qb::http::parse_cookie_date(value);
    // The lines take turns between the request addresses, so domain, path and Secure rules
    // meet hosts that match and hosts that do not.
    const qb::Url* targets[] = {&service, &sub, &plain, &address};
    (void)jar.set_cookie(*targets[line++ % 4], value, now);
  }
  for (const qb::Url* url : {&service, &sub, &plain, &address}) {
    check_header(jar.cookie_header(*url, now));
    check_header(jar.cookie_header(*url, now + std::chrono::hours(24 * 400)));
  }
  return 0;
}
