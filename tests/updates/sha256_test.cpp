/*
 * Checks the SHA-256 wrapper both as a stream (create, update, finish) and in one call through
 * sha256_hex_of. Known digests must come out however the input is cut up, and a hasher that is
 * finished or moved from must return an error. Outside Windows, the last test also makes OpenSSL
 * unable to supply SHA-256 and expects the failure to surface as kSha256Unavailable, including
 * from ArtifactDownload::start.
 */
#include "updates/sha256.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <openssl/evp.h>
#endif

#include "updates/artifact_download.h"

namespace qb::updates {
namespace {

// Feeds `input` in pieces of `step` bytes (the whole at once for 0).
std::string streamed_hex(std::string_view input, std::size_t step) {
  auto hasher = Sha256::create();
  EXPECT_TRUE(hasher);
  if (step == 0) {
    // A step of 0 would never advance the loop. One more than the size covers the input in a
    // single piece and stays above zero for empty input, where the loop makes no update call and
    // finish digests nothing.
    step = input.size() + 1;
  }
  for (std::size_t at = 0; at < input.size(); at += step) {
    // substr shortens the last piece to what is left, so the size need not be a multiple of the
    // step.
    EXPECT_TRUE(hasher->update(input.substr(at, step)));
  }
  const auto digest = hasher->finish();
  EXPECT_TRUE(digest);
  return digest ? to_hex(*digest) : std::string();
}

TEST(Sha256, gives_the_published_digests_however_the_input_is_split) {
  struct Case {
    std::string input;
    std::string_view hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // SHA-256 works on 64-byte blocks, so pieces of 63 leave a part block behind while pieces of
    // 64 line up with the blocks.
    for (const std::size_t step :
         {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{16385}}) {
      // Single-byte steps over the 1,000,000-byte case would take a million update calls, so only
      // the short inputs get them.
      if (step == 1 && c.input.size() > 4096) {
        continue;
      }
      EXPECT_EQ(streamed_hex(c.input, step), c.hex) << c.input.size() << " bytes in steps of " << step;
    }
    const auto one_shot = sha256_hex_of(c.input);
    ASSERT_TRUE(one_shot);
    EXPECT_EQ(*one_shot, c.hex);
  }
}

TEST(Sha256, a_spent_or_moved_from_hasher_refuses_instead_of_hashing_a_tail) {
  auto hasher = Sha256::create();
  ASSERT_TRUE(hasher);
  ASSERT_TRUE(hasher->update("abc"));
  ASSERT_TRUE(hasher->finish());
  EXPECT_EQ(hasher->update("more").error().reason(), kSha256Unavailable);
  EXPECT_EQ(hasher->finish().error().reason(), kSha256Unavailable);

  auto source = Sha256::create();
  ASSERT_TRUE(source);
  Sha256 taken = std::move(*source);
  EXPECT_EQ(source->update("x").error().reason(), kSha256Unavailable);
  EXPECT_TRUE(taken.update("x"));
}

// The fault below is OpenSSL's; the Windows build hashes with the system's CNG provider.
#if !defined(_WIN32)
// Asks OpenSSL for FIPS implementations only, which this machine does not have, for the life
// of one test: every SHA-256 set-up then fails the way a broken OpenSSL configuration would.
class NoDigestProvider {
public:
  // A null context means OpenSSL's default library context, which the whole process shares. The
  // destructor must therefore clear the property again, or later tests would fail too.
  NoDigestProvider() { EXPECT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1); }
  ~NoDigestProvider() { EVP_set_default_properties(nullptr, ""); }
  NoDigestProvider(const NoDigestProvider&) = delete;
  NoDigestProvider& operator=(const NoDigestProvider&) = delete;
};

TEST(Sha256, an_openssl_that_cannot_hash_is_an_error_and_never_a_digest) {
  // Has the form of a hex digest, 64 characters, so start has no reason to refuse its arguments.
  // The same call succeeds once the block has ended, which shows that the refusal came from the
  // provider.
  const std::string digest(64, 'a');
  {
    NoDigestProvider broken;
    EXPECT_EQ(Sha256::create().error().reason(), kSha256Unavailable);
    EXPECT_EQ(sha256_hex_of("abc").error().reason(), kSha256Unavailable);
    const auto started = ArtifactDownload::start(3, digest);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().reason(), kSha256Unavailable);
  }
  EXPECT_TRUE(ArtifactDownload::start(3, digest));
}
#endif

} // namespace
} // namespace qb::updates
