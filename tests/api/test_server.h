#pragma once

// A small HTTPS server for the api tests: real TLS on 127.0.0.1 with a freshly made test CA,
// so the client under test goes through libcurl, OpenSSL and the socket exactly as in the
// program. Each test decides the raw bytes of every answer, which lets it send what a
// well-behaved server never would (a body cut short, a lying Content-Length, endless chunks).
//
// In the Windows build, whose tests run under Wine without OpenSSL, the server speaks plain
// HTTP on loopback and tests/tls_front.py, running natively beside the tests, carries the TLS
// in front of it: each server asks the front (QB_TLS_FRONT, "host:port") for a TLS port of its
// own that leads to it, and the front hands out its test CA. Clients reach it by the name
// "localhost", which the certificate names and which Wine's certificate check accepts.
//
// It lives entirely in this header because the test build compiles only *_test.cpp files.

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#if defined(_WIN32)
#include <fstream>
#include <iostream>
#include <istream>
#else
#include <fstream>

#include <asio/ssl.hpp>
#include <unistd.h>
#endif

namespace qb::testing {

#if defined(_WIN32)
// One conversation with the TLS front: a line asked, a line answered, and for "ca" the PEM
// text after it. The connection of a server's "open" stays up while the server lives: the
// front closes that TLS port when it ends.
class TlsFrontLink {
public:
  TlsFrontLink() {
    const char* address = std::getenv("QB_TLS_FRONT");
    const std::string text = address != nullptr ? address : "";
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      std::cerr << "QB_TLS_FRONT is not set: run the Windows tests through scripts/windows-test.sh\n";
      std::abort();
    }
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve(text.substr(0, colon), text.substr(colon + 1)));
  }

  std::string ask(const std::string& line) {
    asio::write(socket_, asio::buffer(line + "\n"));
    asio::read_until(socket_, input_, '\n');
    std::istream stream(&input_);
    std::string answer;
    std::getline(stream, answer);
    return answer;
  }

  std::string read_exactly(std::size_t size) {
    if (input_.size() < size) {
      asio::read(socket_, input_, asio::transfer_exactly(size - input_.size()));
    }
    std::string out(asio::buffers_begin(input_.data()),
                    asio::buffers_begin(input_.data()) + static_cast<std::ptrdiff_t>(size));
    input_.consume(size);
    return out;
  }

private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  asio::streambuf input_;
};
#endif

// The test CA and the server certificate for 127.0.0.1 and localhost, made once per test
// process in a private temporary folder with the project's own certificate script. The server
// sends its CA along after its own certificate, as many servers do, so a client that took a
// certificate merely named like its trusted CA for that CA would accept the chain.
struct TestCerts {
  std::filesystem::path dir;
  std::filesystem::path ca;
  std::filesystem::path cert;
  std::filesystem::path chain; // the server's certificate, then the CA
  std::filesystem::path key;

  static const TestCerts& get() {
    static const TestCerts certs = make();
    return certs;
  }

  // A look-alike of the test CA (tests/api/make-look-alike-ca.sh): the same name, serial number
  // and key identifier, another key. Made once per test process beside the CA.
  static const std::filesystem::path& look_alike_ca() {
    static const std::filesystem::path path = make_look_alike();
    return path;
  }

private:
#if defined(_WIN32)
  // The front's CA, written to a file of this process's own; the server's key stays with the front.
  static TestCerts make() {
    TlsFrontLink link;
    const std::string size = link.ask("ca");
    const std::string pem = link.read_exactly(std::stoul(size));
    TestCerts certs;
    certs.dir = std::filesystem::temp_directory_path() /
                ("qb-api-certs-" + std::to_string(static_cast<unsigned long>(::GetCurrentProcessId())));
    std::filesystem::create_directories(certs.dir);
    certs.ca = certs.dir / "ca.pem";
    std::ofstream(certs.ca, std::ios::binary) << pem;
    static const Cleanup cleanup{certs.dir};
    return certs;
  }

  static std::filesystem::path make_look_alike() {
    TlsFrontLink link;
    const std::string size = link.ask("look-alike-ca");
    const std::string pem = link.read_exactly(std::stoul(size));
    const std::filesystem::path path = get().dir / "look-alike-ca.pem";
    std::ofstream(path, std::ios::binary) << pem;
    return path;
  }
#else
  static TestCerts make() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-api-certs-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) {
      std::abort();
    }
    TestCerts certs;
    certs.dir = made;
    const std::string command = "bash '" + std::string(QB_SOURCE_DIR) +
                                "/tools/dev-service/make-certs.sh' '" + certs.dir.string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::abort();
    }
    certs.ca = certs.dir / "ca.pem";
    certs.cert = certs.dir / "server.pem";
    certs.chain = certs.dir / "chain.pem";
    certs.key = certs.dir / "server.key";
    {
      std::ifstream leaf(certs.cert, std::ios::binary);
      std::ifstream ca(certs.ca, std::ios::binary);
      std::ofstream chain(certs.chain, std::ios::binary);
      chain << leaf.rdbuf() << ca.rdbuf();
    }
    static const Cleanup cleanup{certs.dir};
    return certs;
  }

  static std::filesystem::path make_look_alike() {
    const std::filesystem::path path = get().dir / "look-alike-ca.pem";
    const std::string command = "bash '" + std::string(QB_SOURCE_DIR) +
                                "/tests/api/make-look-alike-ca.sh' '" + get().ca.string() + "' '" +
                                path.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      std::abort();
    }
    return path;
  }
#endif

  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  };
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// What the server does with one request: the raw bytes to write (status line, headers and
// body as the test wants them), an optional pause before writing, and whether to close the
// connection afterwards.
struct Reply {
  std::string bytes;
  std::chrono::milliseconds delay{0};
  bool close = false;
  // Written after `bytes`, following a second pause: a head that arrives before a slow body.
  std::string rest;
  std::chrono::milliseconds rest_delay{0};
  // When set, the answer waits until it returns true (asked every few milliseconds, without
  // holding up the server's other connections): lets a test order a race exactly.
  std::function<bool()> hold_until;
};

// A complete response with a Content-Length that matches the body.
inline Reply respond(int status, std::string_view body, std::vector<std::string> extra_headers = {},
                     std::string_view content_type = "application/json") {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  if (!body.empty() || status != 204) {
    out += "Content-Type: " + std::string(content_type) + "\r\n";
  }
  for (const auto& header : extra_headers) {
    out += header + "\r\n";
  }
  if (status != 204) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  Reply reply;
  reply.bytes = std::move(out);
  return reply;
}

// A complete chunked response with the body split into chunks of `chunk` bytes.
inline Reply respond_chunked(int status, std::string_view body, std::size_t chunk = 65536) {
  std::string out = "HTTP/1.1 " + std::to_string(status) +
                    " Test\r\nContent-Type: application/json\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view piece = body.substr(at, chunk);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    out += size_line;
    out += piece;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  Reply reply;
  reply.bytes = std::move(out);
  return reply;
}

using Handler = std::function<Reply(const ReceivedRequest&)>;

class TestServer {
public:
#if defined(_WIN32)
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = std::stoi(front_.ask("open " + std::to_string(acceptor_.local_endpoint().port())));
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TestServer() {
    // The front's port is gone once it answers, so a client that connects afterwards is refused
    // as it would be by a closed server.
    front_.ask("close");
    io_.stop();
    thread_.join();
  }
#else
  explicit TestServer(Handler handler) : handler_(std::move(handler)), ssl_(asio::ssl::context::tls_server) {
    const auto& certs = TestCerts::get();
    ssl_.use_certificate_chain_file(certs.chain.string());
    ssl_.use_private_key_file(certs.key.string(), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~TestServer() {
    io_.stop();
    thread_.join();
  }
#endif

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  [[nodiscard]] std::uint16_t port() const {
    return port_;
  }
#if defined(_WIN32)
  [[nodiscard]] std::string origin() const {
    return "https://localhost:" + std::to_string(port_);
  }
#else
  [[nodiscard]] std::string origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
  }
#endif

  [[nodiscard]] std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  [[nodiscard]] std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  [[nodiscard]] std::size_t connection_count() const {
    return connections_.load();
  }

private:
#if defined(_WIN32)
  using Stream = asio::ip::tcp::socket;
  static asio::ip::tcp::socket& tcp_of(Stream& stream) {
    return stream;
  }
#else
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;
  static asio::ip::tcp::socket& tcp_of(Stream& stream) {
    return stream.next_layer();
  }
#endif

  asio::awaitable<void> accept_loop() {
    for (;;) {
      asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Without this, the last small segment of an answer waits for the client's delayed
      // acknowledgement (40 ms here), which would dominate every timing taken against us.
      std::error_code ignored;
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      connections_.fetch_add(1);
#if defined(_WIN32)
      auto stream = std::make_shared<Stream>(std::move(socket));
#else
      auto stream = std::make_shared<Stream>(std::move(socket), ssl_);
#endif
      asio::co_spawn(io_, serve(stream), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    try {
#if !defined(_WIN32)
      co_await stream->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
#endif
      asio::streambuf input;
      for (;;) {
        const std::size_t head_size =
            co_await asio::async_read_until(*stream, input, "\r\n\r\n", asio::use_awaitable);
        std::string head(asio::buffers_begin(input.data()),
                         asio::buffers_begin(input.data()) + static_cast<std::ptrdiff_t>(head_size));
        input.consume(head_size);
        ReceivedRequest request = parse_head(head);
        std::size_t length = 0;
        if (auto declared = request.header("Content-Length")) {
          length = std::stoul(*declared);
        }
        if (input.size() < length) {
          co_await asio::async_read(*stream, input, asio::transfer_exactly(length - input.size()),
                                    asio::use_awaitable);
        }
        request.body.assign(asio::buffers_begin(input.data()),
                            asio::buffers_begin(input.data()) + static_cast<std::ptrdiff_t>(length));
        input.consume(length);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
        }
        const Reply reply = handler_(request);
        while (reply.hold_until && !reply.hold_until()) {
          asio::steady_timer timer(io_, std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
        }
        if (reply.delay.count() > 0) {
          asio::steady_timer timer(io_, reply.delay);
          co_await timer.async_wait(asio::use_awaitable);
        }
        co_await asio::async_write(*stream, asio::buffer(reply.bytes), asio::use_awaitable);
        if (!reply.rest.empty()) {
          asio::steady_timer timer(io_, reply.rest_delay);
          co_await timer.async_wait(asio::use_awaitable);
          co_await asio::async_write(*stream, asio::buffer(reply.rest), asio::use_awaitable);
        }
        if (reply.close) {
          // A half-close, then wait for the client to hang up: closing at once could reset the
          // connection and make the client's kernel drop bytes it has not read yet.
          std::error_code ignored;
          tcp_of(*stream).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          std::array<char, 4096> sink{};
          for (;;) {
            co_await tcp_of(*stream).async_read_some(asio::buffer(sink), asio::use_awaitable);
          }
        }
      }
    } catch (const std::exception&) {
      // The client went away or the handshake failed; the connection simply ends.
    }
  }

  static ReceivedRequest parse_head(const std::string& head) {
    ReceivedRequest request;
    std::size_t at = head.find("\r\n");
    const std::string line = head.substr(0, at);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    while (at != std::string::npos && at + 2 < head.size()) {
      const std::size_t next = head.find("\r\n", at + 2);
      const std::string header = head.substr(at + 2, next - at - 2);
      at = next;
      if (header.empty()) {
        break;
      }
      const auto colon = header.find(':');
      std::string value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') {
        value.erase(0, 1);
      }
      request.headers.emplace_back(header.substr(0, colon), value);
    }
    return request;
  }

  Handler handler_;
  asio::io_context io_;
#if defined(_WIN32)
  TlsFrontLink front_;
#else
  asio::ssl::context ssl_;
#endif
  asio::ip::tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
  std::atomic<std::size_t> connections_{0};
};

} // namespace qb::testing
