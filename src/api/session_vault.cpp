#include "api/session_vault.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <qb/settings.h>

#include "platform/files.h"

namespace qb::api {
namespace {

// Plaintext bounds: the header line and a token of 1 to kSessionTokenMaxBytes bytes.
constexpr std::size_t kPlaintextMinBytes = kSessionHeaderLine.size() + 1;
constexpr std::size_t kPlaintextMaxBytes = kSessionHeaderLine.size() + kSessionTokenMaxBytes;

static_assert(kSessionHeaderLine.size() == 29);
static_assert(qb::settings::kSessionEntropyLabel.size() == 34);

constexpr std::string_view kInvalidSize = "the encrypted desktop session file has an invalid size";
constexpr std::string_view kInvalidShape = "the desktop session token has an invalid shape";

unexpected<SessionFileError> failure(SessionFileErrorKind kind, std::string_view text) {
  return unexpected<SessionFileError>(SessionFileError{kind, std::string(text)});
}

unexpected<SessionFileError> system_failure(const Error& error) {
  return failure(SessionFileErrorKind::kSystem, error.reason());
}

bool is_cookie_octet(unsigned char byte) {
  return byte == 0x21 || (byte >= 0x23 && byte <= 0x2B) || (byte >= 0x2D && byte <= 0x3A) ||
         (byte >= 0x3C && byte <= 0x5B) || (byte >= 0x5D && byte <= 0x7E);
}

} // namespace

bool is_session_token_shape(std::string_view token) {
  if (token.empty() || token.size() > kSessionTokenMaxBytes) {
    return false;
  }
  return std::ranges::all_of(token,
                             [](char byte) { return is_cookie_octet(static_cast<unsigned char>(byte)); });
}

std::filesystem::path session_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / kSessionFileName;
}

SessionVault::SessionVault(std::filesystem::path path, const platform::DataProtection& protection)
    : path_(std::move(path)), protection_(protection) {}

SessionFileResult<std::optional<std::string>> SessionVault::load() const {
  Result<std::optional<std::string>> read = platform::read_file_limited(path_, kSessionFileMaxBytes);
  if (!read) {
    // The reader refuses an oversized file before reading it; that is this format's size
    // error, anything else is the file system's.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path_, error);
    if (!error && size > kSessionFileMaxBytes) {
      return failure(SessionFileErrorKind::kInvalidData, kInvalidSize);
    }
    return system_failure(read.error());
  }
  if (!*read) {
    return std::optional<std::string>();
  }
  const std::string& sealed = **read;
  if (sealed.empty()) {
    return failure(SessionFileErrorKind::kInvalidData, kInvalidSize);
  }

  Result<std::string, platform::UnprotectError> plaintext =
      protection_.open(sealed, qb::settings::kSessionEntropyLabel);
  if (!plaintext) {
    // Bytes that fail their check under the key they name, or name a key that is gone, are
    // not a session this program can ever read: bad data, like a file of another format.
    SessionFileErrorKind kind = SessionFileErrorKind::kInvalidData;
    switch (plaintext.error().kind) {
    case platform::UnprotectFailure::kUnreadable:
      break;
    case platform::UnprotectFailure::kKeyUnavailable:
      kind = SessionFileErrorKind::kKeyUnavailable;
      break;
    case platform::UnprotectFailure::kSystem:
      kind = SessionFileErrorKind::kSystem;
      break;
    }
    return failure(kind, plaintext.error().reason);
  }
  if (plaintext->size() > kPlaintextMaxBytes) {
    return failure(SessionFileErrorKind::kInvalidData, "the decrypted desktop session data is too large");
  }
  if (plaintext->size() < kPlaintextMinBytes) {
    return failure(SessionFileErrorKind::kInvalidData, "the decrypted desktop session data is too short");
  }
  const std::string_view content(*plaintext);
  if (content.substr(0, kSessionHeaderLine.size()) != kSessionHeaderLine) {
    return failure(SessionFileErrorKind::kInvalidData,
                   "the encrypted desktop session file has an unknown version");
  }
  // The shape admits printable ASCII only, so a token that passes is valid UTF-8 as well.
  const std::string_view token = content.substr(kSessionHeaderLine.size());
  if (!is_session_token_shape(token)) {
    return failure(SessionFileErrorKind::kInvalidData, kInvalidShape);
  }
  return std::optional<std::string>(std::string(token));
}

SessionFileResult<void> SessionVault::save(std::string_view token) const {
  if (!is_session_token_shape(token)) {
    return failure(SessionFileErrorKind::kInvalidData, kInvalidShape);
  }
  std::string plaintext(kSessionHeaderLine);
  plaintext.append(token);

  Result<std::string> sealed = protection_.protect(plaintext, qb::settings::kSessionEntropyLabel);
  if (!sealed) {
    return system_failure(sealed.error());
  }
  // Never write a file that load would refuse.
  if (sealed->size() > kSessionFileMaxBytes) {
    return failure(SessionFileErrorKind::kInvalidData,
                   "the encrypted desktop session file would be too large");
  }

  const std::filesystem::path folder = path_.parent_path();
  if (folder.empty()) {
    return failure(SessionFileErrorKind::kInvalidInput, "the desktop session path has no parent");
  }
  if (Result<void> made = platform::ensure_dir(folder); !made) {
    return system_failure(made.error());
  }
  // A temporary file of this process's name can only be left over from an earlier save of
  // this process that failed while writing; it is removed. Other processes' files are theirs.
  const std::filesystem::path temporary =
      folder / (".quenbrastile-session." + std::to_string(platform::process_id()) + ".tmp");
  if (Result<bool> removed = platform::remove_file(temporary); !removed) {
    return system_failure(removed.error());
  }
  Result<void, platform::FileError> replaced = platform::replace_file(path_, temporary, *sealed);
  // When only the folder flush fails, the rename has already happened: the file holds the new
  // session, complete. Reporting a failure would make the caller keep the old token in memory
  // while the disk holds the new one, which is exactly the disagreement the caller avoids.
  if (!replaced && replaced.error().step() != platform::FileStep::kFlushFolder) {
    return system_failure(replaced.error());
  }
  return {};
}

SessionFileResult<void> SessionVault::remove() const {
  if (Result<bool> removed = platform::remove_file(path_); !removed) {
    return system_failure(removed.error());
  }
  return {};
}

SessionVault::Startup SessionVault::load_at_startup() const {
  SessionFileResult<std::optional<std::string>> loaded = load();
  if (loaded) {
    if (!*loaded) {
      return Startup{};
    }
    return Startup{StartupFile::kLoaded, std::move(*loaded)};
  }
  switch (loaded.error().kind) {
  case SessionFileErrorKind::kKeyUnavailable:
    // The keyring is locked or slow this time, so its key could not be asked for. The file is
    // fine and opens again once the key is back; deleting it would sign the user out for good
    // because of one bad moment.
  case SessionFileErrorKind::kSystem:
  case SessionFileErrorKind::kInvalidInput:
    // The system failed while reading (no free descriptors, no memory, an I/O error, something
    // other than a file at the path): nothing is known about the content, which may well be a
    // good session. This run starts signed out and the next start reads the file again.
    return Startup{StartupFile::kKept, std::nullopt};
  case SessionFileErrorKind::kInvalidData:
    break;
  }
  // A file that is not this format, or that fails its check under the key it names (another
  // user's, damaged, sealed under a key that is gone), never opens again: it is removed and
  // the program starts signed out; the next sign-in writes a fresh one.
  static_cast<void>(remove());
  return Startup{};
}

} // namespace qb::api
