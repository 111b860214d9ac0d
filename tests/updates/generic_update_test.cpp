/*
 * Checks how the JSON body of an update answer becomes a record: required members are validated,
 * the URL is normalized, and the body is kept unchanged beside them. The tests call one function
 * with a body and the running version, which is carried into the result.
 */
#include "updates/generic_update.h"

#include <gtest/gtest.h>

namespace {

using qb::updates::read_generic_update;

TEST(GenericUpdate, reads_the_generic_members_and_keeps_the_raw_body) {
  // The URL exercises each normalization: scheme and host go to lower case, port 443 is dropped as
  // the default for https, and "/a/.." cancels out. The extra member signedManifest does no harm
  // and survives in the raw body.
  const std::string raw =
      R"({"version":"1.4.0","notes":"Fixes.","pub_date":"2025-01-31T12:00:00+02:00",)"
      R"("url":"HTTPS://DL.Example.test:443/a/../1.4.0/setup.exe","signature":"c2ln","signedManifest":"x"})";
  const auto update = read_generic_update(raw, "0.2.0-beta.2");
  ASSERT_TRUE(update.has_value()) << update.error().reason();
  EXPECT_EQ(update->version, "1.4.0");
  EXPECT_EQ(update->notes, "Fixes.");
  ASSERT_TRUE(update->pub_date.has_value());
  // +02:00 is 2 * 60 = 120 minutes.
  EXPECT_EQ(update->pub_date->offset_minutes, 120);
  EXPECT_EQ(update->url, "https://dl.example.test/1.4.0/setup.exe"); // normalized form
  EXPECT_EQ(update->signature, "c2ln");
  EXPECT_EQ(update->current_version, "0.2.0-beta.2");
  EXPECT_EQ(update->raw_json, raw);
}

TEST(GenericUpdate, a_repeated_member_keeps_its_last_value_and_optional_members_may_be_missing) {
  const auto update = read_generic_update(
      R"({"version":"9.9.9","url":"https://x.test/","signature":"s","version":"1.4.0+build.7","notes":null})",
      "0.1.0");
  ASSERT_TRUE(update.has_value()) << update.error().reason();
  EXPECT_EQ(update->version, "1.4.0+build.7");
  // A null counts as missing, the same as the absent pub_date.
  EXPECT_FALSE(update->notes.has_value());
  EXPECT_FALSE(update->pub_date.has_value());
}

TEST(GenericUpdate, refuses_bodies_without_usable_generic_members) {
  // Optional members may be absent, but not malformed: a number as notes or a date without a time
  // refuses the whole body.
  const char* refused[] = {
      "not json",
      "[]",
      R"({"url":"https://x.test/","signature":"s"})",                 // no version
      R"({"version":"1.4","url":"https://x.test/","signature":"s"})", // not a semantic version
      R"({"version":1,"url":"https://x.test/","signature":"s"})",     // not a string
      R"({"version":"1.4.0","signature":"s"})",                       // no url
      R"({"version":"1.4.0","url":"no scheme","signature":"s"})",     // url does not parse
      R"({"version":"1.4.0","url":"https://x.test/"})",               // no signature
      R"({"version":"1.4.0","url":"https://x.test/","signature":"s","notes":7})",
      R"({"version":"1.4.0","url":"https://x.test/","signature":"s","pub_date":"2025-01-31"})",
  };
  for (const char* raw : refused) {
    EXPECT_FALSE(read_generic_update(raw, "0.2.0").has_value()) << raw;
  }
}

} // namespace
