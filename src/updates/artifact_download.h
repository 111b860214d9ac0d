#pragma once

// The installer download: a client of its own (HTTPS only, no redirects, 900 seconds for the
// whole exchange), the signed size enforced before every chunk is kept, SHA-256 and the
// minisign prehash computed while the bytes arrive, and one progress call per chunk. The bytes
// stay in memory; only the update-install facility writes them out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/http_client.h"
#include "support/result.h"
#include "updates/minisign.h"
#include "updates/sha256.h"
#include "updates/update_check.h"
#include "updates/updater_state.h"

namespace qb::updates {

inline constexpr std::string_view kInstallerUserAgent = "QuenbrastileDesktopUpdater/1";
inline constexpr std::chrono::milliseconds kInstallerTimeout{900000};

// The internal reasons of a failed download, in the order they can arise.
inline constexpr std::string_view kProxyInvalid = "The update download proxy was invalid.";
inline constexpr std::string_view kDownloadNotPrepared = "The update download could not be prepared.";
inline constexpr std::string_view kDownloadFailed = "The update artifact could not be downloaded.";
inline constexpr std::string_view kResponseNotAllowed = "The update artifact response was not allowed.";
inline constexpr std::string_view kSizeMismatch = "The update artifact did not match its signed size.";
inline constexpr std::string_view kIntegrityInvalid = "The signed artifact integrity metadata was invalid.";
inline constexpr std::string_view kExceededSize = "The update artifact exceeded its signed size.";
inline constexpr std::string_view kMemoryUnavailable = "Memory for the update artifact was unavailable.";
inline constexpr std::string_view kDigestMismatch = "The update artifact did not match its signed SHA-256.";

// The installer received so far, in one piece of storage. Its address space is taken once,
// at the first chunk, for the signed size (at most 512 MiB, and a declared length must equal
// it). The operating system backs a page (a huge page where it can) only when a byte is written
// into it, so the memory in use follows the bytes that arrived, while the bytes are copied
// exactly once and never moved by a growth.
class ArtifactDownload {
public:
  // Fails with kIntegrityInvalid unless the size is 1 to 512 MiB and the digest is 64
  // lowercase hexadecimal digits, and with kSha256Unavailable when no hasher can be set up.
  static Result<ArtifactDownload> start(std::uint64_t expected_size, std::string expected_sha256);

  ArtifactDownload(ArtifactDownload&& other) noexcept;
  ArtifactDownload& operator=(ArtifactDownload&& other) noexcept;
  ArtifactDownload(const ArtifactDownload&) = delete;
  ArtifactDownload& operator=(const ArtifactDownload&) = delete;
  ~ArtifactDownload();

  // Takes one chunk: refuses it when the total would pass the signed size (kExceededSize),
  // takes the storage at the first chunk (kMemoryUnavailable), then hashes and keeps it.
  Result<void> append(std::string_view chunk);
  // At the end of the body: the size and the SHA-256 must be the signed ones.
  Result<void> finish();

  [[nodiscard]] std::uint64_t received() const noexcept;
  [[nodiscard]] std::uint64_t expected_size() const noexcept;
  // The bytes, in order, as views into the storage (one view, or none before the first chunk).
  [[nodiscard]] std::vector<std::string_view> parts() const;
  // The BLAKE2b-512 digest that minisign's prehashed signature covers; valid after finish().
  [[nodiscard]] const MinisignDigest& prehash() const noexcept;

private:
  struct Impl;
  explicit ArtifactDownload(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct DownloadSettings {
  std::chrono::milliseconds timeout = kInstallerTimeout;
  UpdaterTransport transport;
};

// Called on the network thread after each accepted chunk with its length; it must be quick.
using DownloadProgress = std::function<void(std::uint64_t chunk_length)>;

// Sends the request (the facility's headers, "Accept: application/octet-stream" unless they
// name one), checks the response head (2xx, declared length equal to the signed size), and
// reads the body into an ArtifactDownload, checked to the end. The failure's reason is one of
// the sentences above.
asio::awaitable<Result<ArtifactDownload>> download_artifact(std::shared_ptr<http::Network> network,
                                                            const PendingInstall& pending,
                                                            const DownloadSettings& settings,
                                                            DownloadProgress progress);

} // namespace qb::updates
