#include <memory>
#include <vector>

#include <winsock2.h>
// libcurl's header includes winsock2.h, which must come before windows.h.
#include <windows.h>
// The headers below need windows.h before them.
#include <wincrypt.h>
#include <wininet.h> // SECURITY_FLAG_IGNORE_UNKNOWN_CA of the SSL chain policy
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include "api/certificate_bytes.h"
#include "api/server_trust.h"

namespace qb::http {
namespace {

struct StoreCloser {
  void operator()(void* store) const noexcept { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct CertificateFreer {
  void operator()(const CERT_CONTEXT* certificate) const noexcept { CertFreeCertificateContext(certificate); }
};
using Certificate = std::unique_ptr<const CERT_CONTEXT, CertificateFreer>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const noexcept { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

std::wstring widen(std::string_view text) {
  std::wstring out;
  for (const char c : text) {
    out += static_cast<wchar_t>(static_cast<unsigned char>(c)); // host names are ASCII here
  }
  return out;
}

// Every certificate of a PEM text, added to a new memory store.
Result<Store> store_of(std::string_view pem, std::vector<Certificate>& added) {
  Store store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
  if (!store) {
    return fail("no certificate store for the extra CA");
  }
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) {
      break;
    }
    const std::string_view block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             nullptr, &size, nullptr, nullptr) == FALSE) {
      return fail("the extra CA file holds a damaged certificate");
    }
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                             der.data(), &size, nullptr, nullptr) == FALSE) {
      return fail("the extra CA file holds a damaged certificate");
    }
    const CERT_CONTEXT* certificate = nullptr;
    if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, &certificate) == FALSE) {
      return fail("the extra CA file holds a certificate the system cannot read");
    }
    added.emplace_back(certificate);
  }
  if (added.empty()) {
    return fail("the extra CA file holds no certificate");
  }
  return store;
}

} // namespace

Result<void> verify_server_with_extra_ca(CURL* easy, std::string_view extra_ca_pem, std::string_view host) {
  curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr) {
    return fail("the TLS session is not available for the certificate check");
  }
  auto* context = static_cast<CtxtHandle*>(session->internals);
  const CERT_CONTEXT* presented = nullptr;
  if (QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &presented) != SEC_E_OK ||
      presented == nullptr) {
    return fail("the server presented no certificate");
  }
  const Certificate server(presented);

  std::vector<Certificate> authorities;
  QB_TRY(Store extra, store_of(extra_ca_pem, authorities));
  // The chain may use the certificates the server sent along and the extra CA.
  Store both(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!both || CertAddStoreToCollection(both.get(), server->hCertStore, 0, 0) == FALSE ||
      CertAddStoreToCollection(both.get(), extra.get(), 0, 0) == FALSE) {
    return fail("no certificate store for the server's chain");
  }

  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  LPSTR server_auth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = &server_auth;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (CertGetCertificateChain(nullptr, server.get(), nullptr, both.get(), &parameters, 0, nullptr, &built) ==
          FALSE ||
      built == nullptr) {
    return fail("the server's certificate chain could not be built");
  }
  const Chain chain(built);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    return fail("the server's certificate chain is empty");
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // The root must be the extra CA itself, byte for byte. Comparing names and serial numbers
  // (CertCompareCertificate) would also take a certificate that only copies them under a key of
  // its own, and such a look-alike can sign anything.
  QB_TRY(const auto authority_bytes, certificates_of_pem(extra_ca_pem));
  const bool ends_in_extra_ca = is_one_of(
      std::string_view(reinterpret_cast<const char*>(root->pbCertEncoded), root->cbCertEncoded), // NOLINT
      authority_bytes);
  DWORD errors = chain->TrustStatus.dwErrorStatus & ~static_cast<DWORD>(CERT_TRUST_IS_NOT_TIME_NESTED);
  if (ends_in_extra_ca) {
    errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  }
  if (errors != 0) {
    return fail("the server's certificate is not trusted (chain status " + std::to_string(errors) + ")");
  }

  // The host name, validity and key usage, as the system checks them for a TLS server.
  std::wstring name = widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = ends_in_extra_ca ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status) == FALSE) {
    return fail("the server's certificate could not be checked");
  }
  if (status.dwError != 0) {
    return fail("the server's certificate does not fit the host (status " + std::to_string(status.dwError) +
                ")");
  }
  return {};
}

} // namespace qb::http
