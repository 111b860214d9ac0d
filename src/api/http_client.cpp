#include "api/http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include <curl/curl.h>

#if defined(_WIN32)
#include "api/server_trust.h"
#else
#include <unistd.h>
#endif
#include "support/runtime.h"
#include "support/url.h"

namespace qb::http {

// The settings of one client in the form the transfers need: the options themselves and the
// trust bundle, prepared once when the client is made.
struct ClientState {
  ClientOptions options;
  // A file holding the system bundle plus the extra CA; empty when there is no extra CA and
  // libcurl's own default (the system store) applies.
  std::string ca_bundle_file;
  // Windows: the extra CA itself, checked by verify_server_with_extra_ca (api/server_trust.h)
  // instead of libcurl's own check; empty when there is no extra CA.
  std::string extra_ca_pem;
};

namespace {

using namespace std::chrono_literals;

// How long the network thread sleeps in curl_multi_poll when nothing happens. Submissions and
// shutdown wake it at once, so this only bounds the latency of timers libcurl did not report.
constexpr int kPollMilliseconds = 1000;
#if !defined(_WIN32)
constexpr std::string_view kDefaultSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
#endif
// Bytes kept free behind a collected body, so a parser that reads past the end in blocks
// (simdjson needs 64) can use the buffer in place, and the relay's two envelopes (the answer
// record and the reply around it, under 64 bytes together) fit into the same storage: a large
// answer is then never copied into fresh memory on its way to the web view.
constexpr std::size_t kBodySlack = 128;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail("cannot open " + path);
  }
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return fail("cannot read " + path);
  }
  return content.str();
}

#if !defined(_WIN32)
// The system bundle libcurl itself would use, or the Debian location when it names none.
std::string system_bundle_path() {
  std::string path(kDefaultSystemBundle);
  if (CURL* probe = curl_easy_init()) {
    char* info = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &info) == CURLE_OK && info != nullptr && *info != '\0') {
      path = info;
    }
    curl_easy_cleanup(probe);
  }
  return path;
}

// Trust bundles written for clients with an extra CA, one file per distinct content, in a
// private folder removed when the process ends. A file (rather than an in-memory blob) lets
// libcurl keep the parsed store in its per-multi cache: parsing the system bundle again for
// every new connection costs tens of milliseconds of the network thread.
class BundleFiles {
public:
  Result<std::string> path_for(const std::string& content) {
    std::lock_guard lock(mutex_);
    if (const auto it = files_.find(content); it != files_.end()) {
      return it->second;
    }
    if (dir_.empty()) {
      std::string pattern = (std::filesystem::temp_directory_path() / "qb-trust-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        return fail("cannot create a folder for the trust bundle");
      }
      dir_ = pattern;
    }
    const std::filesystem::path path = dir_ / ("bundle-" + std::to_string(files_.size()) + ".pem");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << content;
      out.flush();
      if (!out) {
        return fail("cannot write the trust bundle");
      }
    }
    files_.emplace(content, path.string());
    return path.string();
  }

  BundleFiles() = default;
  BundleFiles(const BundleFiles&) = delete;
  BundleFiles& operator=(const BundleFiles&) = delete;
  BundleFiles(BundleFiles&&) = delete;
  BundleFiles& operator=(BundleFiles&&) = delete;

  ~BundleFiles() {
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

private:
  std::mutex mutex_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> files_;
};

BundleFiles& bundle_files() {
  static BundleFiles files;
  return files;
}
#endif

enum class Stop : std::uint8_t { kNone, kTooLarge, kSkipBody, kCallerStopped };

} // namespace

// One request on its way. It lives on the network thread from submission to completion.
struct Transfer {
  std::uint64_t id = 0;
  std::shared_ptr<const ClientState> client;
  Request request;
  std::optional<Url> url; // parsed once, for the cookie jar
  Promise<SendResult> promise;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_text{};
  // Why the server's certificate was refused by the client's own check (Windows), if it was.
  std::string refused_certificate;

  ResponseHead head;
  bool head_done = false;
  std::uint64_t received = 0;
  std::string body;
  Stop stop = Stop::kNone;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
  }

  void complete(SendResult outcome) { promise.fulfil(std::move(outcome)); }
};

namespace {

std::optional<std::uint64_t> body_limit(const Transfer& t) {
  return t.request.max_body_bytes ? t.request.max_body_bytes : t.client->options.max_body_bytes;
}

void absorb_cookies(Transfer& t) {
  const auto& jar = t.client->options.cookie_jar;
  if (!jar || !t.url) {
    return;
  }
  for (const auto& [name, value] : t.head.headers) {
    if (iequals(name, "set-cookie")) {
      jar->set_cookie(*t.url, value);
    }
  }
}

// Called by libcurl for every header line, the status lines and the empty line that ends each
// head included. Interim heads (1xx) are dropped; trailers after the body are ignored.
std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    if (t.head_done) {
      return length;
    }
    const std::string_view line = trim(std::string_view(data, length));
    if (line.starts_with("HTTP/")) {
      t.head.headers.clear();
      return length;
    }
    if (!line.empty()) {
      if ((data[0] == ' ' || data[0] == '\t') && !t.head.headers.empty()) {
        // An obsolete folded continuation of the previous header.
        t.head.headers.back().second += ' ';
        t.head.headers.back().second += line;
        return length;
      }
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        t.head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
      }
      return length;
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      t.head.headers.clear();
      return length;
    }
    t.head_done = true;
    t.head.status = static_cast<int>(status);
    if (const auto declared = t.head.header("content-length")) {
      t.head.content_length = parse_content_length(*declared);
    }
    // The jar learns every cookie of the response before anything else can go wrong with it.
    absorb_cookies(t);
    if (t.request.on_head && t.request.on_head(t.head) == HeadDecision::kSkipBody) {
      t.stop = Stop::kSkipBody;
      return 0;
    }
    const auto limit = body_limit(t);
    if (limit && t.head.content_length && *t.head.content_length > *limit) {
      t.stop = Stop::kTooLarge;
      return 0;
    }
    if (!t.request.on_chunk && t.head.content_length) {
      const std::uint64_t want =
          std::min<std::uint64_t>(*t.head.content_length, limit.value_or(*t.head.content_length));
      t.body.reserve(static_cast<std::size_t>(want) + kBodySlack);
    }
    return length;
  } catch (...) {
    return 0;
  }
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    const auto limit = body_limit(t);
    if (limit && t.received + length > *limit) {
      t.stop = Stop::kTooLarge;
      return 0;
    }
    t.received += length;
    if (t.request.on_chunk) {
      if (!t.request.on_chunk(std::string_view(data, length))) {
        t.stop = Stop::kCallerStopped;
        return 0;
      }
      return length;
    }
    if (t.body.capacity() < t.body.size() + length + kBodySlack) {
      t.body.reserve(std::max(t.body.capacity() * 2, t.body.size() + length + kBodySlack));
    }
    t.body.append(data, length);
    return length;
  } catch (...) {
    t.stop = Stop::kCallerStopped;
    return 0;
  }
}

SendResult outcome_of(Transfer& t, CURLcode code) {
  switch (t.stop) {
  case Stop::kTooLarge:
    return unexpected(Failure{FailureKind::kTooLarge, "the response body exceeds the limit"});
  case Stop::kSkipBody:
    return Response{std::move(t.head), {}};
  case Stop::kCallerStopped:
    return unexpected(Failure{FailureKind::kAborted, "the receiver stopped the transfer"});
  case Stop::kNone:
    break;
  }
  if (code == CURLE_OK && t.head_done) {
    return Response{std::move(t.head), std::move(t.body)};
  }
  std::string reason = curl_easy_strerror(code);
  if (t.error_text[0] != '\0') {
    reason += ": ";
    reason += t.error_text.data();
  }
  if (!t.refused_certificate.empty()) {
    reason += ": ";
    reason += t.refused_certificate;
  }
  return unexpected(
      Failure{t.head_done ? FailureKind::kIncomplete : FailureKind::kNoResponse, std::move(reason)});
}

template <typename T> bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

#if defined(_WIN32)
// Runs once the connection is up and before the request is sent: a server that fails the
// check never sees a byte of the request (no cookie, no body).
int verify_before_request(void* data, char* /*primary_ip*/, char* /*local_ip*/, int /*primary_port*/,
                          int /*local_port*/) {
  auto& t = *static_cast<Transfer*>(data);
  const std::string host = t.url ? std::string(t.url->hostname()) : std::string();
  auto verified = verify_server_with_extra_ca(t.easy, t.client->extra_ca_pem, host);
  if (!verified) {
    t.refused_certificate = verified.error().reason();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}
#endif

// Prepares the easy handle of a transfer. Fails only on settings libcurl refuses.
Result<void> configure(Transfer& t) {
  const auto& options = t.client->options;
  t.easy = curl_easy_init();
  if (t.easy == nullptr) {
    return fail("curl_easy_init failed");
  }
  CURL* e = t.easy;
  const long connect_ms = static_cast<long>(options.connect_timeout.count());
  const long total_ms = static_cast<long>(t.request.total_timeout.value_or(options.total_timeout).count());
  bool ok = set(e, CURLOPT_URL, t.request.url.c_str()) && set(e, CURLOPT_PROTOCOLS_STR, "https") &&
            set(e, CURLOPT_NOSIGNAL, 1L) && set(e, CURLOPT_FOLLOWLOCATION, 0L) &&
            set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) &&
            set(e, CURLOPT_TIMEOUT_MS, total_ms) && set(e, CURLOPT_ERRORBUFFER, t.error_text.data()) &&
            set(e, CURLOPT_HEADERFUNCTION, &on_header_line) && set(e, CURLOPT_HEADERDATA, &t) &&
            set(e, CURLOPT_WRITEFUNCTION, &on_body_bytes) && set(e, CURLOPT_WRITEDATA, &t) &&
            set(e, CURLOPT_PRIVATE, &t) && set(e, CURLOPT_SSL_VERIFYPEER, 1L) &&
            set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.user_agent.empty()) {
    ok = ok && set(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  if (!t.client->ca_bundle_file.empty()) {
    ok = ok && set(e, CURLOPT_CAINFO, t.client->ca_bundle_file.c_str());
  }
#if defined(_WIN32)
  // Schannel checks revocation and, by default, fails the connection when it cannot reach a
  // revocation list or responder, which a captive portal, a company proxy or a blocked port
  // makes common. We do what browsers do: a certificate reported revoked still fails, while a
  // revocation server that cannot be reached does not (best effort). Both the server and an
  // HTTPS proxy are checked so.
  ok = ok && set(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT)) &&
       set(e, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!t.client->extra_ca_pem.empty()) {
    // Schannel's check is replaced by verify_before_request, which trusts the system's roots
    // and the extra CA alike and checks the host name itself.
    ok = ok && set(e, CURLOPT_SSL_VERIFYPEER, 0L) && set(e, CURLOPT_SSL_VERIFYHOST, 0L) &&
         set(e, CURLOPT_PREREQFUNCTION, &verify_before_request) && set(e, CURLOPT_PREREQDATA, &t);
  }
#endif
  if (options.proxy) {
    ok = ok && set(e, CURLOPT_PROXY, options.proxy->c_str());
  }
  for (const auto& entry : options.connect_to) {
    curl_slist* grown = curl_slist_append(t.connect_to, entry.c_str());
    if (grown == nullptr) {
      return fail("out of memory for connect-to");
    }
    t.connect_to = grown;
  }
  if (t.connect_to != nullptr) {
    ok = ok && set(e, CURLOPT_CONNECT_TO, t.connect_to);
  }

  std::vector<std::string> lines;
  bool has_content_type = false;
  for (const auto& [name, value] : t.request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      return fail("a request header holds a line break or an invalid name");
    }
    has_content_type = has_content_type || iequals(name, "content-type");
    std::string line = name;
    line += ": ";
    line += value;
    lines.push_back(std::move(line));
  }
  if (options.cookie_jar && t.url) {
    if (auto cookies = options.cookie_jar->cookie_header(*t.url)) {
      if (has_line_break(*cookies)) {
        return fail("a stored cookie holds a line break");
      }
      lines.push_back("Cookie: " + *cookies);
    }
  }
  switch (t.request.method) {
  case Method::kGet:
    ok = ok && set(e, CURLOPT_HTTPGET, 1L);
    if (t.request.body) {
      return fail("a GET request cannot carry content");
    }
    break;
  case Method::kPost:
  case Method::kDelete: {
    if (t.request.method == Method::kDelete) {
      ok = ok && set(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    if (t.request.body || t.request.method == Method::kPost) {
      // libcurl reads the content from this pointer, so an empty request still needs a valid one.
      const char* content = t.request.body ? t.request.body->data() : "";
      const std::size_t content_size = t.request.body ? t.request.body->size() : 0;
      ok = ok && set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content_size)) &&
           set(e, CURLOPT_POSTFIELDS, content);
      // libcurl would announce form data for content without a type; a request without
      // content must carry no Content-Type at all. Nor do we wait for "100 Continue".
      if (!has_content_type) {
        lines.emplace_back("Content-Type:");
      }
      lines.emplace_back("Expect:");
    }
    break;
  }
  }
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(t.headers, line.c_str());
    if (grown == nullptr) {
      return fail("out of memory for request headers");
    }
    t.headers = grown;
  }
  ok = ok && set(e, CURLOPT_HTTPHEADER, t.headers);
  if (!ok) {
    return fail("libcurl refused a request setting");
  }
  return {};
}

} // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) {
      return std::string_view(value);
    }
  }
  return std::nullopt;
}

Result<void> ensure_tls_provider() {
  static const Result<void> outcome = []() -> Result<void> {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return fail("curl_global_init failed");
    }
    const auto* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
      return fail("libcurl has no TLS support");
    }
    return {};
  }();
  return outcome;
}

std::vector<std::string> parse_connect_to(std::string_view setting) {
  std::vector<std::string> entries;
  while (!setting.empty()) {
    const auto comma = setting.find(',');
    const std::string_view entry = trim(setting.substr(0, comma));
    if (!entry.empty()) {
      entries.emplace_back(entry);
    }
    if (comma == std::string_view::npos) {
      break;
    }
    setting.remove_prefix(comma + 1);
  }
  return entries;
}

// ---- Network -------------------------------------------------------------------------------

struct Network::Impl {
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mutex; // guards the five members below
  bool stopping = false;
  bool cancel_everything = false;
  std::vector<std::unique_ptr<Transfer>> submitted;
  std::vector<std::uint64_t> cancelled;
  std::uint64_t last_id = 0;

  // Owned by the network thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active;
  std::atomic<std::size_t> in_flight{0};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  ~Impl() {
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
  }

  std::uint64_t submit(std::unique_ptr<Transfer> transfer) {
    std::unique_lock lock(mutex);
    if (stopping) {
      lock.unlock();
      transfer->complete(unexpected(Failure{FailureKind::kAborted, "the network layer has stopped"}));
      return 0;
    }
    transfer->id = ++last_id;
    const std::uint64_t id = transfer->id;
    in_flight.fetch_add(1, std::memory_order_acq_rel);
    submitted.push_back(std::move(transfer));
    lock.unlock();
    curl_multi_wakeup(multi);
    return id;
  }

  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        return;
      }
      cancelled.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  void cancel_all() {
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        return;
      }
      cancel_everything = true;
    }
    curl_multi_wakeup(multi);
  }

  void finish(std::uint64_t id, SendResult outcome) {
    const auto it = active.find(id);
    if (it == active.end()) {
      return;
    }
    std::unique_ptr<Transfer> transfer = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, transfer->easy);
    transfer->complete(std::move(outcome));
    // Completing posts to the waiter's executor, and the posting itself still touches that
    // executor after the waiter may already run. The transfer counts as in flight until all of
    // that is over, so whoever waits for in_flight() == 0 (an orderly shutdown, a test) may
    // then destroy the runtime safely.
    transfer.reset();
    in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      std::vector<std::uint64_t> stop_ids;
      bool stop_now = false;
      bool stop_all = false;
      {
        std::lock_guard lock(mutex);
        incoming.swap(submitted);
        stop_ids.swap(cancelled);
        stop_now = stopping;
        stop_all = std::exchange(cancel_everything, false);
      }
      for (auto& transfer : incoming) {
        const std::uint64_t id = transfer->id;
        if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
          transfer->complete(unexpected(Failure{FailureKind::kNoResponse, "curl_multi_add_handle failed"}));
          transfer.reset();
          in_flight.fetch_sub(1, std::memory_order_acq_rel);
          continue;
        }
        active.emplace(id, std::move(transfer));
      }
      for (const auto id : stop_ids) {
        finish(id, unexpected(Failure{FailureKind::kAborted, "the request was cancelled"}));
      }
      if (stop_all) {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, transfer] : active) {
          ids.push_back(id);
        }
        for (const auto id : ids) {
          finish(id, unexpected(Failure{FailureKind::kAborted, "the request was cancelled"}));
        }
      }
      if (stop_now) {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, transfer] : active) {
          ids.push_back(id);
        }
        for (const auto id : ids) {
          finish(id, unexpected(Failure{FailureKind::kAborted, "the network layer has stopped"}));
        }
        // Work that arrived after the swap above is failed too, so every waiter completes.
        std::vector<std::unique_ptr<Transfer>> late;
        {
          std::lock_guard lock(mutex);
          late.swap(submitted);
        }
        for (auto& transfer : late) {
          transfer->complete(unexpected(Failure{FailureKind::kAborted, "the network layer has stopped"}));
          transfer.reset();
          in_flight.fetch_sub(1, std::memory_order_acq_rel);
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) {
          continue;
        }
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        if (transfer != nullptr) {
          // libcurl documents data.result as the member filled in for CURLMSG_DONE.
          const CURLcode code = message->data.result; // NOLINT(cppcoreguidelines-pro-type-union-access)
          finish(transfer->id, outcome_of(*transfer, code));
        }
      }
      curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
    }
  }
};

Network::Network(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Network::~Network() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  // Transfers hold their client's settings but not the network, so the last reference normally
  // goes on a thread of the runtime. Should it ever go on the network thread itself (a
  // streaming callback that owned a client), that thread cannot join itself: it is let go and
  // ends on its own, holding the state it still needs.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
    return;
  }
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
  // Transfers submitted after the thread's last look are failed here.
  std::vector<std::unique_ptr<Transfer>> left;
  {
    std::lock_guard lock(impl_->mutex);
    left.swap(impl_->submitted);
  }
  for (auto& transfer : left) {
    transfer->complete(unexpected(Failure{FailureKind::kAborted, "the network layer has stopped"}));
  }
}

Result<std::shared_ptr<Network>> Network::create() {
  QB_TRY_VOID(ensure_tls_provider());
  auto impl = std::make_shared<Impl>();
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) {
    return fail("curl_multi_init failed");
  }
  try {
    impl->thread = std::thread([keep = impl] { keep->run(); });
  } catch (...) {
    return fail("the network thread could not start");
  }
  return std::shared_ptr<Network>(new Network(std::move(impl)));
}

Result<std::shared_ptr<Network>> Network::shared() {
  static const Result<std::shared_ptr<Network>> network = create();
  return network;
}

std::size_t Network::in_flight() const {
  return impl_->in_flight.load(std::memory_order_acquire);
}

void Network::cancel_all() {
  impl_->cancel_all();
}

// ---- Client --------------------------------------------------------------------------------

Client::Client(std::shared_ptr<Network> network, std::shared_ptr<const ClientState> state)
    : network_(std::move(network)), state_(std::move(state)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(std::shared_ptr<Network> network, ClientOptions options) {
  QB_TRY_VOID(ensure_tls_provider());
  if (!network) {
    return fail("no network layer");
  }
  auto state = std::make_shared<ClientState>();
  if (!options.extra_ca_file.empty()) {
    QB_TRY(auto extra, read_file(options.extra_ca_file));
#if defined(_WIN32)
    state->extra_ca_pem = std::move(extra);
#else
    // A missing system bundle leaves the extra CA alone, which is what a test machine
    // without one needs; the extra CA itself must be there.
    std::string bundle;
    if (auto system = read_file(system_bundle_path())) {
      bundle = std::move(*system);
      bundle += '\n';
    }
    bundle += extra;
    QB_TRY(auto file, bundle_files().path_for(bundle));
    state->ca_bundle_file = std::move(file);
#endif
  }
  state->options = std::move(options);
  return std::shared_ptr<Client>(new Client(std::move(network), std::move(state)));
}

const std::shared_ptr<CookieJar>& Client::cookie_jar() const {
  return state_->options.cookie_jar;
}
const ClientOptions& Client::options() const {
  return state_->options;
}

namespace {

// Hands the transfer to the network thread. An ordinary function, not a coroutine, so no
// temporary of an initiating call lives inside a co_await expression (see runtime.h).
Future<SendResult> start_transfer(Network::Impl& network, std::unique_ptr<Transfer> transfer,
                                  std::uint64_t& id) {
  auto future = transfer->promise.get_future();
  id = network.submit(std::move(transfer));
  return future;
}

class StopIfAbandoned {
public:
  StopIfAbandoned(Network::Impl& network, std::uint64_t id) : network_(network), id_(id) {}
  StopIfAbandoned(const StopIfAbandoned&) = delete;
  StopIfAbandoned& operator=(const StopIfAbandoned&) = delete;
  ~StopIfAbandoned() {
    if (!settled && id_ != 0) {
      network_.cancel(id_);
    }
  }
  bool settled = false;

private:
  Network::Impl& network_;
  std::uint64_t id_;
};

// The coroutine behind Client::send. It takes its references by value, so they are copied
// into the frame when the request is made: the Client object itself may be gone before the
// coroutine first runs or while it waits.
asio::awaitable<SendResult> run_request(std::shared_ptr<Network> network_ref,
                                        std::shared_ptr<const ClientState> state, Network::Impl& network,
                                        Request request) {
  auto transfer = std::make_unique<Transfer>();
  transfer->client = state;
  transfer->request = std::move(request);
  if (auto parsed = Url::parse(transfer->request.url)) {
    transfer->url = std::move(*parsed);
  } else {
    co_return unexpected(Failure{FailureKind::kNoResponse, "the request URL does not parse"});
  }
  if (auto configured = configure(*transfer); !configured) {
    co_return unexpected(Failure{FailureKind::kNoResponse, configured.error().reason()});
  }
  std::uint64_t id = 0;
  const Future<SendResult> future = start_transfer(network, std::move(transfer), id);
  // If the waiting task is cancelled, asio may end this coroutine without resuming it after
  // the wait; the guard stops the transfer in every such case, so it does not run on unobserved.
  StopIfAbandoned guard(network, id);
  auto waited = co_await future.wait();
  if (!waited) {
    co_return unexpected(Failure{FailureKind::kAborted, waited.error().reason()});
  }
  guard.settled = true;
  (void)network_ref; // held only to keep the network alive for the whole request
  co_return std::move(*waited);
}

} // namespace

asio::awaitable<SendResult> Client::send(Request request) const {
  return run_request(network_, state_, *network_->impl_, std::move(request));
}

} // namespace qb::http
