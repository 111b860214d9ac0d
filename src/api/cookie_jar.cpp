#include "api/cookie_jar.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qb::http {
namespace {

constexpr std::int64_t kLatestExpirySeconds = 7'000'000'000;
// The longest Max-Age honoured as given; larger values are clamped (about 68 years), so adding
// it to the current time cannot overflow the clock.
constexpr std::int64_t kLongestMaxAgeSeconds = std::int64_t{1} << 31;

bool is_wsp(char c) {
  return c == ' ' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

std::string_view trim_wsp(std::string_view text) {
  while (!text.empty() && is_wsp(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_wsp(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// The delimiter class of the cookie-date grammar.
bool is_date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Reads 1 to max_digits digits at the start of token; the digits must be followed by the end
// or by a non-digit (the grammar's "*OCTET" tail), so "123" does not read as a 2-digit value.
std::optional<int> leading_number(std::string_view token, std::size_t min_digits, std::size_t max_digits,
                                  std::size_t* used = nullptr) {
  std::size_t n = 0;
  while (n < token.size() && is_digit(token[n])) {
    ++n;
  }
  if (n < min_digits || n > max_digits) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    value = value * 10 + (token[i] - '0');
  }
  if (used != nullptr) {
    *used = n;
  }
  return value;
}

// The time production: hms-time ( non-digit *OCTET ), where hms-time is
// 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT.
bool parse_time(std::string_view token, int& h, int& m, int& s) {
  std::array<int, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t used = 0;
    const auto value = leading_number(token, 1, 2, &used);
    if (!value) {
      return false;
    }
    parts[i] = *value;
    token.remove_prefix(used);
    if (i < 2) {
      if (token.empty() || token.front() != ':') {
        return false;
      }
      token.remove_prefix(1);
    }
  }
  h = parts[0];
  m = parts[1];
  s = parts[2];
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool domain_matches(std::string_view host, std::string_view domain, bool host_is_ip) {
  if (host == domain) {
    return true;
  }
  if (host_is_ip || domain.empty() || host.size() <= domain.size()) {
    return false;
  }
  return host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) {
    return true;
  }
  if (!request_path.starts_with(cookie_path)) {
    return false;
  }
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The default-path of section 5.1.4.
std::string default_path(const std::string& uri_path) {
  if (uri_path.empty() || uri_path.front() != '/') {
    return "/";
  }
  const auto last = uri_path.rfind('/');
  if (last == 0) {
    return "/";
  }
  return uri_path.substr(0, last);
}

bool is_ip_host(const Url& url) {
  return url.host_kind() == HostKind::kIpv4 || url.host_kind() == HostKind::kIpv6;
}

} // namespace

std::optional<std::chrono::system_clock::time_point> parse_cookie_date(std::string_view text) {
  bool found_time = false;
  bool found_day = false;
  bool found_month = false;
  bool found_year = false;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int day = 0;
  int month = 0;
  int year = 0;
  static constexpr std::array<std::string_view, 12> kMonths{"jan", "feb", "mar", "apr", "may", "jun",
                                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[i]))) {
      ++i;
    }
    const std::string_view token = text.substr(start, i - start);
    if (token.empty()) {
      continue;
    }
    if (!found_time && parse_time(token, hour, minute, second)) {
      found_time = true;
      continue;
    }
    if (!found_day) {
      if (const auto value = leading_number(token, 1, 2)) {
        found_day = true;
        day = *value;
        continue;
      }
    }
    if (!found_month && token.size() >= 3) {
      const std::string prefix = to_lower(token.substr(0, 3));
      const auto* const it = std::find(kMonths.begin(), kMonths.end(), prefix);
      if (it != kMonths.end()) {
        found_month = true;
        month = static_cast<int>(it - kMonths.begin()) + 1;
        continue;
      }
    }
    if (!found_year) {
      if (const auto value = leading_number(token, 2, 4)) {
        found_year = true;
        year = *value;
        continue;
      }
    }
  }
  if (year >= 70 && year <= 99) {
    year += 1900;
  } else if (year >= 0 && year <= 69) {
    year += 2000;
  }
  if (!found_time || !found_day || !found_month || !found_year || day < 1 || day > 31 || year < 1601 ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // A date that does not exist (for example 31 February) fails, as the algorithm asks.
  static constexpr std::array<int, 12> kDaysIn{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDaysIn[static_cast<std::size_t>(month - 1)] || (month == 2 && day == 29 && !leap)) {
    return std::nullopt;
  }
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The clock counts nanoseconds in 64 bits, which ends in 2262; dates outside 1970 to about
  // 2191 are clamped, which changes nothing that matters for an expiry.
  std::int64_t seconds = days * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  seconds = std::clamp<std::int64_t>(seconds, 0, kLatestExpirySeconds);
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

bool CookieJar::set_cookie(const Url& request_url, std::string_view header_value, Clock::time_point now) {
  if (!request_url.has_host() || request_url.hostname().empty()) {
    return false;
  }
  // Name and value: everything before the first ";", split at its first "=".
  const auto semicolon = header_value.find(';');
  const std::string_view pair = header_value.substr(0, semicolon);
  std::string_view attributes =
      semicolon == std::string_view::npos ? std::string_view{} : header_value.substr(semicolon);
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos) {
    return false;
  }
  const std::string_view name = trim_wsp(pair.substr(0, equals));
  const std::string_view value = trim_wsp(pair.substr(equals + 1));
  if (name.empty()) {
    return false;
  }
  // A control character (other than a tab) in the name or value is refused outright, as
  // RFC 6265bis asks: stored, it would go out again inside our own Cookie header, where a line
  // break or a NUL would end or split the header line.
  if (std::any_of(pair.begin(), pair.end(), is_control)) {
    return false;
  }

  // Attributes: the last occurrence of each decides. Max-Age wins over Expires wherever it stands.
  std::optional<Clock::time_point> expires;
  std::optional<Clock::time_point> max_age;
  std::optional<std::string> domain_attribute;
  std::optional<std::string> path_attribute;
  bool secure = false;
  bool http_only = false;
  while (!attributes.empty()) {
    attributes.remove_prefix(1); // the ";"
    const auto next = attributes.find(';');
    const std::string_view av = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view{} : attributes.substr(next);
    const auto av_equals = av.find('=');
    const std::string_view av_name = trim_wsp(av.substr(0, av_equals));
    const std::string_view av_value =
        av_equals == std::string_view::npos ? std::string_view{} : trim_wsp(av.substr(av_equals + 1));
    if (iequals(av_name, "expires")) {
      if (const auto date = parse_cookie_date(av_value)) {
        expires = *date;
      }
    } else if (iequals(av_name, "max-age")) {
      std::string_view digits = av_value;
      const bool negative = !digits.empty() && digits.front() == '-';
      if (negative) {
        digits.remove_prefix(1);
      }
      if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
        continue;
      }
      // Any value that is zero or negative means "already expired"; a huge one is clamped to a
      // far-but-representable future instead of overflowing.
      std::int64_t seconds = 0;
      for (const char c : digits) {
        seconds = std::min<std::int64_t>(seconds * 10 + (c - '0'), kLongestMaxAgeSeconds);
      }
      if (negative || seconds == 0) {
        max_age = Clock::time_point::min();
      } else {
        max_age = now + std::chrono::seconds(seconds);
      }
    } else if (iequals(av_name, "domain")) {
      if (av_value.empty()) {
        continue;
      }
      std::string_view domain = av_value;
      if (domain.front() == '.') {
        domain.remove_prefix(1);
      }
      domain_attribute = to_lower(domain);
    } else if (iequals(av_name, "path")) {
      if (av_value.empty() || av_value.front() != '/') {
        path_attribute.reset();
      } else {
        path_attribute = std::string(av_value);
      }
    } else if (iequals(av_name, "secure")) {
      secure = true;
    } else if (iequals(av_name, "httponly")) {
      http_only = true;
    }
  }

  Cookie cookie;
  cookie.name = std::string(name);
  cookie.value = std::string(value);
  if (max_age) {
    cookie.expiry = max_age;
  } else if (expires) {
    cookie.expiry = expires;
  }
  const std::string& host = request_url.hostname();
  const bool host_is_ip = is_ip_host(request_url);
  if (domain_attribute && !domain_attribute->empty()) {
    // No public suffix list is consulted: a Domain attribute is accepted only when the host
    // domain-matches it, which for our one service origin is all that can occur.
    if (!domain_matches(host, *domain_attribute, host_is_ip)) {
      return false;
    }
    cookie.host_only = false;
    cookie.domain = *domain_attribute;
  } else {
    cookie.host_only = true;
    cookie.domain = host;
  }
  cookie.path = path_attribute ? *path_attribute : default_path(request_url.pathname());
  cookie.secure = secure;
  cookie.http_only = http_only;

  const bool secure_origin = request_url.scheme() == "https";
  // A Secure cookie may only be set over a secure connection, and the name prefixes promise
  // what the server meant (RFC 6265bis 4.1.3): "__Secure-" needs Secure, "__Host-" also a
  // host-only cookie for path "/".
  if (cookie.secure && !secure_origin) {
    return false;
  }
  if (cookie.name.starts_with("__Secure-") && !cookie.secure) {
    return false;
  }
  if (cookie.name.starts_with("__Host-") && (!cookie.secure || !cookie.host_only || cookie.path != "/")) {
    return false;
  }

  std::lock_guard lock(mutex_);
  const auto same = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  const bool expired = cookie.expiry && *cookie.expiry <= now;
  if (same != cookies_.end()) {
    if (expired) {
      cookies_.erase(same);
      return true;
    }
    cookie.creation = same->creation;
    *same = std::move(cookie);
    return true;
  }
  if (expired) {
    return true;
  }
  cookie.creation = next_creation_++;
  cookies_.push_back(std::move(cookie));
  return true;
}

std::optional<std::string> CookieJar::cookie_header(const Url& url, Clock::time_point now) {
  if (!url.has_host()) {
    return std::nullopt;
  }
  const std::string& host = url.hostname();
  const bool host_is_ip = is_ip_host(url);
  const std::string path = url.pathname();
  const bool secure_channel = url.scheme() == "https";

  std::lock_guard lock(mutex_);
  drop_expired(now);
  std::vector<const Cookie*> matching;
  for (const auto& cookie : cookies_) {
    const bool domain_ok =
        cookie.host_only ? host == cookie.domain : domain_matches(host, cookie.domain, host_is_ip);
    if (domain_ok && path_matches(path, cookie.path) && (!cookie.secure || secure_channel)) {
      matching.push_back(&cookie);
    }
  }
  if (matching.empty()) {
    return std::nullopt;
  }
  // Longer paths first, then older cookies first (section 5.4, step 2).
  std::stable_sort(matching.begin(), matching.end(), [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) {
      return a->path.size() > b->path.size();
    }
    return a->creation < b->creation;
  });
  std::string header;
  for (const Cookie* cookie : matching) {
    if (!header.empty()) {
      header += "; ";
    }
    header += cookie->name;
    header += '=';
    header += cookie->value;
  }
  return header;
}

std::size_t CookieJar::size() const {
  std::lock_guard lock(mutex_);
  return cookies_.size();
}

void CookieJar::drop_expired(Clock::time_point now) {
  std::erase_if(cookies_, [now](const Cookie& c) { return c.expiry && *c.expiry <= now; });
}

} // namespace qb::http
