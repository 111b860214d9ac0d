/*
 * Checks that a text is exactly one JSON value within a nesting limit, without building a
 * document. `run` alternates between expecting a value and expecting what may follow one, while
 * its helpers move a shared position past whatever they accept. The first refusal ends the scan.
 * The rewriting variant reads the original text and edits a copy of equal length, so one position
 * serves both.
 */
#include "support/json_grammar.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qb {
namespace {

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Reads the text once, left to right, with an explicit stack for nesting, so neither deep nor
// long input costs native stack. With `plain` set it rewrites numbers and lone surrogate
// escapes there, at the same offsets.
class Scanner {
public:
  Scanner(std::string_view text, std::size_t max_depth, std::string* plain)
      : text_(text), max_depth_(max_depth), plain_(plain) {}

  bool run() {
    skip_whitespace();
    bool want_value = true;
    for (;;) {
      if (want_value) {
        if (at_end()) {
          return false;
        }
        const char c = text_[at_];
        if (c == '{' || c == '[') {
          // The limit counts open containers: with 1, "[1]" passes and "[[1]]" fails; with 0, only
          // a scalar can pass.
          if (open_.size() >= max_depth_) {
            return false;
          }
          open_.push_back(c);
          ++at_;
          skip_whitespace();
          // An empty container is closed here, right after its opening bracket, and nowhere else.
          // After a comma a value or name is required, so "[1,]" fails in `scalar` and a trailing
          // comma in an object fails in `member_name`.
          if (!at_end() && text_[at_] == (c == '{' ? '}' : ']')) {
            ++at_;
            open_.pop_back();
            want_value = false;
          } else if (c == '{' && !member_name()) {
            return false;
          }
          continue;
        }
        if (!scalar()) {
          return false;
        }
        want_value = false;
        continue;
      }
      // After a value: the end of the text, a separator or the end of a container.
      skip_whitespace();
      // With nothing open, the single top-level value is complete and only whitespace may have
      // followed it; "1 2" fails here.
      if (open_.empty()) {
        return at_end();
      }
      if (at_end()) {
        return false;
      }
      const char c = text_[at_++];
      if (c == ',') {
        skip_whitespace();
        if (open_.back() == '{' && !member_name()) {
          return false;
        }
        want_value = true;
        continue;
      }
      // The closing bracket must match the innermost open one, so "[1}" is refused. A closed
      // container is itself a finished value, so `want_value` stays false and the loop looks for
      // what follows it.
      if (c != (open_.back() == '{' ? '}' : ']')) {
        return false;
      }
      open_.pop_back();
    }
  }

private:
  [[nodiscard]] bool at_end() const { return at_ >= text_.size(); }

  void skip_whitespace() {
    while (!at_end() && is_whitespace(text_[at_])) {
      ++at_;
    }
  }

  // A member's name and its colon, leaving the scanner before the value.
  bool member_name() {
    if (at_end() || text_[at_] != '"' || !string()) {
      return false;
    }
    skip_whitespace();
    if (at_end() || text_[at_] != ':') {
      return false;
    }
    ++at_;
    skip_whitespace();
    return true;
  }

  // The caller must have checked that a character is left.
  bool scalar() {
    const char c = text_[at_];
    if (c == '"') {
      return string();
    }
    if (c == '-' || is_digit(c)) {
      return number();
    }
    static constexpr std::array<std::string_view, 3> kWords{"true", "false", "null"};
    // `substr` shortens at the end of the text, so "tru" matches nothing. Only the word's own
    // length is compared: "trues" passes here, and `run` then refuses the "s".
    const auto* const word = std::ranges::find_if(kWords, [this](std::string_view candidate) {
      return text_.substr(at_, candidate.size()) == candidate;
    });
    if (word == kWords.end()) {
      return false;
    }
    at_ += word->size();
    return true;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
  bool number() {
    const std::size_t begin = at_;
    if (text_[at_] == '-') {
      ++at_;
    }
    if (at_end() || !is_digit(text_[at_])) {
      return false;
    }
    // A leading zero stands alone; any other first digit may be followed by more.
    if (text_[at_] == '0') {
      // In "01" only the zero is taken; `run` then finds a digit where a separator or the end must
      // be, and refuses it.
      ++at_;
    } else {
      skip_digits();
    }
    if (!at_end() && text_[at_] == '.') {
      ++at_;
      if (!skip_digits()) {
        return false;
      }
    }
    if (!at_end() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (!at_end() && (text_[at_] == '+' || text_[at_] == '-')) {
        ++at_;
      }
      if (!skip_digits()) {
        return false;
      }
    }
    // The replacement is as long as the number, so later offsets still hold: "-12.5" becomes "0"
    // and four spaces.
    if (plain_ != nullptr) {
      // "0" and spaces: a number any parser reads, and whitespace after a value is allowed.
      plain_->replace(begin, at_ - begin, at_ - begin, ' ');
      (*plain_)[begin] = '0';
    }
    return true;
  }

  // One or more digits.
  bool skip_digits() {
    const std::size_t begin = at_;
    while (!at_end() && is_digit(text_[at_])) {
      ++at_;
    }
    return at_ > begin;
  }

  // The code unit of a \uXXXX escape starting at `at`, or -1.
  [[nodiscard]] int escaped_unit(std::size_t at) const {
    // The length test comes first, so `at` may lie at or beyond the end, as it can when `escape`
    // looks for a second escape.
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') {
      return -1;
    }
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int digit = hex_value(text_[i]);
      if (digit < 0) {
        return -1;
      }
      // Four hex digits, highest first: "00e9" gives 14 * 16 + 9 = 233.
      unit = unit * 16 + digit;
    }
    return unit;
  }

  // Serves member names as well as values, so lone surrogates are rewritten in both.
  bool string() {
    ++at_; // the opening quote
    for (;;) {
      if (at_end()) {
        return false;
      }
      // Unsigned, so that bytes from 0x80 up do not compare as negative and get refused as control
      // characters.
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte < 0x20) {
        return false;
      }
      if (byte == '\\') {
        if (!escape()) {
          return false;
        }
      } else if (byte < 0x80) {
        ++at_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
  }

  bool escape() {
    if (at_ + 1 >= text_.size()) {
      return false;
    }
    switch (text_[at_ + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      at_ += 2;
      return true;
    case 'u':
      break;
    default:
      return false;
    }
    const int unit = escaped_unit(at_);
    if (unit < 0) {
      return false;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = escaped_unit(at_ + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at_ += 12;
        return true;
      }
    }
    // Any surrogate that gets here is lone. It is accepted either way, and the replacement escape
    // also has six characters, which keeps the offsets equal.
    if (unit >= 0xD800 && unit <= 0xDFFF && plain_ != nullptr) {
      plain_->replace(at_, 6, "\\ufffd");
    }
    at_ += 6;
    return true;
  }

  // One multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing above U+10FFFF.
  bool utf8_sequence() {
    const unsigned int lead = static_cast<unsigned char>(text_[at_]);
    std::size_t length = 0;
    // The range allowed for the second byte; some lead bytes narrow it below, while later bytes
    // always use 0x80 to 0xBF.
    unsigned int low = 0x80U;
    unsigned int high = 0xBFU;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they are refused along with stray
    // continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      // E0 80 80 would be an overlong form, and ED A0 80 would encode the surrogate U+D800.
      low = lead == 0xE0 ? 0xA0U : 0x80U;
      high = lead == 0xED ? 0x9FU : 0xBFU;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      // F0 80 80 80 would be overlong, and F4 90 80 80 would be U+110000, one past the last code
      // point.
      low = lead == 0xF0 ? 0x90U : 0x80U;
      high = lead == 0xF4 ? 0x8FU : 0xBFU;
    } else {
      return false;
    }
    if (at_ + length > text_.size()) {
      return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
      const unsigned int byte = static_cast<unsigned char>(text_[at_ + i]);
      const unsigned int min = i == 1 ? low : 0x80U;
      const unsigned int max = i == 1 ? high : 0xBFU;
      if (byte < min || byte > max) {
        return false;
      }
    }
    at_ += length;
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  // Null when only checking; otherwise the caller's copy, which must start out equal to `text_`.
  std::string* plain_;
  std::size_t at_ = 0;
  // The opening brackets of the containers around the current position, innermost last.
  std::vector<char> open_;
};

} // namespace

bool is_json_text(std::string_view text, std::size_t max_depth) {
  return Scanner(text, max_depth, nullptr).run();
}

std::optional<std::string> json_text_with_plain_scalars(std::string_view text, std::size_t max_depth) {
  std::string plain(text);
  // The scanner must read `text` and not the copy it is changing. A refused text may leave the
  // copy partly rewritten, so it is dropped.
  if (!Scanner(text, max_depth, &plain).run()) {
    return std::nullopt;
  }
  return plain;
}

} // namespace qb
