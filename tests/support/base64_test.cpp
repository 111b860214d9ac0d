#include "support/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, round_trips_rfc4648_vectors) {
  const std::pair<const char*, const char*> vectors[] = {{"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},       {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(qb::base64_encode(plain), encoded);
    EXPECT_EQ(qb::base64_decode_canonical(encoded, 100).value(), plain);
  }
  const std::string binary("\x00\xff\xfe\x80", 4);
  EXPECT_EQ(qb::base64_decode_canonical(qb::base64_encode(binary), 100).value(), binary);
}

TEST(Base64, refuses_every_non_canonical_spelling) {
  const char* refused[] = {
      "",         // empty
      "Zg",       // padding missing
      "Zg=",      // padding short
      "Zh==",     // leftover bits not zero
      "Zm9=",     // leftover bits not zero in the two-byte form
      "Zm9v\n",   // line break
      "Zm 9v",    // space inside
      "Zm9v====", // padding where none belongs
      "Zm-v",     // URL-safe alphabet
      "Z===",     // impossible length of data
      "=Zm9",     // padding first
  };
  for (const char* text : refused) {
    EXPECT_FALSE(qb::base64_decode_canonical(text, 100).has_value()) << '"' << text << '"';
  }
}

TEST(Base64, enforces_the_character_limit_inclusively) {
  EXPECT_TRUE(qb::base64_decode_canonical("Zm9vYmFy", 8).has_value());
  EXPECT_FALSE(qb::base64_decode_canonical("Zm9vYmFy", 7).has_value());
}

} // namespace
