/*
 * Checks how parse_release_timestamp turns text into an instant, which holds a UTC time in
 * milliseconds and the written offset in minutes. Accepted texts are compared with instants built
 * by the utc helper, so expectations read as calendar times. Refused texts must also give the
 * right one of two reasons. The last test shows that comparison goes by the UTC time and leaves
 * the offset out.
 */
#include "updates/rfc3339.h"

#include <gtest/gtest.h>

namespace {

using qb::updates::parse_release_timestamp;
using namespace std::chrono;

// The two reasons separate the stages of refusal: kShape for text that does not fit the layout,
// kInvalid for text that fits it but names a value that cannot be, such as 30 February.
constexpr const char* kShape = "A release timestamp had an invalid shape.";
constexpr const char* kInvalid = "A release timestamp was invalid.";

// Milliseconds since the epoch of a UTC calendar time, for readable expectations.
qb::updates::UtcMillis utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  // Converting the date to sys_days gives a count of whole days, to which the time parts are
  // added; the milliseconds term sets the precision of the sum.
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

TEST(ReleaseTimestamp, reads_accepted_forms_into_instants_that_keep_their_offset) {
  struct Case {
    const char* text;
    qb::updates::UtcMillis utc;
    int offset_minutes;
  };
  // The expected UTC time is the written time minus the offset: 12:00 at +02:00 is 10:00, and
  // 12:00 at -05:30 is 17:30. Fraction digits are read by place, so .5 is 500 ms and .05 is 50 ms.
  const Case cases[] = {
      {"2025-01-31T12:00:00Z", utc(2025, 1, 31, 12, 0, 0), 0},
      {"2025-01-31T12:00:00.5+02:00", utc(2025, 1, 31, 10, 0, 0, 500), 120},
      {"2025-01-31T12:00:00.123-05:30", utc(2025, 1, 31, 17, 30, 0, 123), -330},
      {"2025-01-31T12:00:00.05Z", utc(2025, 1, 31, 12, 0, 0, 50), 0},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59), 0},       // leap year
      {"2000-02-29T00:00:00Z", utc(2000, 2, 29, 0, 0, 0), 0},          // divisible by 400
      {"2025-01-01T00:30:00+01:00", utc(2024, 12, 31, 23, 30, 0), 60}, // offset crosses the year
      {"2025-06-30T23:59:59-23:59", utc(2025, 7, 1, 23, 58, 59), -1439},
      {"2025-06-30T12:00:00-00:00", utc(2025, 6, 30, 12, 0, 0), 0},
  };
  for (const auto& c : cases) {
    const auto instant = parse_release_timestamp(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(instant.has_value()) << c.text << ": " << instant.error().reason();
    EXPECT_EQ(instant->utc, c.utc) << c.text;
    EXPECT_EQ(instant->offset_minutes, c.offset_minutes) << c.text;
  }
}

TEST(ReleaseTimestamp, refuses_each_shape_violation_and_each_impossible_value) {
  // The row that starts with '+' drops a digit from the seconds, so it has the same 20 characters
  // as a good timestamp and a test of length alone would not catch it.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-01-31T12:00:00.1234Z", kShape}, // four fraction digits
      {"2025-01-31 12:00:00Z", kShape},      // space instead of 'T'
      {"2025-01-31t12:00:00Z", kShape},
      {"2025-01-31T12:00:00z", kShape},
      {"2025-01-31T12:00:00+0200", kShape}, // zone without its colon
      {"2025-01-31T12:00:00", kShape},      // no zone
      {"2025-01-31T12:00:00.Z", kShape},    // '.' without digits
      {"2025-01-31T12:00:00ZZ", kShape},    // text after the zone
      {"2025-01-31T12:00:00+02:00 ", kShape},
      {"2025-1-31T12:00:00Z", kShape},
      {"+2025-01-31T12:00:0Z", kShape},
      {"2025-01-31T12:00:00\xEF\xBC\xBA", kShape}, // a full-width 'Z' (non-ASCII)
      {"", kShape},
      {"2025-02-30T12:00:00Z", kInvalid},
      {"2025-02-29T12:00:00Z", kInvalid}, // not a leap year
      {"1900-02-29T12:00:00Z", kInvalid}, // divisible by 100, not by 400
      {"2025-13-01T12:00:00Z", kInvalid},
      {"2025-00-10T12:00:00Z", kInvalid},
      {"2025-01-00T12:00:00Z", kInvalid},
      {"2025-04-31T12:00:00Z", kInvalid},
      {"2025-01-31T24:00:00Z", kInvalid},
      {"2025-01-31T12:60:00Z", kInvalid},
      {"2016-12-31T23:59:60Z", kInvalid}, // leap seconds are not accepted
      {"2025-01-31T12:00:00+24:00", kInvalid},
      {"2025-01-31T12:00:00+02:60", kInvalid},
  };
  for (const auto& [text, reason] : cases) {
    const auto instant = parse_release_timestamp(text);
    ASSERT_FALSE(instant.has_value()) << text;
    EXPECT_EQ(instant.error().reason(), reason) << text;
  }
}

TEST(ReleaseTimestamp, compares_instants_in_absolute_time) {
  // 12:00 at +02:00 is 10:00 UTC, so a equals b although their offsets are 120 and 0. One
  // millisecond more is enough to put c after a.
  const auto a = parse_release_timestamp("2025-01-31T12:00:00+02:00").value();
  const auto b = parse_release_timestamp("2025-01-31T10:00:00Z").value();
  const auto c = parse_release_timestamp("2025-01-31T10:00:00.001Z").value();
  EXPECT_EQ(a, b);
  EXPECT_NE(a.offset_minutes, b.offset_minutes);
  EXPECT_LT(a, c);
}

} // namespace
