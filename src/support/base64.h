#pragma once

// Canonical Base64 (RFC 4648 standard alphabet, "=" padding required). Decoding accepts a
// text only when encoding the decoded bytes gives exactly the same text back, so line
// breaks, missing padding and non-zero leftover bits are all refused.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qb {

std::string base64_encode(std::string_view bytes);

// Fails on anything that is not canonical Base64 or is longer than max_chars characters.
// An empty text is refused: callers that allow empty values decide that themselves.
Result<std::string> base64_decode_canonical(std::string_view text, std::size_t max_chars);

} // namespace qb
