#include "updates/minisign.h"

#include <gtest/gtest.h>

#include "minisign_signer.h"
#include "support/base64.h"

namespace {

using qb::updates::minisign_verify;
using qb::updates::MinisignAlgorithm;
using qb::updates::parse_minisign_public_key;
using qb::updates::parse_minisign_signature;
namespace t = qb::updates::testing;

qb::updates::MinisignPublicKey fixture_key(const std::string& name) {
  auto key = parse_minisign_public_key(t::read_fixture(name));
  EXPECT_TRUE(key.has_value()) << name;
  return key.value_or(qb::updates::MinisignPublicKey{});
}

bool verifies(const std::string& key_file, const std::string& payload_file,
              const std::string& signature_file) {
  const auto signature = parse_minisign_signature(t::read_fixture(signature_file));
  EXPECT_TRUE(signature.has_value()) << signature_file;
  return signature &&
         minisign_verify(fixture_key(key_file), *signature, t::read_fixture(payload_file)).has_value();
}

// Signatures made by the minisign tool (see fixtures/README.txt).
TEST(MinisignFixtures, accepts_a_prehashed_signature_made_by_the_minisign_tool) {
  EXPECT_TRUE(verifies("release.pub", "payload.bin", "payload.bin.minisig"));
  const auto signature = parse_minisign_signature(t::read_fixture("payload.bin.minisig")).value();
  EXPECT_EQ(signature.algorithm, MinisignAlgorithm::kPrehashed);
  EXPECT_EQ(signature.trusted_comment, "timestamp:1735689600\tfile:payload.bin\tprehashed");
}

TEST(MinisignFixtures, refuses_tampered_data_another_key_the_legacy_algorithm_and_a_changed_comment) {
  EXPECT_FALSE(verifies("release.pub", "payload.tampered.bin", "payload.bin.minisig"));
  EXPECT_FALSE(verifies("release.pub", "payload.bin", "payload.bin.other-key.minisig"));
  EXPECT_FALSE(verifies("other.pub", "payload.bin", "payload.bin.minisig"));
  EXPECT_FALSE(verifies("release.pub", "payload.bin", "payload.bin.tampered-comment.minisig"));
  // The legacy signature is genuine, made by the right key over the right data: it is
  // refused for its algorithm alone.
  EXPECT_EQ(parse_minisign_signature(t::read_fixture("payload.bin.legacy.minisig")).value().algorithm,
            MinisignAlgorithm::kLegacy);
  EXPECT_FALSE(verifies("release.pub", "payload.bin", "payload.bin.legacy.minisig"));
}

TEST(MinisignFixtures, the_other_key_signature_is_genuine_for_its_own_key) {
  // Guards the test above: the other-key fixture fails for its key id, not for a broken file.
  EXPECT_TRUE(verifies("other.pub", "payload.bin", "payload.bin.other-key.minisig"));
}

TEST(MinisignFixtures, a_public_key_file_encodes_to_152_base64_characters) {
  EXPECT_EQ(qb::base64_encode(t::read_fixture("release.pub")).size(), 152u);
}

// The test signer must produce exactly what the minisign tool produces; Ed25519 signatures
// are deterministic, so the files can be compared byte for byte.
TEST(MinisignTestSigner, reproduces_the_minisign_tool_byte_for_byte) {
  const auto key = t::load_unencrypted_secret_key(t::read_fixture("release.key"));
  ASSERT_TRUE(key.has_value());
  const std::string payload = t::read_fixture("payload.bin");
  EXPECT_EQ(t::public_key_file(*key), t::read_fixture("release.pub"));
  EXPECT_EQ(t::sign_file(*key, payload, "timestamp:1735689600\tfile:payload.bin\tprehashed"),
            t::read_fixture("payload.bin.minisig"));
  EXPECT_EQ(t::sign_file(*key, payload, "timestamp:1735689600\tfile:payload.bin\tlegacy",
                         t::TestAlgorithm::kLegacy),
            t::read_fixture("payload.bin.legacy.minisig"));
}

TEST(MinisignFormat, reads_files_with_crlf_line_endings_and_without_a_final_line_ending) {
  const auto key = t::make_signing_key(3);
  std::string file = t::sign_file(key, "data", "comment");
  file.pop_back();
  auto signature = parse_minisign_signature(file);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(
      minisign_verify(parse_minisign_public_key(t::public_key_file(key)).value(), *signature, "data"));

  std::string crlf;
  for (const char c : t::sign_file(key, "data", "comment")) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  signature = parse_minisign_signature(crlf);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->trusted_comment, "comment");
}

// Replaces the second line of a signature file with the Base64 of raw.
std::string with_signature_line(const std::string& file, const std::string& raw) {
  const auto start = file.find('\n') + 1;
  const auto end = file.find('\n', start);
  return file.substr(0, start) + qb::base64_encode(raw) + file.substr(end);
}

TEST(MinisignFormat, refuses_texts_that_are_not_minisign_files) {
  const auto key = t::make_signing_key(3);
  const std::string good = t::sign_file(key, "data", "comment");
  const std::string lines[] = {good.substr(0, good.find('\n') + 1), good.substr(good.find('\n') + 1)};
  const std::string refused_signatures[] = {
      "",
      lines[0],                        // comment only
      lines[1],                        // no untrusted comment line
      good + "extra line\n",           // a fifth line
      "untrusted comment " + lines[1], // prefix without its colon
      [&] {
        std::string s = good;
        s.replace(s.find("trusted comment: comment"), 16, "Trusted comment:");
        return s;
      }(),
      with_signature_line(good, "EX" + std::string(72, '\0')), // unknown algorithm
      with_signature_line(good, "ED" + std::string(71, '\0')), // one byte short
  };
  for (const auto& text : refused_signatures) {
    EXPECT_FALSE(parse_minisign_signature(text).has_value()) << text;
  }

  const std::string pub = t::public_key_file(key);
  const std::string refused_keys[] = {
      "",
      pub.substr(pub.find('\n') + 1), // key line without its comment line
      pub + pub,                      // two keys
      [&] {
        std::string s = pub;
        s.replace(s.find("\nRW") + 1, 2, "RU");
        return s;
      }(), // "ED" is not a key algorithm
  };
  for (const auto& text : refused_keys) {
    EXPECT_FALSE(parse_minisign_public_key(text).has_value()) << text;
  }
}

} // namespace
