#include <utility>

#include <windows.h>
// The header below needs windows.h before it.
#include <bcrypt.h>

#include "updates/sha256.h"

namespace qb::updates {

// One hash object of the CNG SHA-256 provider. The provider handle is opened once per process
// and kept: opening it is far slower than hashing a small manifest.
struct Sha256Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      return BCRYPT_ALG_HANDLE{nullptr};
    }
    return opened;
  }();
  return provider;
}

} // namespace

void Sha256::FreeContext::operator()(Sha256Context* context) const noexcept {
  if (context->hash != nullptr) {
    BCryptDestroyHash(context->hash);
  }
  delete context; // NOLINT(cppcoreguidelines-owning-memory): the unique_ptr's deleter.
}

Sha256::Sha256(std::unique_ptr<Sha256Context, FreeContext> context) : context_(std::move(context)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  const BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr) {
    return fail(std::string(kSha256Unavailable));
  }
  std::unique_ptr<Sha256Context, FreeContext> context(new Sha256Context{});
  // With no object buffer given, the provider keeps the hash state in memory of its own.
  if (!BCRYPT_SUCCESS(BCryptCreateHash(provider, &context->hash, nullptr, 0, nullptr, 0, 0))) {
    return fail(std::string(kSha256Unavailable));
  }
  return Sha256(std::move(context));
}

Result<void> Sha256::update(std::string_view bytes) {
  // A moved-from or finished hasher has no digest in progress; feeding it would hash only
  // the tail and give a digest that belongs to no input.
  if (!context_ || finished_) {
    return fail(std::string(kSha256Unavailable));
  }
  // BCryptHashData takes at most 4 GiB - 1 bytes per call.
  constexpr std::size_t kMaxPiece = 0x40000000;
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kMaxPiece);
    // BCrypt's input parameter is not const, but the data is only read.
    auto* data = reinterpret_cast<PUCHAR>(const_cast<char*>(piece.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(context_->hash, data, static_cast<ULONG>(piece.size()), 0))) {
      return fail(std::string(kSha256Unavailable));
    }
    bytes.remove_prefix(piece.size());
  }
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  if (!context_ || finished_) {
    return fail(std::string(kSha256Unavailable));
  }
  finished_ = true;
  Sha256Digest digest{};
  if (!BCRYPT_SUCCESS(
          BCryptFinishHash(context_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return fail(std::string(kSha256Unavailable));
  }
  return digest;
}

} // namespace qb::updates
