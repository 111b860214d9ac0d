/*
 * Turns a page notification's tag, title and body into the id and texts of a DesktopNotice.
 * notice_text takes a text apart with next_code_point, maps each character with shown_as and
 * writes it back with append_utf8, so what comes out is well-formed UTF-8 whatever bytes went in.
 * The id comes from the tag only when is_tag accepts its first part. The functions work on their
 * arguments alone and share no state.
 */
#include "lib/desktop_notice.h"

#include <algorithm>
#include <cstdint>

namespace qb {

namespace {

constexpr std::string_view kUntaggedId = "workspace-notice";
constexpr std::size_t kTagLimit = 40;

// Reads one UTF-8 character at the front of text and removes it; a byte that does not start a
// well-formed character is consumed alone and read as U+FFFD.
char32_t next_code_point(std::string_view& text) {
  constexpr char32_t kReplacement = 0xFFFD;
  // Needs a non-empty text, since front() on an empty view is undefined; notice_text checks before
  // each call.
  const auto lead = static_cast<std::uint8_t>(text.front());
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  }
  if ((lead & 0xE0U) == 0xC0) {
    length = 2;
    value = lead & 0x1FU;
    minimum = 0x80;
  } else if ((lead & 0xF0U) == 0xE0) {
    length = 3;
    value = lead & 0x0FU;
    minimum = 0x800;
  } else if ((lead & 0xF8U) == 0xF0) {
    length = 4;
    value = lead & 0x07U;
    minimum = 0x10000;
  } else {
    text.remove_prefix(1);
    return kReplacement;
  }
  if (text.size() < length) {
    text.remove_prefix(1);
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<std::uint8_t>(text[i]);
    if ((next & 0xC0U) != 0x80) {
      // Only the lead byte goes, so the byte that broke the sequence is read afresh: E2 41 gives
      // U+FFFD and then "A".
      text.remove_prefix(1);
      return kReplacement;
    }
    value = (value << 6U) | (next & 0x3FU);
  }
  // Refuses values written in more bytes than they need, those beyond Unicode's range and lone
  // surrogates: C0 80 decodes to 0, below the two-byte minimum of 0x80.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    text.remove_prefix(1);
    return kReplacement;
  }
  text.remove_prefix(length);
  return value;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0U | (c >> 6U)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0U | (c >> 12U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  } else {
    out.push_back(static_cast<char>(0xF0U | (c >> 18U)));
    out.push_back(static_cast<char>(0x80U | ((c >> 12U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | ((c >> 6U) & 0x3FU)));
    out.push_back(static_cast<char>(0x80U | (c & 0x3FU)));
  }
}

enum class LineBreaks { kKeep, kToSpace };

char32_t shown_as(char32_t c, LineBreaks breaks) {
  switch (c) {
  case U'<':
    return U'\u2039'; // single left-pointing angle quotation mark
  case U'>':
    return U'\u203A'; // single right-pointing angle quotation mark
  case U'&':
    return U'\uFF06'; // fullwidth ampersand
  case U'\n':
    return breaks == LineBreaks::kKeep ? c : U' ';
  default:
    break;
  }
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  return control ? U' ' : c;
}

std::string notice_text(std::string_view text, std::size_t limit, LineBreaks breaks) {
  std::string out;
  out.reserve(std::min(text.size(), limit * 4));
  std::size_t count = 0;
  while (!text.empty()) {
    const char32_t c = shown_as(next_code_point(text), breaks);
    // Reached only when a further character exists, so a text of exactly `limit` characters keeps
    // its end.
    if (count == limit) {
      // One character too many: the last one kept makes room for the ellipsis.
      auto cut = out.size();
      // Steps back over continuation bytes to the start of the last character written, so the
      // result with its ellipsis is `limit` characters long: with a limit of 3, "abcd" becomes
      // "ab…".
      do {
        --cut;
      } while (cut > 0 && (static_cast<std::uint8_t>(out[cut]) & 0xC0U) == 0x80);
      out.resize(cut);
      append_utf8(out, U'\u2026');
      break;
    }
    append_utf8(out, c);
    ++count;
  }
  return out;
}

bool is_tag(std::string_view tag) {
  return !tag.empty() && tag.size() <= kTagLimit && std::ranges::all_of(tag, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

} // namespace

DesktopNotice desktop_notice(std::string_view tag, std::string_view title, std::string_view body) {
  // Without a ":" find gives npos and the whole tag is the kind; "chat:12" gives "chat", and ":12"
  // gives an empty kind, which falls back to kUntaggedId.
  const std::string_view kind = tag.substr(0, tag.find(':'));
  return DesktopNotice{
      .id = std::string(is_tag(kind) ? kind : kUntaggedId),
      .title = notice_text(title, kNoticeTitleLimit, LineBreaks::kToSpace),
      .body = notice_text(body, kNoticeBodyLimit, LineBreaks::kKeep),
  };
}

} // namespace qb
