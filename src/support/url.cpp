/*
 * Turns URL text into separate components and back, and holds the percent and form encoding that
 * goes with it. Url::parse trims and sanitizes the text, then UrlParser walks over it with one
 * state per part of a URL and fills in a Url. Host text is collected raw in a buffer and handed to
 * parse_host, which decides between domain, IPv4, IPv6 and opaque host. Components are stored in
 * their final, encoded form, so href merely joins them. A failure in any state ends the parse with
 * an internal reason and no partial URL.
 */
#include "support/url.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qb {

namespace {

// Input bytes are read as unsigned char, 0 to 255, so -1 cannot collide with one of them, not even
// with a zero byte.
constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Needs a character that is_hex accepts. Setting bit 0x20 turns a capital into its small letter,
// so 'F' and 'f' both give 15.
int hex_value(int c) {
  if (is_digit(c)) {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}

// The percent-encode sets, each built from a smaller one by adding a few characters.
bool in_c0_control_set(unsigned char c) {
  return c < 0x20 || c > 0x7E;
}

bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}

// Grows from the control set, not the fragment set, because '`' stays raw in a query. '#' is added
// since a raw one would start the fragment when the URL is read back.
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

// Used for queries of special schemes: "a'b" becomes "a%27b" under http but keeps its quote under
// an unknown scheme.
bool in_special_query_set(unsigned char c) {
  return in_query_set(c) || c == '\'';
}

// '%' is missing from this set and the ones it builds on, so an escape already in the text, such
// as "%41", passes through instead of turning into "%2541".
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// Adds the characters that separate credentials from the rest: a raw '@', '/' or ':' in a user
// name would move the boundaries when the URL is parsed again.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// The range '$' to '&' includes '%', so from this set on existing escapes are encoded once more:
// "%41" becomes "%2541", and decoding returns the exact input.
bool in_component_set(unsigned char c) {
  return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
}

bool in_form_set(unsigned char c) {
  return in_component_set(c) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

bool in_set(unsigned char c, PercentEncodeSet set) {
  switch (set) {
  case PercentEncodeSet::kC0Control:
    return in_c0_control_set(c);
  case PercentEncodeSet::kFragment:
    return in_fragment_set(c);
  case PercentEncodeSet::kQuery:
    return in_query_set(c);
  case PercentEncodeSet::kSpecialQuery:
    return in_special_query_set(c);
  case PercentEncodeSet::kPath:
    return in_path_set(c);
  case PercentEncodeSet::kUserinfo:
    return in_userinfo_set(c);
  case PercentEncodeSet::kComponent:
    return in_component_set(c);
  case PercentEncodeSet::kFormUrlencoded:
    return in_form_set(c);
  }
  // Reached when the value matches none of the cases; encoding the byte is then the fallback.
  return true;
}

// Works on one byte, so a character of several UTF-8 bytes becomes several escapes: U+00E9, the
// bytes C3 A9, gives "%C3%A9".
void append_encoded(std::string& out, unsigned char c, PercentEncodeSet set) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

// Decodes UTF-8 the way the Encoding Standard's decoder does and writes it back out, with
// every maximal invalid subsequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t needed = 0;
  std::size_t seen = 0;
  std::size_t start = 0;
  // The range allowed for the next continuation byte. The lead bytes E0, ED, F0 and F4 narrow it
  // for the byte right after them, which rules out overlong forms, surrogates and values above
  // U+10FFFF; later bytes use 80 to BF again.
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      start = i;
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        lower = b == 0xE0 ? 0xA0 : 0x80;
        upper = b == 0xED ? 0x9F : 0xBF;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        lower = b == 0xF0 ? 0x90 : 0x80;
        upper = b == 0xF4 ? 0x8F : 0xBF;
        needed = 3;
      } else {
        // A stray continuation byte, or a byte that cannot lead a sequence (C0, C1, F5 to FF), is
        // replaced on its own.
        out += kReplacement;
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte that broke the sequence starts over as a byte of its own.
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += kReplacement;
      // Cancels the loop's increment so this byte is read again as a first byte. A lead byte came
      // before it, so i is at least 1. The bytes E2 41 give U+FFFD followed by 'A'.
      --i;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    if (++seen == needed) {
      out.append(in.substr(start, i - start + 1));
      needed = seen = 0;
    }
  }
  // The input ended inside a sequence. The whole unfinished tail counts as one error, so E2 82 at
  // the end gives a single U+FFFD.
  if (needed != 0) {
    out += kReplacement;
  }
  return out;
}

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

// A scheme is special exactly when it is listed here. Names are in lower case because the parser
// lower-cases a scheme before it is looked up; "file" is special but has no default port.
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : kSpecialSchemes) {
    if (s.name == scheme) {
      return &s;
    }
  }
  return nullptr;
}

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
  case 0x00:
  case '\t':
  case '\n':
  case '\r':
  case ' ':
  case '#':
  case '/':
  case ':':
  case '<':
  case '>':
  case '?':
  case '@':
  case '[':
  case '\\':
  case ']':
  case '^':
  case '|':
    return true;
  default:
    return false;
  }
}

// Stricter than the opaque host check. '%' is refused because a domain is tested after
// percent-decoding, so one that remains is either a broken escape or an encoded '%'.
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Two code points: an ASCII letter, then ':' or '|' ("normalized" accepts ':' only).
bool is_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The letter counts only when the text ends there or a delimiter follows: "C|" and "C:/x" qualify,
// "C:x" does not.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) {
    return false;
  }
  if (s.size() == 2) {
    return true;
  }
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Encoded dots count as dots. The path set leaves '%' alone, so "%2e" arrives here in the spelling
// the input used.
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Values above this are all equally invalid for an IPv4 address, so parsing saturates here
// instead of overflowing on long digit strings.
constexpr std::uint64_t kIpv4NumberCap = std::uint64_t{1} << 40;

// Reads decimal, octal after a leading "0" and hexadecimal after "0x": "010" is 8 and "0x10" is
// 16. A bare "0x" has no digits left and counts as 0, while "08" fails because 8 is not an octal
// digit. A lone "0" stays decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char ch : s) {
    const bool ok = radix == 16 ? is_hex(ch) : (radix == 10 ? is_digit(ch) : (ch >= '0' && ch <= '7'));
    if (!ok) {
      return std::nullopt;
    }
    // hex_value serves all three radixes, since the check above let through only digits of the
    // current one. value is at most the cap before this step, so the product stays far inside 64
    // bits.
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(ch));
    if (value > kIpv4NumberCap) {
      value = kIpv4NumberCap;
    }
  }
  return value;
}

// Decides whether a domain must be an IPv4 address, by its last label and ignoring one trailing
// dot. An all-digit label counts even if it is no valid number: "a.09" is sent to parse_ipv4 and
// refused there instead of passing as a name.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) {
      return false;
    }
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (const char ch : last) {
      all_digits = all_digits && is_digit(ch);
    }
    if (all_digits) {
      return true;
    }
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) {
    parts.pop_back();
  }
  if (parts.size() > 4) {
    return fail("IPv4 address has too many parts");
  }
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) {
      return fail("IPv4 address has a part that is not a number");
    }
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) {
      return fail("IPv4 address part out of range");
    }
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) {
    return fail("IPv4 address out of range");
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // The first number goes to the top byte, the second to the next: i = 0 shifts by 24, i = 1 by
    // 16.
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) {
      out += '.';
    }
  }
  return out;
}

// Fills the pieces from left to right and remembers in compress where the piece after "::" begins.
// The zeros that "::" stands for are put in place at the end, when the number of pieces after it
// is known. Takes the text without its brackets.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return fail("IPv6 address starts with a single ':'");
    }
    p += 2;
    // "::" takes up one piece itself, so it stands for at least one zero piece, and compress is
    // the index just behind it.
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) {
      return fail("IPv6 address has too many pieces");
    }
    if (at(p) == ':') {
      if (compress) {
        return fail("IPv6 address has more than one '::'");
      }
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits, so a fifth one is met below as an invalid code point.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) {
        return fail("IPv6 address has an empty embedded IPv4 part");
      }
      // The digits just read as hexadecimal were the first decimal number of an IPv4 tail. Step
      // back and read them again as decimal.
      p -= length;
      // The tail fills two pieces, so it has to start at piece 6 or earlier.
      if (piece > 6) {
        return fail("IPv6 address has no room for an embedded IPv4 address");
      }
      int numbers_seen = 0;
      while (at(p) != kEof) {
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail("IPv6 address has a malformed embedded IPv4 address");
          }
        }
        if (!is_digit(at(p))) {
          return fail("IPv6 address has a malformed embedded IPv4 address");
        }
        std::optional<unsigned> v4;
        while (is_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            // A part that is already 0 may not get another digit, so "01" is refused here and not
            // read as octal.
            v4 = number;
          } else if (*v4 == 0) {
            return fail("IPv6 embedded IPv4 part has a leading zero");
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) {
            return fail("IPv6 embedded IPv4 part out of range");
          }
          ++p;
        }
        // Two numbers share one piece: 192 and then 168 give 0xC0A8. That is why piece advances
        // after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      if (numbers_seen != 4) {
        return fail("IPv6 embedded IPv4 address is too short");
      }
      break;
    }
    if (at(p) == ':') {
      // A single ':' has to be followed by something. For "1::" the second ':' is that something,
      // and the next round handles it as the compression.
      ++p;
      if (at(p) == kEof) {
        return fail("IPv6 address ends with a single ':'");
      }
    } else if (at(p) != kEof) {
      return fail("IPv6 address has an invalid code point");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces behind "::" to the end, last one first. For "::1" compress is 1 and piece
    // is 2, so one swap exchanges address[1] and address[7], leaving zeros in front.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail("IPv6 address is too short");
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed to "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a single zero piece is not compressed, and the strict comparison below
  // keeps the first of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) {
      ++j;
    }
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // After an earlier piece its own ':' is already written, so one more completes "::". A run
      // at the very start needs both.
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    const std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xFU;
      // Leading zeros are skipped, but the last digit is always written so that a zero piece
      // prints as "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) {
      out += ':';
    }
  }
  out += ']';
  return out;
}

struct ParsedHost {
  HostKind kind;
  std::string text;
};

// Brackets mean IPv6 for any scheme. Otherwise an opaque host (the scheme is not special) is only
// escaped and keeps its case, while a domain is decoded, lower-cased, checked and, if its last
// label is a number, read as IPv4.
Result<ParsedHost> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) {
      return fail("IPv6 address is missing its closing ']'");
    }
    QB_TRY(auto address, parse_ipv6(input.substr(1, input.size() - 2)));
    return ParsedHost{HostKind::kIpv6, serialize_ipv6(address)};
  }
  if (opaque) {
    std::string out;
    for (const char ch : input) {
      if (is_forbidden_host_char(static_cast<unsigned char>(ch))) {
        return fail("opaque host has a forbidden code point");
      }
      append_encoded(out, static_cast<unsigned char>(ch), PercentEncodeSet::kC0Control);
    }
    return ParsedHost{out.empty() ? HostKind::kEmpty : HostKind::kOpaque, out};
  }
  // Decoding comes before the checks, so an escaped delimiter is judged as the real character:
  // "a%2Fb" contains '/' and is refused.
  std::string domain = percent_decode(input);
  for (char& ch : domain) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      return fail("internationalized domain names are not supported");
    }
    ch = to_lower(ch);
  }
  if (domain.empty()) {
    return fail("host is empty");
  }
  // Runs after lower-casing, so "XN--" is caught as well, and in any label, not just the first.
  for (const auto label : split(domain, '.')) {
    if (label.substr(0, 4) == "xn--") {
      return fail("Punycode domain labels are not supported");
    }
  }
  for (const char ch : domain) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(ch))) {
      return fail("host has a forbidden code point");
    }
  }
  if (ends_in_number(domain)) {
    QB_TRY(auto v4, parse_ipv4(domain));
    return ParsedHost{HostKind::kIpv4, std::move(v4)};
  }
  return ParsedHost{HostKind::kDomain, std::move(domain)};
}

// The place in the URL where the parser stands. A state that leaves its byte to the next state
// steps p_ back by one, which the loop in run then undoes.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

} // namespace

// The basic URL parser as a state machine over the bytes of the (sanitized) input. Non-ASCII
// bytes are always percent-encoded or refused, whichever the state, so working on UTF-8 bytes
// gives the same result as working on code points.
class UrlParser {
public:
  // base may be null, meaning that relative text is refused. It is kept as a pointer, so the base
  // has to stay alive until run returns.
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Meant to be called once, since the finished URL is moved out of url_.
  Result<Url> run() {
    const auto n = static_cast<std::ptrdiff_t>(input_.size());
    // The end of input is passed to the states as a step of its own at p_ == n, so pending text
    // gets finished. A state that steps back there makes the loop come round again with kEof for
    // the next state; the loop ends once a step leaves p_ at n.
    for (p_ = 0;; ++p_) {
      const int c = p_ < n ? static_cast<unsigned char>(input_[static_cast<std::size_t>(p_)]) : kEof;
      QB_TRY_VOID(run_state(c));
      if (p_ >= n) {
        break;
      }
    }
    return std::move(url_);
  }

private:
  // The text after the current byte, for looking ahead; from_pointer includes the current byte.
  [[nodiscard]] std::string_view remaining() const {
    const auto next = static_cast<std::size_t>(p_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  [[nodiscard]] std::string_view from_pointer() const {
    const auto at = static_cast<std::size_t>(p_);
    return at < input_.size() ? std::string_view(input_).substr(at) : std::string_view();
  }
  [[nodiscard]] bool special() const { return find_special(url_.scheme_) != nullptr; }
  // A backslash works as a slash for special schemes only. The answer depends on url_.scheme_,
  // which has to be set before this is asked.
  [[nodiscard]] bool special_slash(int c) const { return c == '/' || (c == '\\' && special()); }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  // Removes the last segment for ".." or for a relative reference. A file path consisting of just
  // a drive letter such as "C:" stays, so ".." cannot climb above the drive.
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_drive_letter(path[0], true)) {
      return;
    }
    if (!path.empty()) {
      path.pop_back();
    }
  }

  // An empty string differs from no query: href prints "?" for the first and nothing for the
  // second. It also replaces a query copied from the base.
  void begin_query() {
    url_.query_ = std::string();
    state_ = State::kQuery;
  }
  void begin_fragment() {
    url_.fragment_ = std::string();
    state_ = State::kFragment;
  }

  Result<void> set_host(bool opaque) {
    QB_TRY(auto host, parse_host(buffer_, opaque));
    url_.host_kind_ = host.kind;
    url_.host_ = std::move(host.text);
    buffer_.clear();
    return {};
  }

  Result<void> run_state(int c) {
    switch (state_) {
    case State::kSchemeStart:
      if (is_alpha(c)) {
        buffer_ += to_lower(static_cast<char>(c));
        state_ = State::kScheme;
      } else {
        state_ = State::kNoScheme;
        --p_;
      }
      break;

    case State::kScheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_ += to_lower(static_cast<char>(c));
      } else if (c == ':') {
        url_.scheme_ = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::kFile;
        } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
          // Same special scheme as the base: "https:page" is resolved against it as a relative
          // path unless "//" follows.
          state_ = State::kSpecialRelativeOrAuthority;
        } else if (special()) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (remaining().substr(0, 1) == "/") {
          state_ = State::kPathOrAuthority;
          // Skips the '/' just seen, so the next state looks at the byte after it: another '/'
          // opens an authority, anything else begins the path.
          ++p_;
        } else {
          url_.opaque_path_ = true;
          state_ = State::kOpaquePath;
        }
      } else {
        // Not a scheme after all: start over from the first byte without one.
        buffer_.clear();
        state_ = State::kNoScheme;
        p_ = -1;
      }
      break;

    case State::kNoScheme:
      // A base with an opaque path has no segments to resolve against, so a fragment is the one
      // thing that can be added to it.
      if (base_ == nullptr || (base_->opaque_path_ && c != '#')) {
        return fail("relative URL without a base");
      }
      if (base_->opaque_path_ && c == '#') {
        url_.scheme_ = base_->scheme_;
        url_.opaque_path_ = true;
        url_.opaque_ = base_->opaque_;
        url_.query_ = base_->query_;
        begin_fragment();
      } else if (base_->scheme_ != "file") {
        state_ = State::kRelative;
        --p_;
      } else {
        state_ = State::kFile;
        --p_;
      }
      break;

    case State::kSpecialRelativeOrAuthority:
      if (c == '/' && remaining().substr(0, 1) == "/") {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::kRelative;
        --p_;
      }
      break;

    case State::kPathOrAuthority:
      if (c == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        --p_;
      }
      break;

    case State::kRelative:
      // Set before special_slash is called below, which needs the scheme to judge a backslash.
      url_.scheme_ = base_->scheme_;
      if (special_slash(c)) {
        state_ = State::kRelativeSlash;
      } else {
        copy_authority_from_base();
        url_.path_ = base_->path_;
        // The base's query survives for empty text or a bare fragment, and is dropped as soon as a
        // path or a new query is given. The base's fragment is not copied.
        url_.query_ = base_->query_;
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          url_.query_.reset();
          // Drops the base's last segment: "c" against "/a/b" gives "/a/c".
          shorten_path();
          state_ = State::kPath;
          --p_;
        }
      }
      break;

    case State::kRelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::kAuthority;
      } else {
        copy_authority_from_base();
        state_ = State::kPath;
        --p_;
      }
      break;

    case State::kSpecialAuthoritySlashes:
      if (c == '/' && remaining().substr(0, 1) == "/") {
        ++p_;
      } else {
        --p_;
      }
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      break;

    case State::kSpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::kAuthority;
        --p_;
      }
      break;

    case State::kAuthority:
      if (c == '@') {
        // An earlier '@' turned out to belong to the credentials and is put back in encoded form:
        // for "a@b@host" the user name becomes "a%40b".
        if (at_sign_seen_) {
          buffer_.insert(0, "%40");
        }
        at_sign_seen_ = true;
        for (const char ch : buffer_) {
          // The first ':' divides user name and password; later ones belong to the password and
          // are encoded. The flag outlives this loop because another '@' may bring more of the
          // password.
          if (ch == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          auto& target = password_token_seen_ ? url_.password_ : url_.username_;
          append_encoded(target, static_cast<unsigned char>(ch), PercentEncodeSet::kUserinfo);
        }
        buffer_.clear();
      } else if (c == kEof || c == '?' || c == '#' || special_slash(c)) {
        if (at_sign_seen_ && buffer_.empty()) {
          return fail("credentials without a host");
        }
        // The buffer held the text after the last '@', which is host and port. Go back to its
        // first byte, counting the loop's increment, so that kHost reads it again.
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::kHost;
      } else {
        buffer_ += static_cast<char>(c);
      }
      break;

    case State::kHost:
      // Inside brackets a ':' is part of the IPv6 address and does not start a port.
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) {
          return fail("missing host");
        }
        if (auto r = set_host(!special()); !r) {
          return r;
        }
        state_ = State::kPort;
      } else if (c == kEof || c == '?' || c == '#' || special_slash(c)) {
        // The delimiter is left for kPathStart, which has to see whether a path, query or fragment
        // follows.
        --p_;
        if (special() && buffer_.empty()) {
          return fail("missing host");
        }
        if (auto r = set_host(!special()); !r) {
          return r;
        }
        state_ = State::kPathStart;
      } else {
        if (c == '[') {
          inside_brackets_ = true;
        } else if (c == ']') {
          inside_brackets_ = false;
        }
        buffer_ += static_cast<char>(c);
      }
      break;

    case State::kPort:
      if (is_digit(c)) {
        buffer_ += static_cast<char>(c);
      } else if (c == kEof || c == '?' || c == '#' || special_slash(c)) {
        // A ':' without digits is accepted and leaves the port unset.
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (const char ch : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(ch - '0');
            // Checked after each digit, so a long digit string fails before port can overflow.
            // Leading zeros do no harm: "0080" is 80.
            if (port > 65535) {
              return fail("invalid port");
            }
          }
          const auto* s = find_special(url_.scheme_);
          if (s != nullptr && s->default_port == port) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(port);
          }
          buffer_.clear();
        }
        state_ = State::kPathStart;
        --p_;
      } else {
        return fail("invalid port");
      }
      break;

    case State::kFile:
      // Set here as well because relative text with a file base arrives without a scheme of its
      // own.
      url_.scheme_ = "file";
      url_.host_kind_ = HostKind::kEmpty;
      url_.host_.clear();
      if (c == '/' || c == '\\') {
        state_ = State::kFileSlash;
      } else if (base_ != nullptr && base_->scheme_ == "file") {
        url_.host_kind_ = base_->host_kind_;
        url_.host_ = base_->host_;
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        } else if (c != kEof) {
          url_.query_.reset();
          // With the base path "/C:/a/b", the text "c" gives "/C:/a/c". Text that names a drive,
          // such as "D|/x", replaces the base path instead.
          if (!starts_with_drive_letter(from_pointer())) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          state_ = State::kPath;
          --p_;
        }
      } else {
        state_ = State::kPath;
        --p_;
      }
      break;

    case State::kFileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::kFileHost;
      } else {
        if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          // An absolute path without a drive stays on the base's drive: "/x" against "/C:/a" gives
          // "/C:/x".
          if (!starts_with_drive_letter(from_pointer()) && !base_->path_.empty() &&
              is_drive_letter(base_->path_[0], true)) {
            url_.path_.push_back(base_->path_[0]);
          }
        }
        state_ = State::kPath;
        --p_;
      }
      break;

    case State::kFileHost:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (is_drive_letter(buffer_)) {
          // A drive letter is not a host ("file://C:/x" means the path "/C:/x"); the buffer is
          // deliberately kept and becomes the first path segment.
          state_ = State::kPath;
        } else if (buffer_.empty()) {
          url_.host_kind_ = HostKind::kEmpty;
          url_.host_.clear();
          state_ = State::kPathStart;
        } else {
          if (auto r = set_host(false); !r) {
            return r;
          }
          if (url_.host_ == "localhost") {
            url_.host_kind_ = HostKind::kEmpty;
            url_.host_.clear();
          }
          state_ = State::kPathStart;
        }
      } else {
        buffer_ += static_cast<char>(c);
      }
      break;

    case State::kPathStart:
      if (special()) {
        state_ = State::kPath;
        if (c != '/' && c != '\\') {
          --p_;
        }
      } else if (c == '?') {
        begin_query();
      } else if (c == '#') {
        begin_fragment();
      } else if (c != kEof) {
        state_ = State::kPath;
        if (c != '/') {
          --p_;
        }
      }
      break;

    case State::kPath:
      if (c == kEof || special_slash(c) || c == '?' || c == '#') {
        const bool slash = special_slash(c);
        // A dot segment at the end of the path still leaves an empty segment, which keeps the
        // trailing slash: "/a/b/.." becomes "/a/". If a slash follows, the next segment takes that
        // place.
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash) {
            url_.path_.emplace_back();
          }
        } else if (is_single_dot(buffer_)) {
          if (!slash) {
            url_.path_.emplace_back();
          }
        } else {
          // The first segment of a file path is normalized from "C|" to "C:", the form that
          // shorten_path recognizes as a drive.
          if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer_)) {
            buffer_[1] = ':';
          }
          url_.path_.push_back(buffer_);
        }
        buffer_.clear();
        if (c == '?') {
          begin_query();
        } else if (c == '#') {
          begin_fragment();
        }
      } else {
        // Encoding happens while the segment is collected, so the buffer can be stored as it is.
        append_encoded(buffer_, static_cast<unsigned char>(c), PercentEncodeSet::kPath);
      }
      break;

    case State::kOpaquePath:
      if (c == '?') {
        begin_query();
      } else if (c == '#') {
        begin_fragment();
      } else if (c == ' ') {
        // A space right before the query or fragment is encoded so that the path keeps it
        // when the query or fragment is later removed and trailing spaces are trimmed.
        const auto next = remaining().substr(0, 1);
        url_.opaque_ += (next == "?" || next == "#") ? "%20" : " ";
      } else if (c != kEof) {
        append_encoded(url_.opaque_, static_cast<unsigned char>(c), PercentEncodeSet::kC0Control);
      }
      break;

    case State::kQuery:
      if (c == '#') {
        begin_fragment();
      } else if (c != kEof) {
        // query_ holds a value here because begin_query is the one way into this state;
        // begin_fragment does the same for the fragment.
        append_encoded(*url_.query_, static_cast<unsigned char>(c),
                       special() ? PercentEncodeSet::kSpecialQuery : PercentEncodeSet::kQuery);
      }
      break;

    case State::kFragment:
      if (c != kEof) {
        append_encoded(*url_.fragment_, static_cast<unsigned char>(c), PercentEncodeSet::kFragment);
      }
      break;
    }
    return {};
  }

  std::string input_;
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  // Text of the part being read. It has to be empty when a new part starts, except when kFileHost
  // passes a drive letter on to kPath.
  std::string buffer_;
  // Signed because a step back at the first byte, or a restart without a scheme, sets it to -1
  // until the loop adds one.
  std::ptrdiff_t p_ = 0;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

Result<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces are trimmed; tabs and newlines anywhere are
  // removed (they are what copying a URL out of formatted text tends to add).
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char ch : input) {
    if (ch != '\t' && ch != '\n' && ch != '\r') {
      cleaned += ch;
    }
  }
  // Invalid UTF-8 is replaced after tabs and newlines are gone, so a character they had split is
  // whole again by then.
  return UrlParser(sanitize_utf8(cleaned), base).run();
}

bool Url::is_special() const noexcept {
  return find_special(scheme_) != nullptr;
}

// The explicit port if there is one, otherwise the scheme's default: 443 for https, none for file
// or an unknown scheme.
std::optional<std::uint16_t> Url::effective_port() const noexcept {
  if (port_) {
    return port_;
  }
  const auto* s = find_special(scheme_);
  return s != nullptr ? s->default_port : std::nullopt;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (has_host()) {
    out += "//";
    // The '@' is written when either part is present, so a password without a user name prints as
    // ":secret@".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without this "/." the serialized path "//x" would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

// A blob URL takes the origin of the URL it wraps; only an http(s) inner URL is followed, and
// that one is never a blob, so the recursion is one level deep.
std::string Url::origin() const { // NOLINT(misc-no-recursion): at most one level, see above
  if (scheme_ == "blob") {
    // Parsed without a base, so an inner text that is not a complete URL fails and the origin is
    // "null".
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
      return inner->origin();
    }
    return "null";
  }
  // "file" is left out although it is special, so its origin is "null" like that of unknown
  // schemes. The port appears only when it is not the default, because parsing drops a default
  // one.
  if (scheme_ == "ftp" || scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss") {
    return scheme_ + "://" + host();
  }
  return "null";
}

std::string Url::host() const {
  if (!port_) {
    return host_;
  }
  return host_ + ":" + std::to_string(*port_);
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::pathname() const {
  if (opaque_path_) {
    return opaque_;
  }
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

// A present but empty query gives an empty string here, while href still prints its '?'. hash
// treats the fragment in the same way.
std::string Url::search() const {
  return query_ && !query_->empty() ? "?" + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string();
}

std::string percent_encode(std::string_view text, PercentEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Only the form set writes a space as '+'. A real '+' belongs to that set and becomes "%2B",
    // so the two can be told apart when decoding.
    if (ch == ' ' && set == PercentEncodeSet::kFormUrlencoded) {
      out += '+';
    } else {
      append_encoded(out, static_cast<unsigned char>(ch), set);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands: "%4" and "%zz" stay unchanged. The
    // result can be any bytes, not necessarily valid UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto decode = [](std::string_view s) {
    // '+' becomes a space before the escapes are decoded; the other way round, the '+' from "%2B"
    // would turn into a space too.
    std::string plus_as_space(s);
    for (char& ch : plus_as_space) {
      if (ch == '+') {
        ch = ' ';
      }
    }
    return sanitize_utf8(percent_decode(plus_as_space));
  };
  // Splitting comes before decoding, so an encoded '&' or '=' stays inside its name or value.
  // "a&&b=1=2" gives ("a", "") and ("b", "1=2").
  for (const auto sequence : split(input, '&')) {
    if (sequence.empty()) {
      continue;
    }
    const auto eq = sequence.find('=');
    const auto name = sequence.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Works for an empty first name and value too, because the first pair has then written at
    // least its '='.
    if (!out.empty()) {
      out += '&';
    }
    out += percent_encode(name, PercentEncodeSet::kFormUrlencoded);
    out += '=';
    out += percent_encode(value, PercentEncodeSet::kFormUrlencoded);
  }
  return out;
}

} // namespace qb
