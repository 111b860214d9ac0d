#pragma once

// Signing in the minisign format, for the release tool: reading an unencrypted secret key file
// (as `minisign -G -W` writes it) and writing signature files that `minisign -V` and the
// client's verifier accept. Only the prehashed algorithm ("ED", Ed25519 over the BLAKE2b-512
// digest of the data) is written, because it is the only one the client accepts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qb::release {

struct MinisignSecretKey {
  std::array<std::uint8_t, 8> key_id{};
  // libsodium's Ed25519 secret key: the 32-byte seed followed by the 32-byte public key.
  std::array<std::uint8_t, 64> secret_key{};
  std::array<std::uint8_t, 32> public_key{};
};

// Reads a secret key file: an "untrusted comment: " line, then the Base64 of "Ed", the KDF
// algorithm (two zero bytes: no password), "B2", salt and limits, the key id, the secret key
// and a checksum. Password-protected keys are refused: the tool never asks for a password.
Result<MinisignSecretKey> parse_minisign_secret_key(std::string_view text);

// The public key file that belongs to key, as `minisign -G` writes it.
std::string minisign_public_key_file(const MinisignSecretKey& key);

// A signature file over data: untrusted comment, "ED" signature line, trusted comment and the
// global signature over the signature and the trusted comment.
std::string minisign_sign(const MinisignSecretKey& key, std::string_view data,
                          std::string_view trusted_comment,
                          std::string_view untrusted_comment = "signature from minisign secret key");

} // namespace qb::release
