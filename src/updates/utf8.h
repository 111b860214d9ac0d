#pragma once

// Strict UTF-8 decoding for the updater's text checks: shortest forms only, no surrogates,
// nothing above U+10FFFF. Signed texts are either valid UTF-8 or refused, never repaired.

#include <optional>
#include <string>
#include <string_view>

namespace qb::updates {

// The Unicode scalar values of text, or nothing when text is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return decode_utf8(text).has_value();
}

} // namespace qb::updates
