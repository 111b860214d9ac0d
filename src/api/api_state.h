#pragma once

// ApiState: the one object through which the native side talks to the data service. It holds
// the validated service origin, the session file, the current HTTP client with the cookie jar
// that carries the signed-in session, the session's generation, the lock that serialises
// account actions, and the token last persisted.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/cookie_jar.h"
#include "api/http_client.h"
#include "api/session_vault.h"
#include "platform/data_protection.h"
#include "support/async_mutex.h"
#include "support/result.h"
#include "support/url.h"

namespace qb::api {

// The session cookie, exact and case-sensitive.
inline constexpr std::string_view kSessionCookieName = "__Secure-neon-auth.session_token";

// The sentences of this layer. The first two end start-up; the others reach the page as the
// error of the command that ran into them.
inline constexpr std::string_view kOriginInvalid = "The Quenbrastile API origin is invalid.";
inline constexpr std::string_view kStorageUnavailable =
    "The desktop account storage directory is unavailable.";
inline constexpr std::string_view kTlsUnavailable =
    "The secure Quenbrastile network client could not initialize TLS.";
inline constexpr std::string_view kClientUnavailable =
    "The secure Quenbrastile network client could not start.";
inline constexpr std::string_view kSessionUnavailable = "The desktop account session is unavailable.";
inline constexpr std::string_view kSessionNotSaved =
    "The desktop account session could not be saved securely.";

template <typename T> using Outcome = Result<T, UserSentence>;

// The service origin setting, checked: an absolute https URL with no user name, password,
// query or fragment and the path "/" (an explicit port is allowed).
Outcome<Url> parse_service_origin(std::string_view setting);

// The token the jar would send to `origin` as the session cookie, if it has the token shape.
std::optional<std::string> session_token_from_jar(http::CookieJar& jar, const Url& origin);

// What a client slot holds. Copies share the client and the jar.
struct ClientSlot {
  std::shared_ptr<http::Client> client;
  std::shared_ptr<http::CookieJar> cookie_jar;
  std::uint64_t generation = 0;
};

// How service clients reach the network: the shared network layer and the build's transport
// settings. Tests point these at a local server with its own CA.
struct Transport {
  std::shared_ptr<http::Network> network; // none: the process-wide network layer
  std::string extra_ca_file;
  std::vector<std::string> connect_to;
};

// The transport of this build: the process-wide network, the build's extra CA and connect-to
// mappings (both empty in release builds).
Transport default_transport();

// Builds a service client with its own fresh jar (seeded with the session cookie when a token
// is given). Touches no state.
Outcome<ClientSlot> build_http_client(std::uint64_t generation, const Url& origin,
                                      const std::optional<std::string>& token, const Transport& transport);

// Everything build_api_state needs from its surroundings. The defaults are the program's own.
struct ApiStateConfig {
  std::string origin_setting;
  // None: the per-user application data folder of the platform.
  std::optional<std::filesystem::path> app_data_dir;
  // None: the current user's data protection (which may wait briefly for the key store).
  std::shared_ptr<const platform::DataProtection> protection;
  Transport transport;
};

ApiStateConfig default_api_state_config();

class ApiState {
public:
  // Built once during set-up; see build_api_state.
  ApiState(Url origin, std::filesystem::path session_path,
           std::shared_ptr<const platform::DataProtection> protection, Transport transport, ClientSlot slot,
           std::optional<std::string> loaded_token);

  ApiState(const ApiState&) = delete;
  ApiState& operator=(const ApiState&) = delete;
  ApiState(ApiState&&) = delete;
  ApiState& operator=(ApiState&&) = delete;
  ~ApiState() = default;

  // Present (0) exactly when a token was restored from the session file at start-up.
  [[nodiscard]] std::optional<std::uint64_t> startup_probe_generation() const {
    return startup_probe_generation_;
  }
  [[nodiscard]] const Url& origin() const { return origin_; }
  [[nodiscard]] const std::filesystem::path& session_path() const { return session_path_; }
  [[nodiscard]] const Transport& transport() const { return transport_; }

  // Held by one account action for its whole duration, network exchange included. Take it
  // before any slot access of the same action, never while a slot lock is held.
  [[nodiscard]] AsyncMutex& account_lock() { return account_lock_; }

  // A new client for this state's origin and transport; touches no state.
  [[nodiscard]] Outcome<ClientSlot> build_http_client(std::uint64_t generation,
                                                      const std::optional<std::string>& token) const;

  // A copy of the current slot; the read lock is held only to copy it.
  [[nodiscard]] Outcome<ClientSlot> read_client_slot() const;

  // The session token of the current slot's jar.
  [[nodiscard]] Outcome<std::optional<std::string>> current_session_token() const;

  // Makes the session file hold `token` (or no file when none), unless it is already believed
  // to. On failure the file and the remembered token stay as they were.
  Outcome<void> persist_session_token(const std::optional<std::string>& token);

  // Persists the new jar's token, then installs the slot with the next generation. If
  // persisting fails, the old slot stays and the new client is dropped.
  Outcome<void> install_client_slot(std::shared_ptr<http::Client> client,
                                    std::shared_ptr<http::CookieJar> jar);

  // install_client_slot, but only if the slot still has the expected generation; otherwise
  // changes nothing and succeeds. For work that began under that generation and must not
  // undo what happened to the session meanwhile (a sign-out, a probe's verdict).
  Outcome<void> install_client_slot_if_current(std::uint64_t expected_generation,
                                               std::shared_ptr<http::Client> client,
                                               std::shared_ptr<http::CookieJar> jar);

  // Drops the session (a new anonymous client, the file deleted) if the slot still has the
  // expected generation; otherwise changes nothing and succeeds.
  Outcome<void> reset_session_if_current(std::uint64_t expected_generation);

  // Persists whatever session token the current jar holds (renewed, removed or unchanged) if
  // the slot still has the expected generation; otherwise changes nothing and succeeds.
  Outcome<void> refresh_session_if_current(std::uint64_t expected_generation);

  // The token the session file is believed to hold; for tests and diagnostics.
  [[nodiscard]] Outcome<std::optional<std::string>> persisted_token() const;

private:
  // Persists with the persisted-token mutex; callers hold the slot's write lock.
  Outcome<void> persist_locked(const std::optional<std::string>& token);
  // Both slot installations: with an expected generation, only while the slot still has it.
  Outcome<void> install_slot(std::optional<std::uint64_t> expected_generation,
                             std::shared_ptr<http::Client> client, std::shared_ptr<http::CookieJar> jar);

  const std::optional<std::uint64_t> startup_probe_generation_;
  const Url origin_;
  const std::filesystem::path session_path_;
  const std::shared_ptr<const platform::DataProtection> protection_;
  const SessionVault vault_;
  const Transport transport_;

  mutable std::shared_mutex slot_mutex_;
  ClientSlot slot_;
  bool slot_unusable_ = false; // guarded by slot_mutex_

  AsyncMutex account_lock_;

  mutable std::mutex persisted_mutex_;
  std::optional<std::string> persisted_token_;
  bool persisted_unusable_ = false; // guarded by persisted_mutex_
};

// Builds the state once for the program: checks the origin, finds the session file, loads it
// (a file that cannot be loaded is deleted and counts as none) and prepares the first client.
Outcome<std::unique_ptr<ApiState>> build_api_state(ApiStateConfig config = default_api_state_config());

} // namespace qb::api
