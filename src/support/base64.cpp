#include "support/base64.h"

#include <sodium.h>

namespace qb {

std::string base64_encode(std::string_view bytes) {
  const std::size_t len = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1); // drop the terminating NUL that libsodium writes
  return out;
}

Result<std::string> base64_decode_canonical(std::string_view text, std::size_t max_chars) {
  if (text.empty()) {
    return fail("base64 text is empty");
  }
  if (text.size() > max_chars) {
    return fail("base64 text is longer than allowed");
  }
  if (text.size() % 4 != 0) {
    return fail("base64 text length is not a multiple of four");
  }
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t out_len = 0;
  const char* end = nullptr;
  // No ignore set: any character outside the alphabet, whitespace included, is an error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &out_len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("base64 text does not decode");
  }
  out.resize(out_len);
  // Re-encoding is the canonical-form test: it refuses non-zero padding bits and any
  // alternative spelling that a lenient decoder would accept.
  if (base64_encode(out) != text) {
    return fail("base64 text is not canonical");
  }
  return out;
}

} // namespace qb
