#include "updates/artifact_download.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "support/url.h"
#include "updates/manifest.h"

namespace qb::updates {
namespace {

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The storage of one installer: address space for the signed size, backed by memory only where
// bytes are written. On Linux it is a mapping of its own that asks for huge pages: filling
// 256 MiB in 4 KiB pages costs 65,536 page faults, which dominated the download's time on
// virtual machines; with 2 MiB pages it is 128, and memory runs at most one page ahead.
class Storage {
public:
  static std::optional<Storage> take(std::size_t size) {
#if defined(__linux__)
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
      return std::nullopt;
    }
    // Only a hint: without transparent huge pages the mapping works the same, more slowly.
    (void)::madvise(mapped, size, MADV_HUGEPAGE);
    return Storage(static_cast<char*>(mapped), size);
#else
    // Default-initialised, not zeroed: writing zeros would make every page resident before
    // its bytes arrive.
    char* bytes = new (std::nothrow) char[size];
    return bytes != nullptr ? std::optional<Storage>(Storage(bytes, size)) : std::nullopt;
#endif
  }

  Storage(Storage&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Storage& operator=(Storage&& other) noexcept {
    if (this != &other) {
      release();
      bytes_ = std::exchange(other.bytes_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    release();
  }

  [[nodiscard]] char* data() const noexcept {
    return bytes_;
  }

private:
  Storage(char* bytes, std::size_t size) : bytes_(bytes), size_(size) {}

  void release() noexcept {
    if (bytes_ == nullptr) {
      return;
    }
#if defined(__linux__)
    (void)::munmap(bytes_, size_);
#else
    delete[] bytes_;
#endif
    bytes_ = nullptr;
  }

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace

struct ArtifactDownload::Impl {
  std::uint64_t expected_size = 0;
  std::string expected_sha256;
  // Taken at the first chunk for the signed size; see the class comment.
  std::optional<Storage> bytes;
  std::uint64_t received = 0;
  std::optional<Sha256> sha256;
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
  QB_TRY(auto sha256, Sha256::create());
  auto impl = std::make_unique<Impl>();
  impl->expected_size = expected_size;
  impl->expected_sha256 = std::move(expected_sha256);
  impl->sha256.emplace(std::move(sha256));
  return ArtifactDownload(std::move(impl));
}

Result<void> ArtifactDownload::append(std::string_view chunk) {
  auto& d = *impl_;
  // The limit is tested before anything is kept, so a server that sends more than was signed
  // is cut off at the first chunk that crosses it and never writes past the signed size.
  if (chunk.size() > std::numeric_limits<std::uint64_t>::max() - d.received) {
    return fail(std::string(kExceededSize));
  }
  const std::uint64_t total = d.received + chunk.size();
  if (total > kMaxArtifactSize || total > d.expected_size) {
    return fail(std::string(kExceededSize));
  }
  if (chunk.empty()) {
    return {};
  }
  if (!d.bytes) {
    // Taken whole, once: growing step by step would copy what arrived on every growth, or
    // split the installer into pieces that each cost an allocation.
    d.bytes = Storage::take(static_cast<std::size_t>(d.expected_size));
    if (!d.bytes) {
      return fail(std::string(kMemoryUnavailable));
    }
  }
  QB_TRY_VOID(d.sha256->update(chunk));
  std::memcpy(std::next(d.bytes->data(), static_cast<std::ptrdiff_t>(d.received)), chunk.data(),
              chunk.size());
  d.prehasher.update(chunk);
  d.received = total;
  return {};
}

Result<void> ArtifactDownload::finish() {
  auto& d = *impl_;
  if (d.received != d.expected_size) {
    return fail(std::string(kSizeMismatch));
  }
  QB_TRY(const auto digest, d.sha256->finish());
  if (to_hex(digest) != d.expected_sha256) {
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
  if (!impl_->bytes) {
    return {};
  }
  return {std::string_view(impl_->bytes->data(), static_cast<std::size_t>(impl_->received))};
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
