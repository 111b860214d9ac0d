/*
 * Checks SemVer parsing, printing and precedence, partly against a shared JSON table and partly
 * against cases written here. The conformance tests each reload the table and walk one of its
 * sections: valid, invalid or ordered.
 */
#include "support/semver.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

nlohmann::json load_cases() {
  std::ifstream in(QB_TESTDATA_DIR "/semver-cases.json");
  return nlohmann::json::parse(in);
}

// Returns a value, so it cannot use ASSERT; a bad text is recorded as a failure and 0.0.0 stands
// in so the caller can go on.
qb::SemVer must_parse(const std::string& text) {
  auto v = qb::SemVer::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(qb::SemVer::parse("0.0.0").value());
}

TEST(SemVerConformance, valid_versions_parse_and_print_back) {
  const auto cases = load_cases();
  for (const auto& text : cases["valid"]) {
    const auto v = qb::SemVer::parse(text.get<std::string>());
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->to_string(), text.get<std::string>());
  }
}

TEST(SemVerConformance, invalid_versions_are_refused) {
  const auto cases = load_cases();
  for (const auto& text : cases["invalid"]) {
    EXPECT_FALSE(qb::SemVer::parse(text.get<std::string>()).has_value()) << text;
  }
}

TEST(SemVerConformance, ordered_pairs_compare_strictly_in_both_directions) {
  const auto cases = load_cases();
  // An empty list would let the loop below pass without comparing anything.
  ASSERT_FALSE(cases["ordered"].empty());
  for (const auto& pair : cases["ordered"]) {
    const auto lower = must_parse(pair[0]);
    const auto higher = must_parse(pair[1]);
    EXPECT_EQ(lower.precedence(higher), std::strong_ordering::less) << pair;
    EXPECT_EQ(higher.precedence(lower), std::strong_ordering::greater) << pair;
  }
}

TEST(SemVer, numeric_components_of_any_length_compare_by_value) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // As text, "10" sorts before "9", and 18446744073709551616 is one more than an unsigned 64-bit
  // integer can hold. Numeric identifiers rank below alphanumeric ones, and a prerelease below its
  // release.
  const Case cases[] = {
      {"9.0.0", "10.0.0"},
      {"18446744073709551615.0.0", "18446744073709551616.0.0"},
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000"},
      {"1.0.0-2", "1.0.0-10"},
      {"1.0.0-999", "1.0.0-a"},
      {"0.2.0-beta.2", "0.2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(must_parse(c.lower).precedence(must_parse(c.higher)), std::strong_ordering::less)
        << c.lower << " < " << c.higher;
  }
}

TEST(SemVer, build_metadata_does_not_affect_precedence_or_stability) {
  const auto a = must_parse("1.2.3+build.1");
  const auto b = must_parse("1.2.3+other");
  EXPECT_EQ(a.precedence(b), std::strong_ordering::equal);
  EXPECT_TRUE(a.is_stable());
  EXPECT_TRUE(must_parse("1.2.3-rc.1+b").is_prerelease());
}

TEST(SemVer, refuses_texts_that_lenient_parsers_accept) {
  // Covers a prefix, missing or extra components, leading zeros, empty identifiers, surrounding
  // spaces and a non-ASCII letter.
  for (const char* text : {"v1.2.3", "1.2", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", " 1.2.3",
                           "1.2.3 ", "1.2.3-ä", "1.2.3.4", ""}) {
    EXPECT_FALSE(qb::SemVer::parse(text).has_value()) << '"' << text << '"';
  }
}

} // namespace
