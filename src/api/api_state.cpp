#include "api/api_state.h"

#include <utility>

#include <qb/settings.h>

#include "platform/known_folders.h"

namespace qb::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 7s;
constexpr auto kTotalTimeout = 40s;
// The relay's bound on a response body; every plain request of the service client has it.
constexpr std::uint64_t kServiceBodyLimit = 8'388'608;

std::string user_agent() {
  return "QuenbrastileDesktop/" + std::string(settings::kVersion);
}

} // namespace

Outcome<Url> parse_service_origin(std::string_view setting) {
  auto parsed = Url::parse(setting);
  if (!parsed || parsed->scheme() != "https" || !parsed->username().empty() || !parsed->password().empty() ||
      parsed->query() || parsed->fragment() || parsed->host_kind() == HostKind::kNone ||
      parsed->pathname() != "/") {
    return refuse(kOriginInvalid);
  }
  return std::move(*parsed);
}

std::optional<std::string> session_token_from_jar(http::CookieJar& jar, const Url& origin) {
  const auto header = jar.cookie_header(origin);
  if (!header) {
    return std::nullopt;
  }
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 || byte > 0x7E) && byte != '\t') {
      return std::nullopt;
    }
  }
  std::string_view rest = *header;
  while (true) {
    const auto semicolon = rest.find(';');
    std::string_view piece = rest.substr(0, semicolon);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
      piece.remove_prefix(1);
    }
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) {
      piece.remove_suffix(1);
    }
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos && piece.substr(0, equals) == kSessionCookieName) {
      const std::string_view value = piece.substr(equals + 1);
      if (is_session_token_shape(value)) {
        return std::string(value);
      }
    }
    if (semicolon == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(semicolon + 1);
  }
}

Transport default_transport() {
  Transport transport;
#if !defined(QB_RELEASE_BUILD)
  // Dev and test builds only: a release's configuration refuses both settings.
  transport.extra_ca_file = std::string(settings::kExtraCaFile);
  transport.connect_to = http::parse_connect_to(settings::kConnectTo);
#endif
  return transport;
}

Outcome<ClientSlot> build_http_client(std::uint64_t generation, const Url& origin,
                                      const std::optional<std::string>& token, const Transport& transport) {
  if (!http::ensure_tls_provider()) {
    return refuse(kTlsUnavailable);
  }
  auto jar = std::make_shared<http::CookieJar>();
  if (token) {
    jar->set_cookie(origin, std::string(kSessionCookieName) + "=" + *token +
                                "; Path=/; Secure; HttpOnly; SameSite=Lax");
  }
  std::shared_ptr<http::Network> network = transport.network;
  if (!network) {
    auto shared = http::Network::shared();
    if (!shared) {
      return refuse(kClientUnavailable);
    }
    network = *shared;
  }
  http::ClientOptions options;
  options.user_agent = user_agent();
  options.cookie_jar = jar;
  options.connect_to = transport.connect_to;
  options.extra_ca_file = transport.extra_ca_file;
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = kTotalTimeout;
  options.max_body_bytes = kServiceBodyLimit;
  auto client = http::Client::create(std::move(network), std::move(options));
  if (!client) {
    return refuse(kClientUnavailable);
  }
  return ClientSlot{std::move(*client), std::move(jar), generation};
}

ApiStateConfig default_api_state_config() {
  ApiStateConfig config;
  config.origin_setting = std::string(settings::kServiceOrigin);
  config.transport = default_transport();
  return config;
}

ApiState::ApiState(Url origin, std::filesystem::path session_path,
                   std::shared_ptr<const platform::DataProtection> protection, Transport transport,
                   ClientSlot slot, std::optional<std::string> loaded_token)
    : startup_probe_generation_(loaded_token ? std::optional<std::uint64_t>(0) : std::nullopt),
      origin_(std::move(origin)), session_path_(std::move(session_path)), protection_(std::move(protection)),
      vault_(session_path_, *protection_), transport_(std::move(transport)), slot_(std::move(slot)),
      persisted_token_(std::move(loaded_token)) {}

Outcome<ClientSlot> ApiState::build_http_client(std::uint64_t generation,
                                                const std::optional<std::string>& token) const {
  return api::build_http_client(generation, origin_, token, transport_);
}

Outcome<ClientSlot> ApiState::read_client_slot() const {
  std::shared_lock lock(slot_mutex_);
  if (slot_unusable_) {
    return refuse(kSessionUnavailable);
  }
  return slot_;
}

Outcome<std::optional<std::string>> ApiState::current_session_token() const {
  QB_TRY(auto slot, read_client_slot());
  return session_token_from_jar(*slot.cookie_jar, origin_);
}

Outcome<void> ApiState::persist_session_token(const std::optional<std::string>& token) {
  return persist_locked(token);
}

Outcome<void> ApiState::persist_locked(const std::optional<std::string>& token) {
  std::lock_guard lock(persisted_mutex_);
  if (persisted_unusable_) {
    return refuse(kSessionUnavailable);
  }
  try {
    if (token == persisted_token_) {
      return {};
    }
    const bool written = token ? vault_.save(*token).has_value() : vault_.remove().has_value();
    if (!written) {
      return refuse(kSessionNotSaved);
    }
    persisted_token_ = token;
    return {};
  } catch (...) {
    // Whether the file was touched is unknown now; nothing may rely on the remembered token.
    persisted_unusable_ = true;
    return refuse(kSessionUnavailable);
  }
}

Outcome<void> ApiState::install_client_slot(std::shared_ptr<http::Client> client,
                                            std::shared_ptr<http::CookieJar> jar) {
  return install_slot(std::nullopt, std::move(client), std::move(jar));
}

Outcome<void> ApiState::install_client_slot_if_current(std::uint64_t expected_generation,
                                                       std::shared_ptr<http::Client> client,
                                                       std::shared_ptr<http::CookieJar> jar) {
  return install_slot(expected_generation, std::move(client), std::move(jar));
}

Outcome<void> ApiState::install_slot(std::optional<std::uint64_t> expected_generation,
                                     std::shared_ptr<http::Client> client,
                                     std::shared_ptr<http::CookieJar> jar) {
  std::unique_lock lock(slot_mutex_);
  if (slot_unusable_) {
    return refuse(kSessionUnavailable);
  }
  try {
    if (expected_generation && slot_.generation != *expected_generation) {
      return {};
    }
    auto persisted = persist_locked(session_token_from_jar(*jar, origin_));
    if (!persisted) {
      return persisted;
    }
    slot_ = ClientSlot{std::move(client), std::move(jar), slot_.generation + 1};
    return {};
  } catch (...) {
    slot_unusable_ = true;
    return refuse(kSessionUnavailable);
  }
}

Outcome<void> ApiState::reset_session_if_current(std::uint64_t expected_generation) {
  std::unique_lock lock(slot_mutex_);
  if (slot_unusable_) {
    return refuse(kSessionUnavailable);
  }
  try {
    if (slot_.generation != expected_generation) {
      return {};
    }
    QB_TRY(auto fresh, build_http_client(expected_generation + 1, std::nullopt));
    auto persisted = persist_locked(std::nullopt);
    if (!persisted) {
      return persisted;
    }
    slot_ = std::move(fresh);
    return {};
  } catch (...) {
    slot_unusable_ = true;
    return refuse(kSessionUnavailable);
  }
}

Outcome<void> ApiState::refresh_session_if_current(std::uint64_t expected_generation) {
  std::unique_lock lock(slot_mutex_);
  if (slot_unusable_) {
    return refuse(kSessionUnavailable);
  }
  try {
    if (slot_.generation != expected_generation) {
      return {};
    }
    return persist_locked(session_token_from_jar(*slot_.cookie_jar, origin_));
  } catch (...) {
    slot_unusable_ = true;
    return refuse(kSessionUnavailable);
  }
}

Outcome<std::optional<std::string>> ApiState::persisted_token() const {
  std::lock_guard lock(persisted_mutex_);
  if (persisted_unusable_) {
    return refuse(kSessionUnavailable);
  }
  return persisted_token_;
}

Outcome<std::unique_ptr<ApiState>> build_api_state(ApiStateConfig config) {
  QB_TRY(auto origin, parse_service_origin(config.origin_setting));
  std::filesystem::path app_data;
  if (config.app_data_dir) {
    app_data = *config.app_data_dir;
  } else {
    auto resolved = platform::app_data_dir();
    if (!resolved) {
      return refuse(kStorageUnavailable);
    }
    app_data = std::move(*resolved);
  }
  std::filesystem::path path = api::session_path(app_data);
  std::shared_ptr<const platform::DataProtection> protection = config.protection;
  if (!protection) {
    protection = platform::open_user_data_protection(app_data);
  }
  // A session file that provably cannot be read is deleted on the way and counts as none. One
  // whose key source is out of reach this run (a locked keyring) is kept and this run starts
  // signed out. Nothing writes over the kept file while signed out: persisting "no session"
  // when none is remembered writes nothing, so neither a sign-out nor the service dropping a
  // cookie touches it. A sign-in in this run does replace it, sealed with the key this run
  // seals with (the key file while the keyring is away): the user chose a new session now,
  // the older one would be superseded at the service anyway, and refusing would leave sign-in
  // impossible for as long as the keyring stays locked. The key file is still read at later
  // starts, so that session opens whether or not the keyring is back.
  SessionVault::Startup stored = SessionVault(path, *protection).load_at_startup();
  std::optional<std::string> token = std::move(stored.token);
  QB_TRY(auto slot, api::build_http_client(0, origin, token, config.transport));
  return std::make_unique<ApiState>(std::move(origin), std::move(path), std::move(protection),
                                    std::move(config.transport), std::move(slot), std::move(token));
}

} // namespace qb::api
