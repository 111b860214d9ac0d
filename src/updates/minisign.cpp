/*
 * Reads the two minisign text formats into structs and checks Ed25519 signatures with libsodium.
 * Both parsers cut the text into lines, check the line count and prefixes, then decode Base64
 * lines into arrays of an exact size and copy fields out by offset. Verification hashes the data,
 * then checks the key id, the algorithm, the signature over the digest and last the global
 * signature. A caller that hashes in pieces feeds a prehasher, calls finish once and hands the
 * digest to the same final check.
 */
#include "updates/minisign.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <sodium.h>

#include "support/base64.h"

namespace qb::updates {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kMaxLineChars = 4096;

// Splits text into lines at LF, dropping one CR before each LF and accepting a missing
// final line ending. An empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, so they are valid only as long as it is. "a\r\nb\n"
  // gives "a" and "b", while "a\n\n" gives "a" and an empty line, so an extra blank line at the
  // end makes the parsers' line counts fail.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
  }
  return lines;
}

// Demanding exactly N bytes is what lets the parsers read fixed offsets without further bounds
// checks; a shorter or longer line yields no value.
template <std::size_t N> std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view line) {
  auto bytes = qb::base64_decode_canonical(line, kMaxLineChars);
  if (!bytes || bytes->size() != N) {
    return std::nullopt;
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

const std::uint8_t* as_bytes(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

} // namespace

// The first result is kept for the life of the process, so a failed initialisation is not tried
// again.
bool ensure_sodium() {
  // A function-local static is initialised exactly once even when several threads arrive
  // together; sodium_init itself returns 1 when it had already run.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return fail("not a minisign public key file");
  }
  const auto raw = decode_fixed<42>(lines[1]);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail("minisign public key line is malformed");
  }
  MinisignPublicKey key;
  // The 42 bytes are 2 for the algorithm, 8 for the key id (offsets 2 to 9) and 32 for the key
  // (offsets 10 to 41).
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("not a minisign signature file");
  }
  const auto raw = decode_fixed<74>(lines[1]);
  // Both algorithm marks parse here; the legacy one is turned down later, in
  // minisign_verify_digest, with a reason of its own.
  if (!raw || (*raw)[0] != 'E' || ((*raw)[1] != 'D' && (*raw)[1] != 'd')) {
    return fail("minisign signature line is malformed");
  }
  const auto global = decode_fixed<64>(lines[3]);
  if (!global) {
    return fail("minisign global signature line is malformed");
  }
  MinisignSignature signature;
  signature.algorithm = (*raw)[1] == 'D' ? MinisignAlgorithm::kPrehashed : MinisignAlgorithm::kLegacy;
  std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it. The line
  // ending is already gone.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  signature.global_signature = *global;
  return signature;
}

struct MinisignPrehasher::State {
  crypto_generichash_state hash{};
};

MinisignPrehasher::MinisignPrehasher() : state_(std::make_unique<State>()) {
  ensure_sodium();
  // No key is used, and the output length given here must match the one passed to
  // crypto_generichash_final: 64 bytes.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defined here, where State is complete, because the unique_ptr must be able to delete it.
MinisignPrehasher::~MinisignPrehasher() = default;

void MinisignPrehasher::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, as_bytes(bytes), bytes.size());
}

MinisignDigest MinisignPrehasher::finish() {
  // The digest is written straight into the array, so a size mismatch has to stop the build.
  static_assert(crypto_generichash_BYTES_MAX == std::tuple_size_v<MinisignDigest>);
  MinisignDigest digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view data) {
  MinisignPrehasher prehasher;
  prehasher.update(data);
  return minisign_verify_digest(key, signature, prehasher.finish());
}

Result<void> minisign_verify_digest(const MinisignPublicKey& key, const MinisignSignature& signature,
                                    const MinisignDigest& digest) {
  if (!ensure_sodium()) {
    return fail("libsodium could not be initialised");
  }
  // Comparing ids first gives a wrong key its own message; the id proves nothing by itself, and
  // the signature check below still decides.
  if (signature.key_id != key.key_id) {
    return fail("the signature was made with another key");
  }
  if (signature.algorithm != MinisignAlgorithm::kPrehashed) {
    return fail("the legacy minisign algorithm is not accepted");
  }
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) !=
      0) {
    return fail("the signature does not match the data");
  }
  // The trusted comment is bound to this very signature: the global signature covers the
  // signature bytes followed by the comment text, so neither can be swapped on its own.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  // The message is the 64 raw signature bytes plus the comment, so a 10-character comment makes 74
  // bytes.
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), as_bytes(global_message),
                                  global_message.size(), key.key.data()) != 0) {
    return fail("the trusted comment signature does not match");
  }
  return {};
}

} // namespace qb::updates
