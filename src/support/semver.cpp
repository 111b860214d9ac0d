/*
 * Parses version strings into digit strings and identifier lists, prints them back and ranks two
 * versions. Parsing cuts off the build metadata first, then the pre-release part, and checks what
 * remains as the three-part core; the first bad component ends it with an internal reason. Ranking
 * relies on those checks, because digit strings can be ordered by length once leading zeros are
 * ruled out.
 */
#include "support/semver.h"

#include <algorithm>

namespace qb {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// True for an empty string as well, so emptiness has to be checked separately where it matters.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// A numeric identifier: digits only, no leading zero unless it is "0".
bool is_numeric_identifier(std::string_view s) {
  return !s.empty() && all_digits(s) && (s.size() == 1 || s.front() != '0');
}

// Empty parts are kept: "1..2" gives "1", "" and "2", which is how parse notices a missing
// component. The returned views point into the characters of s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    parts.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) {
      return parts;
    }
    start = pos + 1;
  }
}

// Needs digit strings without leading zeros. The longer one is then the larger number, so "9"
// ranks below "10", which plain text order would reverse.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return a.size() <=> b.size();
  }
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    return compare_numeric(a, b);
  }
  if (a_num != b_num) {
    // Numeric identifiers always have lower precedence than alphanumeric ones.
    return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Byte order puts capitals before small letters, so "RC" ranks below "alpha".
  return a.compare(b) <=> 0;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

} // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view build_text;
  std::string_view pre_text;
  bool has_build = false;
  bool has_pre = false;

  // The build part is cut off first because it may contain '-' itself: in "1.0.0+a-b" an earlier
  // search for '-' would take "b" for a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build_text = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    pre_text = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    has_pre = true;
  }

  const auto core = split(rest, '.');
  if (core.size() != 3) {
    return fail("version core must have three components");
  }
  for (const auto part : core) {
    if (!is_numeric_identifier(part)) {
      return fail("version core components must be numbers without leading zeros");
    }
  }

  SemVer v;
  v.major_ = std::string(core[0]);
  v.minor_ = std::string(core[1]);
  v.patch_ = std::string(core[2]);

  // The flag decides, not whether pre_text is empty, so "1.0.0-" enters the loop with one empty
  // identifier and is refused.
  if (has_pre) {
    for (const auto id : split(pre_text, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) {
        return fail("invalid pre-release identifier");
      }
      if (all_digits(id) && !is_numeric_identifier(id)) {
        return fail("numeric pre-release identifiers must not have leading zeros");
      }
      v.prerelease_.emplace_back(id);
    }
  }
  // Leading zeros pass here, unlike above, because build identifiers take no part in ranking:
  // "1.0.0+007" is valid.
  if (has_build) {
    for (const auto id : split(build_text, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) {
        return fail("invalid build metadata identifier");
      }
      v.build_.emplace_back(id);
    }
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = major_ + '.' + minor_ + '.' + patch_;
  if (!prerelease_.empty()) {
    out += '-' + join(prerelease_, '.');
  }
  if (!build_.empty()) {
    out += '+' + join(build_, '.');
  }
  return out;
}

std::strong_ordering SemVer::precedence(const SemVer& other) const {
  for (const auto& [a, b] : {std::pair{&major_, &other.major_}, std::pair{&minor_, &other.minor_},
                             std::pair{&patch_, &other.patch_}}) {
    if (const auto c = compare_numeric(*a, *b); std::is_neq(c)) {
      return c;
    }
  }
  // A version without pre-release identifiers ranks above any pre-release of the same core.
  if (prerelease_.empty() || other.prerelease_.empty()) {
    if (prerelease_.empty() == other.prerelease_.empty()) {
      return std::strong_ordering::equal;
    }
    return prerelease_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto n = std::min(prerelease_.size(), other.prerelease_.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = compare_identifier(prerelease_[i], other.prerelease_[i]); std::is_neq(c)) {
      return c;
    }
  }
  // The shared identifiers are all equal, so the longer list ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  return prerelease_.size() <=> other.prerelease_.size();
}

} // namespace qb
