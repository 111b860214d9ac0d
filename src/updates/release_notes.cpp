#include "updates/release_notes.h"

#include "updates/utf8.h"

namespace qb::updates {
namespace {

constexpr std::size_t kMaxNotesScalars = 4000;

// Control characters other than TAB and LF, DEL and the C1 controls, and the bidirectional
// embedding, override and isolate characters that can make displayed text read differently
// from its stored order.
bool is_forbidden_in_notes(char32_t c) {
  return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool release_notes_are_sanitized(std::string_view text) {
  const auto decoded = decode_utf8(text);
  if (!decoded || decoded->empty() || decoded->size() > kMaxNotesScalars) {
    return false;
  }
  const std::u32string& s = *decoded;
  if (is_unicode_white_space(s.front()) || is_unicode_white_space(s.back())) {
    return false;
  }
  if (s.find(U"\n\n\n") != std::u32string::npos) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c == U'\r' || c == U'<' || c == U'>' || is_forbidden_in_notes(c)) {
      return false;
    }
    // A line that ends in whitespace: the character before a line feed. An empty line has
    // no last character, so a blank line between paragraphs passes.
    if (c == U'\n' && i > 0 && is_unicode_white_space(s[i - 1]) && s[i - 1] != U'\n') {
      return false;
    }
  }
  return true;
}

} // namespace qb::updates
