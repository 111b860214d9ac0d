/*
 * Pins the rules for release notes text by passing whole strings to release_notes_are_sanitized,
 * first ones that must pass, then ones that must fail. Both tables are walked with EXPECT checks,
 * which do not stop the test, so one run reports every row that disagrees. The last test checks
 * is_unicode_white_space on single code points and then ties it back to the notes: a line may not
 * end in white space, so that property decides which line ends are accepted.
 */
#include "updates/release_notes.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using qb::updates::release_notes_are_sanitized;

TEST(ReleaseNotes, accepts_plain_multi_paragraph_text) {
  const std::string accepted[] = {
      "x",
      "Faster history import.",
      "Faster history import.\n\nFixes a crash in the party chat.", // one blank line
      "- item one\n- item two\n\tindented line",                    // TAB inside a line
      "Caf\xC3\xA9 & \"quotes\" \xE2\x80\x94 \xF0\x9F\x8E\x89",     // non-ASCII, ampersand, quotes
      std::string(4000, 'a'),
      [] {
        // Each pass appends one two-byte character. The result is accepted because the limit
        // counts scalars; a limit on bytes would refuse it.
        std::string s;
        for (int i = 0; i < 4000; ++i)
          s += "\xC3\xA9";
        return s;
      }(), // 4,000 scalars, 8,000 bytes
  };
  for (const auto& text : accepted) {
    // The message is cut to 80 bytes so that a failing 4,000-character row stays readable.
    EXPECT_TRUE(release_notes_are_sanitized(text)) << text.substr(0, 80);
  }
}

TEST(ReleaseNotes, refuses_each_rule_violation) {
  // The second member is only the failure message. The form feed literal is split because a hex
  // escape swallows the hex digits that follow it, and "feed" consists of them. The text with a
  // NUL needs its explicit length, 3 + 1 + 6 = 10, or it would end after "nul".
  const std::pair<std::string, const char*> refused[] = {
      {"", "empty"},
      {std::string(4001, 'a'), "more than 4,000 characters"},
      {[] {
         std::string s;
         for (int i = 0; i < 4001; ++i)
           s += "\xC3\xA9";
         return s;
       }(),
       "4,001 scalars"},
      {" leading space", "leading whitespace"},
      {"trailing tab\t", "a tab at the end of the notes"},
      {"trailing line feed\n", "trailing line feed"},
      {"\xC2\xA0no-break space first", "leading U+00A0"},
      {"ideographic space last\xE3\x80\x80", "trailing U+3000"},
      {"windows\r\nline ends", "CR"},
      {"a <b>bold</b> claim", "'<'"},
      {"arrow ->", "'>'"},
      {"one\n\n\ntwo", "three line feeds in a row"},
      {"line with trailing space \nnext", "a line that ends in a space"},
      {"line\t\nnext", "a line that ends in a tab"},
      {"line\xE2\x80\xAF\nnext", "a line that ends in U+202F"},
      {"bell\x07", "U+0007"},
      {"vertical\x0Btab", "U+000B"},
      {"form\x0C"
       "feed",
       "U+000C"},
      {"escape\x1B[0m", "U+001B"},
      {"delete\x7F", "U+007F"},
      {"c1 \xC2\x85 next line", "U+0085"},
      {"c1 \xC2\x9F end", "U+009F"},
      {"override \xE2\x80\xAE txet", "U+202E"},
      {"embedding \xE2\x80\xAA x", "U+202A"},
      {"isolate \xE2\x81\xA6 x", "U+2066"},
      {"isolate \xE2\x81\xA9 x", "U+2069"},
      {std::string("nul\0inside", 10), "U+0000"},
      {"broken \xC3", "invalid UTF-8"},
      {"overlong \xC0\xAF", "overlong UTF-8"},
      {"surrogate \xED\xA0\x80", "encoded surrogate"},
  };
  for (const auto& [text, why] : refused) {
    EXPECT_FALSE(release_notes_are_sanitized(text)) << why;
  }
}

TEST(ReleaseNotes, white_space_is_the_unicode_property) {
  // Every White_Space code point, and a few look-alikes that are not White_Space.
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                            0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : white) {
    EXPECT_TRUE(qb::updates::is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
  const char32_t not_white[] = {0x08, 0x1C, 0x200B, 0x180E, 0xFEFF, 0x2060, 'a'};
  for (const char32_t c : not_white) {
    EXPECT_FALSE(qb::updates::is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
  // U+200B (zero width space) is not White_Space, so it may end a line.
  EXPECT_TRUE(release_notes_are_sanitized("word\xE2\x80\x8B\nnext"));
}

} // namespace
