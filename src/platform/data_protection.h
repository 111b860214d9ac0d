#pragma once

// Protection of small secrets for the current user: sealed bytes that only this user, on this
// machine, can open again, bound to a purpose label. On Windows this is the system's data
// protection; on Linux a random key kept in the user's Secret Service (or, when that is
// absent, in a key file only the user can read) seals the bytes with an authenticated cipher.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace qb::platform {

// Protects and unprotects byte strings. The label is bound to the sealed bytes: unprotect
// with a different label fails, as does unprotect of bytes sealed for another user or under a
// key that is no longer available. Resolving the keys happens once, when the object is made;
// protect and unprotect never wait on another process afterwards and are safe to call from
// any thread.
// Why sealed bytes could not be opened. The difference decides whether a stored secret may be
// thrown away: bytes that are provably unreadable (not ours, damaged, sealed under a key that
// no longer exists, or failing the authentication check under the right key) never open
// again, while bytes whose key source is merely out of reach in this run (a locked or slow
// keyring, a key file that cannot be read now) may open at a later start, and so may bytes
// that could not be examined at all because the system failed in this run (out of memory, an
// I/O error, a system service that did not answer).
enum class UnprotectFailure : std::uint8_t {
  kUnreadable,
  kKeyUnavailable,
  kSystem,
};

struct UnprotectError {
  UnprotectFailure kind = UnprotectFailure::kUnreadable;
  std::string reason;
};

class DataProtection {
public:
  DataProtection() = default;
  DataProtection(const DataProtection&) = delete;
  DataProtection& operator=(const DataProtection&) = delete;
  DataProtection(DataProtection&&) = delete;
  DataProtection& operator=(DataProtection&&) = delete;
  virtual ~DataProtection() = default;

  [[nodiscard]] virtual Result<std::string> protect(std::string_view plaintext,
                                                    std::string_view label) const = 0;
  [[nodiscard]] virtual Result<std::string> unprotect(std::string_view sealed,
                                                      std::string_view label) const = 0;

  // unprotect, saying why it failed. A protection that cannot tell counts every failure as
  // unreadable; the key-based one and the system's own data protection say which it was.
  [[nodiscard]] virtual Result<std::string, UnprotectError> open(std::string_view sealed,
                                                                 std::string_view label) const {
    Result<std::string> opened = unprotect(sealed, label);
    if (!opened) {
      return unexpected(UnprotectError{UnprotectFailure::kUnreadable, opened.error().reason()});
    }
    return std::move(*opened);
  }

protected:
  // unprotect for a protection whose open() says why: the same outcome without the kind.
  [[nodiscard]] Result<std::string> unprotect_through_open(std::string_view sealed,
                                                           std::string_view label) const {
    Result<std::string, UnprotectError> opened = open(sealed, label);
    if (!opened) {
      return fail(std::move(opened.error().reason));
    }
    return std::move(*opened);
  }
};

// The longest the Secret Service may take to hand over its key before the key file is used
// instead. A missing service answers in milliseconds; a prompt or a frozen daemon would
// otherwise hold start-up for tens of seconds.
inline constexpr std::chrono::milliseconds kSecretServiceWait{2000};

// The current user's protection, with its key file (when one is needed) in app_data_dir.
// May wait up to about kSecretServiceWait for the Secret Service, so call it once per run,
// before the first sealed file is read, and never on a request's path or under a lock that
// requests take.
std::unique_ptr<DataProtection> open_user_data_protection(const std::filesystem::path& app_data_dir);

// ---------------------------------------------------------------------------------------
// The parts below make up the key-based implementation used where the system offers no data
// protection of its own. They are public so tests can combine the sources freely.

inline constexpr std::size_t kDataKeyBytes = 32;
using DataKey = std::array<unsigned char, kDataKeyBytes>;

// Which store holds the key that sealed a blob. The values are written into every blob, so
// they never change meaning.
enum class KeySourceKind : std::uint8_t {
  kKeyFile = 1,
  kSecretService = 2,
};

// One place a data key can live.
class KeySource {
public:
  KeySource() = default;
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;
  KeySource(KeySource&&) = delete;
  KeySource& operator=(KeySource&&) = delete;
  virtual ~KeySource() = default;

  [[nodiscard]] virtual KeySourceKind kind() const = 0;

  // The key this source holds, made and stored first when it holds none yet. Fails when
  // the source cannot be used in this run.
  [[nodiscard]] virtual Result<DataKey> obtain_key() = 0;

  // The key this source holds, or none; never creates one.
  [[nodiscard]] virtual Result<std::optional<DataKey>> find_key() = 0;
};

// The key file: kDataKeyBytes random bytes behind a short header, created with mode 0600.
// A key file that exists but is malformed is an error, never silently replaced, so a
// damaged file does not quietly orphan data sealed with it.
std::unique_ptr<KeySource> make_key_file_source(std::filesystem::path key_file);

// Where open_user_data_protection keeps its key file inside the application data folder.
std::filesystem::path key_file_path(const std::filesystem::path& app_data_dir);

// The key in the user's Secret Service, reached without ever showing a prompt: it is looked
// for in every collection without unlocking any, and made (in the default collection) only
// when no item holds one at all. A stored key that cannot be read now (a locked keyring), or
// a missing, locked or absent default collection when a key must be made, makes obtain_key
// fail. Every call gives up after `wait`. Returns null in builds without Secret Service
// support.
std::unique_ptr<KeySource> make_secret_service_source(std::chrono::milliseconds wait);

// Resolves the keys once: the preferred source's key seals when it can be obtained,
// otherwise the fallback's key (made when missing). When the preferred source seals, the
// fallback's key is still read if it already exists, so blobs it sealed in earlier runs stay
// readable; a preferred source that failed is not asked again. Each blob is opened only with
// the key of the source named in it. Either source may be null.
//
// A blob whose source could not be reached in this run (the preferred source failed, or the
// key file exists but could not be read) fails with kKeyUnavailable; a blob whose source
// answered that it holds no key, or that fails its check under the key it names, fails with
// kUnreadable.
std::unique_ptr<DataProtection> make_key_protection(std::unique_ptr<KeySource> preferred,
                                                    std::unique_ptr<KeySource> fallback);

// Which source seals new blobs for a protection made by make_key_protection or
// open_user_data_protection on Linux; none when no key could be obtained at all.
std::optional<KeySourceKind> sealing_source(const DataProtection& protection);

} // namespace qb::platform
