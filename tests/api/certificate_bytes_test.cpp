#include "api/certificate_bytes.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb::http {
namespace {

std::string read(const char* relative) {
  std::ifstream file(std::filesystem::path(QB_SOURCE_DIR) / "tests" / relative, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(CertificateBytes, reads_every_certificate_of_a_pem_text_in_order) {
  const std::string ca = read("lib/stand-in-chain/ca.pem");
  const std::string server = read("lib/stand-in-chain/server.pem");
  ASSERT_FALSE(ca.empty());
  const auto one = certificates_of_pem(ca);
  ASSERT_TRUE(one.has_value()) << one.error().reason();
  ASSERT_EQ(one->size(), 1U);
  // The DER of a certificate is a SEQUENCE with a two-byte length at least.
  EXPECT_EQ(static_cast<unsigned char>(one->front()[0]), 0x30);

  // Two blocks, CR LF line ends, a key block and comments between them: both certificates, in
  // their order, and nothing else.
  std::string crlf;
  for (const char c : server) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  const std::string bundle =
      "# the server\n" + crlf + "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n# its CA\n" + ca;
  const auto both = certificates_of_pem(bundle);
  ASSERT_TRUE(both.has_value()) << both.error().reason();
  ASSERT_EQ(both->size(), 2U);
  EXPECT_EQ(both->at(1), one->front());
  EXPECT_NE(both->at(0), one->front());
}

TEST(CertificateBytes, refuses_a_text_without_a_whole_certificate) {
  const std::string ca = read("lib/stand-in-chain/ca.pem");
  std::string flipped = ca;
  flipped[ca.find('\n') + 5] = '!';
  for (const std::string& text :
       {std::string(), std::string("not a certificate"), ca.substr(0, ca.find("-----END")), flipped}) {
    EXPECT_FALSE(certificates_of_pem(text).has_value()) << text;
  }
}

TEST(CertificateBytes, knows_a_ca_by_its_bytes_not_by_its_name) {
  const auto ca = certificates_of_pem(read("lib/stand-in-chain/ca.pem"));
  ASSERT_TRUE(ca.has_value());
  // Same subject, issuer, serial number and key identifier, another key.
  const std::string look_alike = read("lib/stand-in-chain/look-alike-ca.pem");
  const std::string server = read("lib/stand-in-chain/server.pem");
  EXPECT_TRUE(pem_is_one_of(read("lib/stand-in-chain/ca.pem"), *ca));
  EXPECT_FALSE(pem_is_one_of(look_alike, *ca));
  EXPECT_FALSE(pem_is_one_of(server, *ca));
  EXPECT_FALSE(pem_is_one_of(read("api/unrelated-ca.pem"), *ca));
  // One certificate is asked about, not a bundle that merely contains the CA.
  EXPECT_FALSE(pem_is_one_of(server + read("lib/stand-in-chain/ca.pem"), *ca));
  EXPECT_FALSE(is_one_of("", *ca));
  EXPECT_FALSE(is_one_of(ca->front(), {}));
  EXPECT_TRUE(is_one_of(ca->front(), {std::string("other"), ca->front()}));
}

} // namespace
} // namespace qb::http
