#include <utility>

#include <openssl/evp.h>

#include "updates/sha256.h"

namespace qb::updates {

struct Sha256Context {
  EVP_MD_CTX* digest = nullptr;
};

void Sha256::FreeContext::operator()(Sha256Context* context) const noexcept {
  EVP_MD_CTX_free(context->digest);
  delete context; // NOLINT(cppcoreguidelines-owning-memory): the unique_ptr's deleter.
}

Sha256::Sha256(std::unique_ptr<Sha256Context, FreeContext> context) : context_(std::move(context)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  std::unique_ptr<Sha256Context, FreeContext> context(new Sha256Context{EVP_MD_CTX_new()});
  if (context->digest == nullptr || EVP_DigestInit_ex(context->digest, EVP_sha256(), nullptr) != 1) {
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
  if (EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size()) != 1) {
    return fail(std::string(kSha256Unavailable));
  }
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  if (!context_ || finished_) {
    return fail(std::string(kSha256Unavailable));
  }
  finished_ = true;
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->digest, digest.data(), &length) != 1 || length != digest.size()) {
    return fail(std::string(kSha256Unavailable));
  }
  return digest;
}

} // namespace qb::updates
