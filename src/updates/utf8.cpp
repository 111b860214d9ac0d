/*
 * Turns UTF-8 bytes into code points one sequence at a time. The lead byte fixes the length, the
 * payload bits and the smallest value allowed, the continuation bytes fill in the rest, and the
 * first malformed sequence discards the whole result.
 */
#include "updates/utf8.h"

#include <cstdint>

namespace qb::updates {

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1FU;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0FU;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07U;
      minimum = 0x10000;
    } else {
      return std::nullopt; // a continuation byte, an overlong two-byte lead, or beyond U+10FFFF
    }
    if (text.size() - i < length) {
      return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0U) != 0x80U) {
        return std::nullopt;
      }
      value = (value << 6) | (next & 0x3FU);
    }
    // The lead byte alone cannot rule these out: E0 80 80 gives 0, below 0x800, and F4 90 80 80
    // gives 0x110000, above the maximum.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

} // namespace qb::updates
