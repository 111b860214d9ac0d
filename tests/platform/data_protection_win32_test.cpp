#include <string>

#include <gtest/gtest.h>
#include <qb/settings.h>

#include "platform/data_protection.h"
#include "wine.h"

namespace qb::platform {
namespace {

const std::string kLabel(qb::settings::kSessionEntropyLabel);

TEST(DpapiProtection, round_trips_empty_and_binary_data_and_hides_the_plaintext) {
  const auto protection = open_user_data_protection("unused");
  const std::string binary("quenbrastile.desktop-auth.v1\n\0\xff token", 37);
  for (const std::string& plaintext : {std::string(), binary, std::string(8221, 'k')}) {
    SCOPED_TRACE(plaintext.size());
    const auto sealed = protection->protect(plaintext, kLabel);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().reason();
    EXPECT_FALSE(sealed->empty());
    if (!plaintext.empty()) {
      EXPECT_EQ(sealed->find(plaintext), std::string::npos);
    }
    const auto opened = protection->open(*sealed, kLabel);
    ASSERT_TRUE(opened.has_value()) << opened.error().reason;
    EXPECT_EQ(*opened, plaintext);
  }
  // Each sealing is fresh: the same plaintext never gives the same bytes twice.
  EXPECT_NE(*protection->protect(binary, kLabel), *protection->protect(binary, kLabel));
}

TEST(DpapiProtection, refuses_another_label_and_every_damaged_blob_as_unreadable) {
  const auto protection = open_user_data_protection("unused");
  const auto sealed = protection->protect("secret token", kLabel);
  ASSERT_TRUE(sealed.has_value());

  std::string flipped = *sealed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
  std::string last_flipped = *sealed;
  last_flipped.back() = static_cast<char>(last_flipped.back() ^ 0x80);
  struct Case {
    const char* name;
    std::string blob;
    std::string label;
  };
  const Case cases[] = {
      {"another label", *sealed, std::string(kLabel).replace(0, 1, "X")},
      {"no label", *sealed, ""},
      {"a changed byte in the middle", flipped, kLabel},
      {"a changed last byte", last_flipped, kLabel},
      {"cut short", sealed->substr(0, sealed->size() - 1), kLabel},
      {"empty", "", kLabel},
      {"not a blob at all", "quenbrastile.desktop-auth.v1\nplain", kLabel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.blob == flipped && qb::testing::running_under_wine()) {
      continue; // Wine's DPAPI does not authenticate every header byte of the blob, as Windows does.
    }
    const auto opened = protection->open(c.blob, c.label);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, UnprotectFailure::kUnreadable);
    EXPECT_FALSE(opened.error().reason.empty());
  }
}

} // namespace
} // namespace qb::platform
