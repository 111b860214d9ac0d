/*
 * Turns a strict timestamp text into a UTC instant plus its written offset. The parser works from
 * left to right: it checks the fixed 19 characters, then an optional fraction, then the zone, and
 * only when the whole shape holds does it convert the numbers and check their ranges. That order
 * decides which of the two error texts a caller sees.
 */
#include "updates/rfc3339.h"

namespace qb::updates {
namespace {

constexpr const char* kShapeError = "A release timestamp had an invalid shape.";
constexpr const char* kInvalid = "A release timestamp was invalid.";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The caller must have checked that these characters exist and are digits. At most four are read
// here, so the int cannot overflow.
int digits_value(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    value = value * 10 + (text[pos + i] - '0');
  }
  return value;
}

// The fixed part "YYYY-MM-DDTHH:MM:SS": digits where digits belong, separators where they
// belong, nothing else (so a lower-case 't' or a space in place of 'T' is a shape error).
bool has_fixed_shape(std::string_view text) {
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:dd";
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    if (kPattern[i] == 'd' ? !is_digit(text[i]) : text[i] != kPattern[i]) {
      return false;
    }
  }
  return true;
}

} // namespace

Result<ReleaseInstant> parse_release_timestamp(std::string_view text) {
  // Shape first: every later step may then index the text without further checks.
  if (text.size() < 20) {
    return fail(kShapeError);
  }
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return fail(kShapeError);
    }
  }
  if (!has_fixed_shape(text)) {
    return fail(kShapeError);
  }
  std::size_t pos = 19;
  int millis = 0;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) {
      ++pos;
    }
    const std::size_t count = pos - start;
    if (count == 0 || count > 3) {
      return fail(kShapeError);
    }
    millis = digits_value(text, start, count);
    // Scales the fraction to milliseconds by its digit count: ".5" gives 5, then 50, then 500, and
    // ".05" gives 5, then 50.
    for (std::size_t i = count; i < 3; ++i) {
      millis *= 10;
    }
  }
  int offset_sign = 0;
  int offset_hours = 0;
  int offset_minutes = 0;
  // The length test comes first because a fraction may run to the end of the text, leaving pos
  // equal to its size. Requiring an exact length also refuses trailing characters.
  if (pos + 1 == text.size() && text[pos] == 'Z') {
    offset_sign = 1;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && is_digit(text[pos + 1]) &&
             is_digit(text[pos + 2]) && text[pos + 3] == ':' && is_digit(text[pos + 4]) &&
             is_digit(text[pos + 5])) {
    offset_sign = text[pos] == '+' ? 1 : -1;
    offset_hours = digits_value(text, pos + 1, 2);
    offset_minutes = digits_value(text, pos + 4, 2);
  } else {
    return fail(kShapeError);
  }

  using namespace std::chrono;
  const year_month_day date{year{digits_value(text, 0, 4)},
                            month{static_cast<unsigned>(digits_value(text, 5, 2))},
                            day{static_cast<unsigned>(digits_value(text, 8, 2))}};
  const int hour = digits_value(text, 11, 2);
  const int minute = digits_value(text, 14, 2);
  const int second = digits_value(text, 17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59 || offset_hours > 23 || offset_minutes > 59) {
    return fail(kInvalid);
  }
  // The sign applies to the whole sum, so "-00:30" gives -30.
  const std::int32_t offset = offset_sign * (offset_hours * 60 + offset_minutes);
  const UtcMillis local =
      sys_days{date} + hours{hour} + minutes{minute} + seconds{second} + milliseconds{millis};
  // Subtracting the offset gives UTC: 12:00 at +02:00 has offset 120 and becomes 10:00.
  return ReleaseInstant{local - minutes{offset}, offset};
}

} // namespace qb::updates
