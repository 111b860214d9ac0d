#pragma once

// Release timestamps: the strict RFC 3339 form the signed release manifest uses
// ("2025-01-31T12:00:00Z", "2025-01-31T12:00:00.5+02:00"), read into an instant that keeps
// the offset it was written with.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

#include "support/result.h"

namespace qb::updates {

using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// One point in time plus the offset its text carried. Comparisons look at the absolute
// time only, so 12:00:00+02:00 and 10:00:00Z are the same instant; the offset is kept for
// whoever needs to print the time back in the form it was signed in.
struct ReleaseInstant {
  UtcMillis utc{};
  std::int32_t offset_minutes = 0;

  friend bool operator==(const ReleaseInstant& a, const ReleaseInstant& b) { return a.utc == b.utc; }
  friend std::strong_ordering operator<=>(const ReleaseInstant& a, const ReleaseInstant& b) {
    return a.utc <=> b.utc;
  }
};

// Fails with "A release timestamp had an invalid shape." when the text is not exactly
// YYYY-MM-DDTHH:MM:SS[.f{1,3}](Z|+HH:MM|-HH:MM), and with "A release timestamp was
// invalid." when the shape is right but the date, clock or offset is impossible. Leap
// seconds (":60") count as out of range: no release is published on one, and the
// calendar arithmetic would otherwise need a leap-second table.
Result<ReleaseInstant> parse_release_timestamp(std::string_view text);

} // namespace qb::updates
