#pragma once

// The program's one HTTP layer: a single libcurl multi handle driven by one network thread,
// and clients with their own settings whose requests are awaitable from tasks of the runtime.
// Every request carries its own deadline and completes exactly once; many requests can be in
// flight without a thread each, and nothing here ever blocks the caller's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "api/cookie_jar.h"
#include "support/result.h"

namespace qb::http {

// Makes sure the TLS layer has its process-wide provider (libcurl's global initialisation,
// which sets up OpenSSL). Safe to call from any thread, any number of times; only the first
// call does the work, and its outcome is remembered.
Result<void> ensure_tls_provider();

// Splits a connect-to setting ("host:443:127.0.0.1:8443,other:443:127.0.0.1:8443") into its
// entries. Empty entries are skipped, so an empty setting gives none.
std::vector<std::string> parse_connect_to(std::string_view setting);

enum class Method : std::uint8_t { kGet, kPost, kDelete };

// What a client is. Each client keeps its settings for its whole life; a different setting
// means a different client.
struct ClientOptions {
  // Sent as the User-Agent header of every request.
  std::string user_agent;
  // The client's cookie store: it supplies the Cookie header of every request and absorbs
  // every Set-Cookie header of every response. None: no cookies at all.
  std::shared_ptr<CookieJar> cookie_jar;
  // Host mappings in libcurl's connect-to form "host:port:connect-host:connect-port": the
  // request still names (and verifies the certificate of) the first host.
  std::vector<std::string> connect_to;
  // A PEM file whose certificates are trusted in addition to the system trust store. Empty:
  // the system store alone.
  std::string extra_ca_file;
  std::chrono::milliseconds connect_timeout{7000};
  // From the start of connecting until the body has been read completely.
  std::chrono::milliseconds total_timeout{40000};
  // A response whose declared Content-Length, or whose received body, exceeds this fails
  // with kTooLarge; a declared oversize fails before any body byte is read.
  std::optional<std::uint64_t> max_body_bytes;
  // The proxy every request goes through, as a proxy URL ("http://host:port"). None: libcurl's
  // own discovery from the environment.
  std::optional<std::string> proxy;
};

struct ResponseHead {
  int status = 0;
  // Header lines of the final response head in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The declared Content-Length, when the head carries a valid one.
  std::optional<std::uint64_t> content_length;

  // The first header of that name (compared without regard to case).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class HeadDecision : std::uint8_t {
  kReadBody,
  // The head is all the caller wants: the transfer ends there and succeeds with an empty body.
  kSkipBody,
};

struct Request {
  Method method = Method::kGet;
  std::string url;
  // Extra request headers ("Accept", "Content-Type", ...). The client adds User-Agent and
  // Cookie itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // The request content; only POST and DELETE send one. None: no content at all.
  std::optional<std::string> body;
  // A deadline of this request instead of the client's total timeout.
  std::optional<std::chrono::milliseconds> total_timeout;
  // A body limit of this request instead of the client's max_body_bytes.
  std::optional<std::uint64_t> max_body_bytes;
  // Called once, on the network thread, when the final response head has arrived and before
  // any body byte is read (and before the declared length is checked, so a head the caller
  // skips is never refused for its size). It must be quick and must not block.
  std::function<HeadDecision(const ResponseHead&)> on_head;
  // When set, body bytes are handed here as they arrive (on the network thread) instead of
  // being collected in Response::body; returning false stops the transfer with kAborted. For
  // progress and streaming downloads. It must be quick and must not block.
  std::function<bool(std::string_view)> on_chunk;
};

struct Response {
  ResponseHead head;
  // The whole body, unless the request streamed it through on_chunk or skipped it.
  std::string body;
};

enum class FailureKind : std::uint8_t {
  // No response head arrived: no connection, a TLS failure, a timeout before the head, or any
  // other transport error; also a request that could not be set up.
  kNoResponse,
  // The body was declared or turned out larger than the client's max_body_bytes.
  kTooLarge,
  // The head arrived but reading the body failed: the connection broke, the body was cut
  // short, or the total timeout passed.
  kIncomplete,
  // The caller stopped the transfer (on_chunk returned false, the waiting task was
  // cancelled) or the network layer shut down.
  kAborted,
};

struct Failure {
  FailureKind kind = FailureKind::kNoResponse;
  std::string reason; // internal detail for tests and diagnostics
};

// What one `Client::send` ends with: the response, or why there is none. Named apart from
// `api::Outcome`, whose failure is a user sentence rather than a transport failure.
using SendResult = Result<Response, Failure>;

class Network;
struct ClientState;

// One set of client settings over the shared network layer. Clients are shared by reference
// counting; a request keeps its client alive until it completes.
class Client {
public:
  // Fails when TLS cannot be initialised or the settings cannot be applied (for example an
  // extra CA file that cannot be read).
  static Result<std::shared_ptr<Client>> create(std::shared_ptr<Network> network, ClientOptions options);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and completes with its response or failure, exactly once. Must be
  // awaited from a task of the runtime. Cancelling the awaiting task (for example with
  // qb::with_timeout) stops the transfer.
  [[nodiscard]] asio::awaitable<SendResult> send(Request request) const;

  [[nodiscard]] const std::shared_ptr<CookieJar>& cookie_jar() const;
  [[nodiscard]] const ClientOptions& options() const;

private:
  Client(std::shared_ptr<Network> network, std::shared_ptr<const ClientState> state);
  std::shared_ptr<Network> network_;
  std::shared_ptr<const ClientState> state_;
};

// The single libcurl multi handle and the thread that drives it. One exists for the whole
// program (`shared`); tests may make their own. Destroying it stops the thread; transfers
// still in flight then fail with kAborted.
class Network {
public:
  // The process-wide network layer, made on first use.
  static Result<std::shared_ptr<Network>> shared();
  static Result<std::shared_ptr<Network>> create();

  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // How many transfers are in flight. A transfer stops counting only after its completion has
  // been handed over entirely, so once this is 0 the runtime its waiters ran on may be
  // destroyed: an orderly shutdown waits for it before stopping the runtime.
  [[nodiscard]] std::size_t in_flight() const;

  // Ends every transfer in flight (and every one already handed over) as cancelled, without
  // waiting for their deadlines. The program calls it on its way out, once no task can start
  // another transfer; in_flight() then drops to 0 within moments.
  void cancel_all();

  struct Impl;

private:
  friend class Client;
  explicit Network(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

} // namespace qb::http
