#pragma once

// The minisign file formats (public key file, signature file) and signature verification,
// on libsodium. Only what the updater needs: reading the two text formats and checking a
// signature over bytes in memory. Failure reasons here are internal; the updater maps every
// verification failure to its own fixed sentence.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qb::updates {

enum class MinisignAlgorithm {
  // "Ed": Ed25519 over the raw data. Still readable, never accepted for verification,
  // because it makes the signer hold the whole file in memory and is not what our release
  // signer produces.
  kLegacy,
  // "ED": Ed25519 over the BLAKE2b-512 digest of the data.
  kPrehashed,
};

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  MinisignAlgorithm algorithm = MinisignAlgorithm::kPrehashed;
  MinisignKeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  // The text after "trusted comment: ", which the global signature covers.
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key file: an "untrusted comment: " line, then the Base64 of "Ed", the 8-byte
// key id and the 32-byte Ed25519 key. Lines end in LF (a CR before it is tolerated, as
// minisign's own reader does); the final line ending is optional.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// A signature file: "untrusted comment: " line, Base64 signature line ("Ed" or "ED", key id,
// 64-byte signature), "trusted comment: " line, Base64 global signature line.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks that the signature was made by key over data: matching key ids, the prehashed
// algorithm, the signature over the BLAKE2b-512 digest of data, and the global signature
// over the signature bytes followed by the trusted comment text.
Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view data);

// The BLAKE2b-512 digest that the prehashed algorithm signs.
using MinisignDigest = std::array<std::uint8_t, 64>;

// Computes that digest piece by piece, so a large file (the installer) is hashed while it
// arrives and never needs a second pass.
class MinisignPrehasher {
public:
  MinisignPrehasher();
  ~MinisignPrehasher();
  MinisignPrehasher(const MinisignPrehasher&) = delete;
  MinisignPrehasher& operator=(const MinisignPrehasher&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; the hasher is spent afterwards.
  MinisignDigest finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// minisign_verify for data whose digest was computed with MinisignPrehasher.
Result<void> minisign_verify_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    const MinisignDigest& digest);

// libsodium must be initialised once before use; this does it exactly once per process and
// is safe to call from any thread. False when libsodium cannot work at all.
bool ensure_sodium();

} // namespace qb::updates
