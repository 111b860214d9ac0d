#include "api/certificate_bytes.h"

#include <algorithm>

#include "support/base64.h"

namespace qb::http {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
// Far above any certificate a CA or a server sends; a block beyond it is not one.
constexpr std::size_t kMaxBase64 = std::size_t{64} * 1024;

} // namespace

Result<std::vector<std::string>> certificates_of_pem(std::string_view pem) {
  std::vector<std::string> certificates;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t body = at + kBegin.size();
    const std::size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos) {
      return fail("a certificate has no end line");
    }
    // The Base64 text is broken into lines (with CR LF on Windows); the decoder takes it whole.
    std::string text;
    for (const char c : pem.substr(body, end - body)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') {
        text += c;
      }
    }
    auto der = base64_decode_canonical(text, kMaxBase64);
    if (!der) {
      return fail("a certificate's encoding is damaged");
    }
    certificates.push_back(std::move(*der));
    at = end + kEnd.size();
  }
  if (certificates.empty()) {
    return fail("no certificate");
  }
  return certificates;
}

bool is_one_of(std::string_view der, const std::vector<std::string>& authorities) {
  return !der.empty() &&
         std::ranges::any_of(authorities, [der](const std::string& authority) { return authority == der; });
}

bool pem_is_one_of(std::string_view pem, const std::vector<std::string>& authorities) {
  const auto certificates = certificates_of_pem(pem);
  return certificates && certificates->size() == 1 && is_one_of(certificates->front(), authorities);
}

} // namespace qb::http
