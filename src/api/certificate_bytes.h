#pragma once

// Certificates compared by their encoded bytes. A client that trusts one extra CA (development
// and test builds) must recognise that CA itself, not a certificate that only copies its name
// and serial number under a key of its own: such a look-alike could sign anything. Both the
// HTTP client's own check on Windows and the web view's certificate errors use this.

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace qb::http {

// The DER bytes of every certificate of a PEM text, in order. Fails when a block is damaged or
// there is no certificate at all; other PEM blocks and text around the blocks are skipped.
Result<std::vector<std::string>> certificates_of_pem(std::string_view pem);

// Whether `der` is, byte for byte, one of `authorities` (DER).
[[nodiscard]] bool is_one_of(std::string_view der, const std::vector<std::string>& authorities);

// Whether the PEM certificate `pem` (one block) is one of `authorities` (DER); a damaged
// certificate is none of them.
[[nodiscard]] bool pem_is_one_of(std::string_view pem, const std::vector<std::string>& authorities);

} // namespace qb::http
