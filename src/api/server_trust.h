#pragma once

// Windows only: the check of a server's certificate for clients that trust one extra CA
// (development and test builds against the local service stand-in).
//
// Schannel checks servers against the system's certificate store. To add one CA to that,
// libcurl would have to build a chain engine whose only root is the given CA, which it then
// checks for revocation too, and a private test CA publishes no revocation list; Wine refuses
// such an engine outright. So for these clients libcurl's own check is off and this one runs
// once the connection is up, before any request byte is sent: the server's chain must end in
// a root the system trusts or in the extra CA, and the certificate must name the host.

#include <string>
#include <string_view>

#include <curl/curl.h>

#include "support/result.h"

namespace qb::http {

// The server certificate of the connection behind `easy` (libcurl with Schannel), checked as
// above against the CA certificates of `extra_ca_pem` and the host name `host`.
Result<void> verify_server_with_extra_ca(CURL* easy, std::string_view extra_ca_pem, std::string_view host);

} // namespace qb::http
