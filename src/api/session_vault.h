#pragma once

// The signed-in session's token on disk: one small file in the application data folder,
// sealed for the current user, with load, save and delete. ApiState loads it once at start-up
// and saves or deletes it whenever the persisted session changes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/data_protection.h"
#include "support/result.h"

namespace qb::api {

inline constexpr std::string_view kSessionFileName = "desktop-auth-session.bin";
inline constexpr std::size_t kSessionFileMaxBytes = 16384;
inline constexpr std::size_t kSessionTokenMaxBytes = 8192;
// The first line of the sealed plaintext: the format's magic and version in one.
inline constexpr std::string_view kSessionHeaderLine = "quenbrastile.desktop-auth.v1\n";

// 1 to 8192 bytes, each an RFC 6265 cookie-octet. The session cookie's value must have this
// shape to be stored, sent or loaded.
bool is_session_token_shape(std::string_view token);

// The application data folder joined with the session file's name.
std::filesystem::path session_path(const std::filesystem::path& app_data_dir);

enum class SessionFileErrorKind {
  // The file exists but its content is not a session this program can read: another format
  // or size, or sealed bytes that fail their check under the key they name.
  kInvalidData,
  // The caller asked for something that cannot be stored.
  kInvalidInput,
  // The file system or the data protection failed; the text carries its reason.
  kSystem,
  // The file names a key source that cannot be reached in this run (a locked or slow keyring,
  // a key file that cannot be read now). The file may open at a later start.
  kKeyUnavailable,
};

struct SessionFileError {
  SessionFileErrorKind kind;
  std::string text;

  friend bool operator==(const SessionFileError&, const SessionFileError&) = default;
};

template <typename T> using SessionFileResult = Result<T, SessionFileError>;

// The session file at one path, sealed and opened with one data protection. The protection
// must outlive the vault. Calls on one vault must not overlap; ApiState serialises them.
class SessionVault {
public:
  SessionVault(std::filesystem::path path, const platform::DataProtection& protection);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // The stored token, or none when there is no file.
  [[nodiscard]] SessionFileResult<std::optional<std::string>> load() const;

  // Replaces the file with one holding `token`, in one step: after a failure the previous
  // file is still there, whole.
  [[nodiscard]] SessionFileResult<void> save(std::string_view token) const;

  // Deletes the file; a missing file counts as deleted.
  [[nodiscard]] SessionFileResult<void> remove() const;

  // What the start-up read found.
  enum class StartupFile : std::uint8_t {
    kNone,   // No file, or one that is provably unreadable and was deleted.
    kLoaded, // The file's session; `token` holds it.
    kKept,   // A file that could not be read in this run (its key source out of reach, or a
             // system failure); kept for a later start.
  };
  struct Startup {
    StartupFile file = StartupFile::kNone;
    std::optional<std::string> token;
  };

  // The start-up read. A file is deleted (a failure of that deletion is ignored) only when it
  // is provably unreadable: not this format, damaged, or failing its check under the key it
  // names. A file whose key source is merely unavailable now, or that could not be read
  // because the system failed (no free descriptors, no memory, an I/O error, no regular file
  // at the path), is kept, and this run starts signed out; the session comes back at a later
  // start that reads it.
  [[nodiscard]] Startup load_at_startup() const;

private:
  std::filesystem::path path_;
  const platform::DataProtection& protection_;
};

} // namespace qb::api
