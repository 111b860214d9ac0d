#include "lib/desktop_notice.h"

#include <string>

#include <gtest/gtest.h>

namespace qb {
namespace {

struct TextCase {
  const char* name;
  std::string title;
  std::string body;
  std::string shown_title;
  std::string shown_body;
};

class NoticeText : public ::testing::TestWithParam<TextCase> {};

TEST_P(NoticeText, reaches_the_desktop_as_plain_text) {
  const auto& c = GetParam();
  const auto notice = desktop_notice("party-chat", c.title, c.body);
  EXPECT_EQ(notice.title, c.shown_title);
  EXPECT_EQ(notice.body, c.shown_body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NoticeText,
    ::testing::Values(
        TextCase{"plain", "New message in Duo for gold", "Guest_Two wrote in your party chat.",
                 "New message in Duo for gold", "Guest_Two wrote in your party chat."},
        // A party title is anyone's text; a service that reads markup must not see a link or image.
        TextCase{"markup", "<b>Gold</b> & co", "<a href=\"https://x.test\">x</a> &amp;",
                 "\u2039b\u203AGold\u2039/b\u203A \uFF06 co",
                 "\u2039a href=\"https://x.test\"\u203Ax\u2039/a\u203A \uFF06amp;"},
        TextCase{"controls",
                 "a\tb\nc\x7f"
                 "d",
                 "line one\nline two\r\x1b[31m", "a b c d", "line one\nline two  [31m"},
        TextCase{"not utf8", "ok \xff\xc3", "\xe2\x82", "ok \uFFFD\uFFFD", "\uFFFD\uFFFD"},
        TextCase{"overlong and surrogate", "\xc0\xaf", "\xed\xa0\x80", "\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},
        TextCase{"accented kept", "Caf\u00e9 \u00fc\u00df \U0001F3AE", "",
                 "Caf\u00e9 \u00fc\u00df \U0001F3AE", ""}),
    [](const ::testing::TestParamInfo<TextCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) {
        if (c == ' ') {
          c = '_';
        }
      }
      return name;
    });

TEST(DesktopNotice, cuts_long_text_to_its_limit_in_characters_with_an_ellipsis) {
  std::string title;
  for (std::size_t i = 0; i < kNoticeTitleLimit; ++i) {
    title += "\u00e9"; // two bytes each
  }
  EXPECT_EQ(desktop_notice("x", title, "").title, title) << "exactly at the limit stays whole";

  const auto longer = desktop_notice("x", title + "z", std::string(kNoticeBodyLimit + 50, 'b'));
  std::string expected_title = title.substr(0, title.size() - 2) + "\u2026";
  EXPECT_EQ(longer.title, expected_title);
  EXPECT_EQ(longer.body, std::string(kNoticeBodyLimit - 1, 'b') + "\u2026");
}

TEST(DesktopNotice, takes_the_kind_its_tag_names_as_the_id_and_shares_one_id_otherwise) {
  // Every notification of one kind gets the same id, so the desktop replaces the older one.
  for (const char* tag : {"party-chat", "party-chat:1", "party-chat:27", "party-chat:"}) {
    EXPECT_EQ(desktop_notice(tag, "t", "b").id, "party-chat") << tag;
  }
  EXPECT_EQ(desktop_notice("party-request:3", "t", "b").id, "party-request");
  for (const char* tag : {"", ":1", "Party:1", "party chat", "../x", "app.quit",
                          "a-very-long-tag-that-goes-past-forty-chars"}) {
    EXPECT_EQ(desktop_notice(tag, "t", "b").id, "workspace-notice") << tag;
  }
}

} // namespace
} // namespace qb
