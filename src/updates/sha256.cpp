/*
 * Formats digests as hexadecimal and chains create, update and finish into a one-shot hash,
 * passing on the first failure.
 */
#include "updates/sha256.h"

// The parts shared by every platform's hasher.

namespace qb::updates {

std::string to_hex(const Sha256Digest& digest) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    // High four bits first, so 0xA5 becomes "a5".
    out += kHex[byte >> 4U];
    out += kHex[byte & 0x0FU];
  }
  return out;
}

Result<std::string> sha256_hex_of(std::string_view bytes) {
  QB_TRY(auto hasher, Sha256::create());
  QB_TRY_VOID(hasher.update(bytes));
  QB_TRY(const auto digest, hasher.finish());
  return to_hex(digest);
}

} // namespace qb::updates
