#include "updates/sha256.h"

#include <utility>

#include <openssl/evp.h>

namespace qb::updates {

void Sha256::FreeContext::operator()(evp_md_ctx_st* context) const noexcept {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256(std::unique_ptr<evp_md_ctx_st, FreeContext> context) : context_(std::move(context)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  std::unique_ptr<evp_md_ctx_st, FreeContext> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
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
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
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
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size()) {
    return fail(std::string(kSha256Unavailable));
  }
  return digest;
}

std::string to_hex(const Sha256Digest& digest) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    out += kHex[byte >> 4U];
    out += kHex[byte & 0x0FU];
  }
  return out;
}

Result<std::string> sha256_hex_of(std::string_view bytes) {
  QB_TRY(auto hasher, Sha256::create());
  QB_TRY_VOID(hasher.update(bytes));
  QB_TRY(const auto digest, hasher.finish());
  return to_hex(digest);
}

} // namespace qb::updates
