#pragma once

// Streaming SHA-256 through OpenSSL's digest interface, which picks the processor's SHA
// instructions where they exist. A failing OpenSSL call is reported as an internal error,
// so a caller never compares against a digest that was not computed.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

// OpenSSL's context type, declared here so that this header does not pull in OpenSSL.
struct evp_md_ctx_st;

namespace qb::updates {

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<unsigned char, kSha256Bytes>;

inline constexpr std::string_view kSha256Unavailable = "SHA-256 could not be computed.";

class Sha256 {
public:
  // Fails with kSha256Unavailable when OpenSSL cannot set up the digest (no memory, or a
  // configuration that offers no SHA-256 implementation).
  static Result<Sha256> create();

  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  Result<void> update(std::string_view bytes);
  // The digest of everything given so far. The hasher is spent afterwards: a further update
  // or finish fails instead of starting a new digest silently.
  Result<Sha256Digest> finish();

private:
  struct FreeContext {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  explicit Sha256(std::unique_ptr<evp_md_ctx_st, FreeContext> context);
  std::unique_ptr<evp_md_ctx_st, FreeContext> context_;
  bool finished_ = false;
};

// The digest as 64 lowercase hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);

// One-shot SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
Result<std::string> sha256_hex_of(std::string_view bytes);

} // namespace qb::updates
