#include "updates/artifact_download.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

#include <sodium.h>

#include "support/url.h"
#include "updates/manifest.h"

namespace qb::updates {
namespace {

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4U];
    out += kHex[bytes[i] & 0x0FU];
  }
  return out;
}

struct FreeBlock {
  void operator()(char* block) const noexcept { std::free(block); }
};

struct Block {
  std::unique_ptr<char, FreeBlock> data;
  std::size_t size = 0;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

} // namespace

struct ArtifactDownload::Impl {
  std::uint64_t expected_size = 0;
  std::string expected_sha256;
  std::vector<Block> blocks;
  std::uint64_t received = 0;
  crypto_hash_sha256_state sha256{};
  MinisignPrehasher prehasher;
  MinisignDigest prehash{};
};

ArtifactDownload::ArtifactDownload(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ArtifactDownload::ArtifactDownload(ArtifactDownload&&) noexcept = default;
ArtifactDownload& ArtifactDownload::operator=(ArtifactDownload&&) noexcept = default;
ArtifactDownload::~ArtifactDownload() = default;

Result<ArtifactDownload> ArtifactDownload::start(std::uint64_t expected_size, std::string expected_sha256) {
  if (expected_size < 1 || expected_size > kMaxArtifactSize || !is_lower_hex_digest(expected_sha256)) {
    return fail(std::string(kIntegrityInvalid));
  }
  ensure_sodium();
  auto impl = std::make_unique<Impl>();
  impl->expected_size = expected_size;
  impl->expected_sha256 = std::move(expected_sha256);
  crypto_hash_sha256_init(&impl->sha256);
  return ArtifactDownload(std::move(impl));
}

Result<void> ArtifactDownload::append(std::string_view chunk) {
  auto& d = *impl_;
  // The limit is tested before the storage grows, so a server that sends more than was
  // signed is cut off at the first chunk that crosses it and never costs memory beyond it.
  if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - d.received) {
    return fail(std::string(kExceededSize));
  }
  const std::uint64_t total = d.received + chunk.size();
  if (total > kMaxArtifactSize || total > d.expected_size) {
    return fail(std::string(kExceededSize));
  }
  std::string_view rest = chunk;
  while (!rest.empty()) {
    if (d.blocks.empty() || d.blocks.back().size == kBlockBytes) {
      d.blocks.push_back(Block{});
    }
    Block& last = d.blocks.back();
    const std::size_t take = std::min(rest.size(), kBlockBytes - last.size);
    // Growing the last block exactly to its new size keeps memory equal to the bytes held.
    void* grown = std::realloc(last.data.get(), last.size + take);
    if (grown == nullptr) {
      return fail(std::string(kMemoryUnavailable));
    }
    (void)last.data.release();
    last.data.reset(static_cast<char*>(grown));
    std::memcpy(last.data.get() + last.size, rest.data(), take);
    last.size += take;
    rest.remove_prefix(take);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
  crypto_hash_sha256_update(&d.sha256, bytes, chunk.size());
  d.prehasher.update(chunk);
  d.received = total;
  return {};
}

Result<void> ArtifactDownload::finish() {
  auto& d = *impl_;
  if (d.received != d.expected_size) {
    return fail(std::string(kSizeMismatch));
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&d.sha256, digest.data());
  if (hex(digest.data(), digest.size()) != d.expected_sha256) {
    return fail(std::string(kDigestMismatch));
  }
  d.prehash = d.prehasher.finish();
  return {};
}

std::uint64_t ArtifactDownload::received() const noexcept {
  return impl_->received;
}
std::uint64_t ArtifactDownload::expected_size() const noexcept {
  return impl_->expected_size;
}

std::vector<std::string_view> ArtifactDownload::parts() const {
  std::vector<std::string_view> out;
  out.reserve(impl_->blocks.size());
  for (const auto& block : impl_->blocks) {
    out.emplace_back(block.data.get(), block.size);
  }
  return out;
}

const MinisignDigest& ArtifactDownload::prehash() const noexcept {
  return impl_->prehash;
}

namespace {

// What the network thread's callbacks and the waiting task share during one download.
struct DownloadRun {
  std::mutex mutex;
  std::optional<ArtifactDownload> artifact;
  std::optional<std::string> failure; // the first reason; the transfer stops there
  std::uint64_t expected_size = 0;
  std::string expected_sha256;
  DownloadProgress on_chunk;
};

http::HeadDecision on_head(DownloadRun& run, const http::ResponseHead& head) {
  std::lock_guard lock(run.mutex);
  // No redirect is ever followed, so the response always belongs to the URL that was asked for.
  if (head.status < 200 || head.status > 299) {
    run.failure = std::string(kResponseNotAllowed);
    return http::HeadDecision::kSkipBody;
  }
  if (head.content_length && *head.content_length != run.expected_size) {
    run.failure = std::string(kSizeMismatch);
    return http::HeadDecision::kSkipBody;
  }
  auto artifact = ArtifactDownload::start(run.expected_size, run.expected_sha256);
  if (!artifact) {
    run.failure = artifact.error().reason();
    return http::HeadDecision::kSkipBody;
  }
  run.artifact.emplace(std::move(*artifact));
  return http::HeadDecision::kReadBody;
}

bool on_chunk(DownloadRun& run, std::string_view chunk) {
  {
    std::lock_guard lock(run.mutex);
    if (!run.artifact) {
      return false;
    }
    if (auto appended = run.artifact->append(chunk); !appended) {
      run.failure = appended.error().reason();
      return false;
    }
  }
  if (run.on_chunk) {
    run.on_chunk(chunk.size());
  }
  return true;
}

} // namespace

asio::awaitable<Result<ArtifactDownload>> download_artifact(std::shared_ptr<http::Network> network,
                                                            const PendingInstall& pending,
                                                            const DownloadSettings& settings,
                                                            DownloadProgress progress) {
  // The proxy rule: a proxy the facility names carries every request; none means the HTTP
  // layer's default discovery. Only proxy kinds libcurl speaks are taken.
  std::optional<std::string> proxy;
  if (pending.proxy) {
    const auto parsed = Url::parse(*pending.proxy);
    static constexpr std::array<std::string_view, 6> kProxySchemes = {"http",    "https",  "socks4",
                                                                      "socks4a", "socks5", "socks5h"};
    if (!parsed || std::ranges::find(kProxySchemes, parsed->scheme()) == kProxySchemes.end() ||
        parsed->hostname().empty()) {
      co_return fail(std::string(kProxyInvalid));
    }
    proxy = parsed->href();
  }
  if (!network) {
    co_return fail(std::string(kDownloadNotPrepared));
  }
  http::ClientOptions options;
  options.proxy = std::move(proxy);
  options.user_agent = std::string(kInstallerUserAgent);
  options.connect_to = settings.transport.connect_to;
  options.extra_ca_file = settings.transport.extra_ca_file;
  options.total_timeout = settings.timeout;
  auto client = http::Client::create(std::move(network), std::move(options));
  if (!client) {
    co_return fail(std::string(kDownloadNotPrepared));
  }

  auto run = std::make_shared<DownloadRun>();
  run->expected_size = pending.installer_size;
  run->expected_sha256 = pending.installer_sha256;
  run->on_chunk = std::move(progress);

  http::Request request;
  request.method = http::Method::kGet;
  request.url = pending.download_url;
  request.headers = pending.request_headers;
  const bool names_accept = std::any_of(request.headers.begin(), request.headers.end(),
                                        [](const auto& header) { return iequals(header.first, "accept"); });
  if (!names_accept) {
    request.headers.emplace_back("Accept", "application/octet-stream");
  }
  request.total_timeout = settings.timeout;
  request.on_head = [run](const http::ResponseHead& head) { return on_head(*run, head); };
  request.on_chunk = [run](std::string_view chunk) { return on_chunk(*run, chunk); };

  auto sending = (*client)->send(std::move(request));
  auto outcome = co_await std::move(sending);

  std::lock_guard lock(run->mutex);
  if (run->failure) {
    co_return fail(*run->failure);
  }
  if (!outcome || !run->artifact) {
    co_return fail(std::string(kDownloadFailed));
  }
  if (auto finished = run->artifact->finish(); !finished) {
    co_return unexpected(finished.error());
  }
  co_return std::move(*run->artifact);
}

} // namespace qb::updates
