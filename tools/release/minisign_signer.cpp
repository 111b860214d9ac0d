/*
 * Turns an unencrypted minisign secret key into a public key file and signature files. Parsing
 * comes first: it initialises libsodium, checks the decoded key line, and fills the key struct
 * that both writers take by const reference. The writers join raw bytes in the format's order and
 * Base64-encode the result. They report no errors, so they rely on a key that has passed the
 * parser's checks.
 */
#include "minisign_signer.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <sodium.h>

#include "support/base64.h"

namespace qb::release {
namespace {

// Offsets in the decoded secret key line.
constexpr std::size_t kSecretKeyBytes = 158;
constexpr std::size_t kKdfAlgorithm = 2;
constexpr std::size_t kChecksumAlgorithm = 4;
// Algorithm tags take bytes 0 to 5, then 32 bytes of salt and two 8-byte limits follow: 6 + 32 +
// 16 = 54. The 8-byte id and 64-byte key then give 62 and 126, and the checksum ends at 158.
constexpr std::size_t kKeyId = 54;
constexpr std::size_t kSecret = 62;
constexpr std::size_t kChecksum = 126;
constexpr std::size_t kChecksumBytes = 32;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string text_of(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string hex_key_id(const MinisignSecretKey& key) {
  // minisign prints the key id as a little-endian 64-bit number in upper-case hexadecimal.
  std::string out;
  constexpr std::string_view kDigits = "0123456789ABCDEF";
  // Walks from the last byte to the first, so stored bytes 01 02 … 08 print as 0807060504030201.
  // The test reads i before decrementing it, which lets the unsigned index stop at zero without
  // wrapping inside the loop.
  for (std::size_t i = key.key_id.size(); i-- > 0;) {
    const std::uint8_t byte = key.key_id.at(i);
    out += kDigits[byte >> 4U];
    out += kDigits[byte & 0xFU];
  }
  return out;
}

} // namespace

Result<MinisignSecretKey> parse_minisign_secret_key(std::string_view text) {
  if (sodium_init() < 0) {
    return fail("libsodium could not be initialised");
  }
  const auto first_break = text.find('\n');
  if (!text.starts_with("untrusted comment: ") || first_break == std::string_view::npos) {
    return fail("the secret key file does not start with an untrusted comment line");
  }
  std::string_view line = text.substr(first_break + 1);
  // With no second line break, find returns npos and substr keeps the rest, so a missing final
  // newline is accepted. Anything after the key line is ignored.
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  const auto raw = base64_decode_canonical(line, 1024);
  // The size test must precede the tag comparisons: it guarantees that every fixed offset used
  // below lies inside the buffer.
  if (!raw || raw->size() != kSecretKeyBytes || raw->compare(0, 2, "Ed") != 0 ||
      raw->compare(kChecksumAlgorithm, 2, "B2") != 0) {
    return fail("the secret key line is not a minisign Ed25519 secret key");
  }
  if ((*raw)[kKdfAlgorithm] != 0 || (*raw)[kKdfAlgorithm + 1] != 0) {
    return fail("the secret key is protected by a password; make an unencrypted one with `minisign -G -W`");
  }
  MinisignSecretKey key;
  std::copy_n(bytes_of(*raw) + kKeyId, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes_of(*raw) + kSecret, key.secret_key.size(), key.secret_key.begin());

  // minisign writes a zero checksum for unencrypted keys; a non-zero one must match.
  const std::string_view checksum = std::string_view(*raw).substr(kChecksum, kChecksumBytes);
  if (checksum.find_first_not_of('\0') != std::string_view::npos) {
    std::array<unsigned char, kChecksumBytes> expected{};
    crypto_generichash_state state;
    // This is an unkeyed 32-byte BLAKE2b over the "Ed" tag, key id and secret key, in that order;
    // changing the order changes the digest.
    crypto_generichash_init(&state, nullptr, 0, expected.size());
    crypto_generichash_update(&state, bytes_of(*raw), 2);
    crypto_generichash_update(&state, key.key_id.data(), key.key_id.size());
    crypto_generichash_update(&state, key.secret_key.data(), key.secret_key.size());
    crypto_generichash_final(&state, expected.data(), expected.size());
    if (checksum != std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size())) {
      return fail("the secret key checksum does not match: the file is damaged");
    }
  }
  // The second half of an Ed25519 secret key is its public key; deriving it again from the
  // seed catches a damaged file before it signs anything.
  std::array<unsigned char, 64> rebuilt{};
  // Only the first 32 bytes of secret_key are read as the seed. The call also fills
  // key.public_key, which nothing else sets.
  if (crypto_sign_seed_keypair(key.public_key.data(), rebuilt.data(), key.secret_key.data()) != 0 ||
      !std::equal(rebuilt.begin(), rebuilt.end(), key.secret_key.begin())) {
    return fail("the secret key does not hold a consistent Ed25519 key pair");
  }
  return key;
}

std::string minisign_public_key_file(const MinisignSecretKey& key) {
  std::string raw = "Ed";
  raw += text_of(key.key_id.data(), key.key_id.size());
  raw += text_of(key.public_key.data(), key.public_key.size());
  return "untrusted comment: minisign public key " + hex_key_id(key) + "\n" + base64_encode(raw) + "\n";
}

// Both comments are inserted verbatim, so callers must pass single-line text to keep the four-line
// layout.
std::string minisign_sign(const MinisignSecretKey& key, std::string_view data,
                          std::string_view trusted_comment, std::string_view untrusted_comment) {
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), bytes_of(data), data.size(), nullptr, 0);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(), key.secret_key.data());

  // The upper-case D marks a prehashed signature, unlike the "Ed" in key files. Tag, id and
  // signature make 2 + 8 + 64 = 74 bytes, or 100 Base64 characters.
  std::string line = "ED";
  line += text_of(key.key_id.data(), key.key_id.size());
  line += text_of(signature.data(), signature.size());

  // The global signature covers the raw 64 signature bytes and the comment text alone, without the
  // "trusted comment: " prefix or newline.
  std::string global_message = text_of(signature.data(), signature.size());
  global_message += trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, bytes_of(global_message), global_message.size(),
                       key.secret_key.data());

  return "untrusted comment: " + std::string(untrusted_comment) + "\n" + base64_encode(line) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64_encode(text_of(global.data(), global.size())) + "\n";
}

} // namespace qb::release
