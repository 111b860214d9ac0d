#pragma once

// A minimal minisign signer for tests, on libsodium. It writes the same text format as the
// minisign tool, so tests can build whole signed update responses (with their own keys)
// instead of keeping a fixture for every case. minisign_test.cpp checks its output byte for
// byte against signatures made by the minisign tool itself.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <sodium.h>

#include "support/base64.h"

namespace qb::updates::testing {

struct TestSigningKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

enum class TestAlgorithm { kPrehashed, kLegacy };

inline const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A deterministic key: the Ed25519 seed and the key id are both derived from one byte.
inline TestSigningKey make_signing_key(std::uint8_t seed_byte) {
  if (sodium_init() < 0) {
    std::abort();
  }
  TestSigningKey key;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed.data());
  for (std::size_t i = 0; i < key.key_id.size(); ++i) {
    key.key_id[i] = static_cast<std::uint8_t>(seed_byte + 0x11 * (i + 1));
  }
  return key;
}

// Reads a secret key file written by `minisign -G -W` (no password): the Base64 line holds
// "Ed", the KDF algorithm (zero), "B2", salt, limits, the key id, the 64-byte secret key and
// a checksum.
inline std::optional<TestSigningKey> load_unencrypted_secret_key(std::string_view file_text) {
  const auto lf = file_text.find('\n');
  if (lf == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view line = file_text.substr(lf + 1);
  line = line.substr(0, line.find('\n'));
  const auto raw = qb::base64_decode_canonical(line, 1024);
  if (!raw || raw->size() != 158 || raw->substr(0, 2) != "Ed" || (*raw)[2] != 0 || (*raw)[3] != 0) {
    return std::nullopt;
  }
  TestSigningKey key;
  std::copy_n(raw->begin() + 54, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 62, 64, key.secret_key.begin());
  // The public key is the second half of an Ed25519 secret key.
  std::copy_n(raw->begin() + 62 + 32, 32, key.public_key.begin());
  return key;
}

inline std::string hex_key_id(const TestSigningKey& key) {
  // minisign prints the key id as a little-endian 64-bit number in upper-case hex.
  std::string out;
  char buf[3];
  for (auto it = key.key_id.rbegin(); it != key.key_id.rend(); ++it) {
    std::snprintf(buf, sizeof buf, "%02X", *it);
    out += buf;
  }
  return out;
}

// The public key file, as `minisign -G` writes it.
inline std::string public_key_file(const TestSigningKey& key) {
  std::string raw = "Ed";
  raw.append(key.key_id.begin(), key.key_id.end());
  raw.append(key.public_key.begin(), key.public_key.end());
  return "untrusted comment: minisign public key " + hex_key_id(key) + "\n" + qb::base64_encode(raw) + "\n";
}

// The signature file, as `minisign -S` (or `minisign -S -l` for the legacy algorithm) writes it.
inline std::string sign_file(const TestSigningKey& key, std::string_view data,
                             std::string_view trusted_comment,
                             TestAlgorithm algorithm = TestAlgorithm::kPrehashed,
                             std::string_view untrusted_comment = "signature from minisign secret key") {
  std::array<unsigned char, 64> signature{};
  if (algorithm == TestAlgorithm::kPrehashed) {
    std::array<unsigned char, 64> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes_of(data), data.size(), nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.secret_key.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, bytes_of(data), data.size(), key.secret_key.data());
  }
  std::string line = algorithm == TestAlgorithm::kPrehashed ? "ED" : "Ed";
  line.append(key.key_id.begin(), key.key_id.end());
  line.append(signature.begin(), signature.end());

  std::string global_message(signature.begin(), signature.end());
  global_message += trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, bytes_of(global_message), global_message.size(),
                       key.secret_key.data());
  return "untrusted comment: " + std::string(untrusted_comment) + "\n" + qb::base64_encode(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         qb::base64_encode(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) +
         "\n";
}

// The encodings the updater receives: Base64 of the file texts.
inline std::string public_key_field(const TestSigningKey& key) {
  return qb::base64_encode(public_key_file(key));
}
inline std::string signature_field(const TestSigningKey& key, std::string_view data,
                                   std::string_view trusted_comment = "timestamp:1738324800",
                                   TestAlgorithm algorithm = TestAlgorithm::kPrehashed) {
  return qb::base64_encode(sign_file(key, data, trusted_comment, algorithm));
}

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/tests/updates/fixtures/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

} // namespace qb::updates::testing
