#pragma once

// Streaming SHA-256 through the system's cryptography: OpenSSL's digest interface on Linux
// (sha256_linux.cpp), the CNG hash provider (BCrypt) on Windows (sha256_win32.cpp); both use
// the processor's SHA instructions where they exist. A failing call is reported as an
// internal error, so a caller never compares against a digest that was not computed.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace qb::updates {

// The digest in progress, defined by each implementation, so that this header pulls in
// neither OpenSSL nor the Windows headers.
struct Sha256Context;

inline constexpr std::size_t kSha256Bytes = 32;
using Sha256Digest = std::array<unsigned char, kSha256Bytes>;

inline constexpr std::string_view kSha256Unavailable = "SHA-256 could not be computed.";

class Sha256 {
public:
  // Fails with kSha256Unavailable when the system cannot set up the digest (no memory, or a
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
    void operator()(Sha256Context* context) const noexcept;
  };
  explicit Sha256(std::unique_ptr<Sha256Context, FreeContext> context);
  std::unique_ptr<Sha256Context, FreeContext> context_;
  bool finished_ = false;
};

// The digest as 64 lowercase hexadecimal digits.
std::string to_hex(const Sha256Digest& digest);

// One-shot SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
Result<std::string> sha256_hex_of(std::string_view bytes);

} // namespace qb::updates
