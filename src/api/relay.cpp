#include "api/relay.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "support/json_grammar.h"

namespace qb::api {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(char c) {
  return is_digit(c) || is_alpha(c);
}

template <typename Predicate> bool all_of(std::string_view text, Predicate predicate) {
  return std::all_of(text.begin(), text.end(), predicate);
}

bool length_in(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

// Reads UTF-8 leniently and reports whether any code point is a control character: below 32,
// or 127 to 159. Bytes that are not valid UTF-8 are not controls.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        return true;
      }
    }
  }
  return false;
}

// One or more ASCII digits read as an unsigned 32-bit number; none when it is not one.
std::optional<std::uint32_t> digits_value(std::string_view text) {
  if (text.empty() || !all_of(text, is_digit)) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFF'FFFFULL) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint32_t>(value);
}

bool digits_in(std::string_view text, std::uint32_t low, std::uint32_t high) {
  const auto value = digits_value(text);
  return value && *value >= low && *value <= high;
}

// ---- Path segment shapes ----------------------------------------------------------------------

enum class Segment : std::uint8_t { kLiteral, kShortId, kPlayerId, kMatchId };

bool matches_shape(Segment shape, std::string_view segment) {
  switch (shape) {
  case Segment::kShortId: // postId, requestId, memberId
    return length_in(segment, 20, 64) && all_of(segment, is_alnum);
  case Segment::kPlayerId:
    return length_in(segment, 20, 128) &&
           all_of(segment, [](char c) { return is_alnum(c) || c == '-' || c == '_'; });
  case Segment::kMatchId:
    return length_in(segment, 4, 32) && all_of(segment, [](char c) { return is_alnum(c) || c == '_'; }) &&
           segment.find('_') != std::string_view::npos;
  case Segment::kLiteral:
    break;
  }
  return false;
}

struct PatternPart {
  Segment shape;
  std::string_view literal;
};

constexpr PatternPart lit(std::string_view text) {
  return {Segment::kLiteral, text};
}
constexpr PatternPart kPostId{Segment::kShortId, {}};
constexpr PatternPart kRequestId{Segment::kShortId, {}};
constexpr PatternPart kMemberId{Segment::kShortId, {}};
constexpr PatternPart kPlayerId{Segment::kPlayerId, {}};
constexpr PatternPart kMatchId{Segment::kMatchId, {}};

// ---- Query rules --------------------------------------------------------------------------------

enum class QueryRule : std::uint8_t { kNone, kNoneOrPartyBoard, kHandle, kPlayerHistory, kCompanion };

using QueryMap = std::map<std::string, std::string, std::less<>>;

// The query as form pairs, or none when a key occurs twice (which fails every rule).
std::optional<QueryMap> read_query(std::string_view query) {
  QueryMap map;
  for (auto& [key, value] : parse_form_urlencoded(query)) {
    if (!map.emplace(std::move(key), std::move(value)).second) {
      return std::nullopt;
    }
  }
  return map;
}

bool party_board_rule(const QueryMap& q) {
  if (q.empty()) {
    return true;
  }
  const auto it = q.find("platform");
  return q.size() == 1 && it != q.end() && length_in(it->second, 2, 12) && all_of(it->second, is_alnum);
}

bool handle_rule(const QueryMap& q) {
  const auto it = q.find("handle");
  return q.size() == 1 && it != q.end() && length_in(it->second, 3, 24) &&
         all_of(it->second, [](char c) { return is_alnum(c) || c == '_'; });
}

bool player_history_rule(const QueryMap& q) {
  for (const auto& [key, value] : q) {
    bool ok = false;
    if (key == "champion") {
      ok = length_in(value, 1, 64) && !has_control_character(value);
    } else if (key == "placementMin" || key == "placementMax") {
      ok = digits_in(value, 1, 16);
    } else if (key == "days") {
      ok = digits_in(value, 1, 3650);
    } else if (key == "offset") {
      ok = digits_in(value, 0, 100000);
    } else if (key == "limit") {
      ok = digits_in(value, 1, 200);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool patch_shape(std::string_view value) {
  const auto dot = value.find('.');
  if (dot == std::string_view::npos) {
    return false;
  }
  const std::string_view major = value.substr(0, dot);
  const std::string_view minor = value.substr(dot + 1);
  return length_in(major, 1, 2) && all_of(major, is_digit) && length_in(minor, 1, 2) &&
         all_of(minor, is_digit);
}

bool companion_platform(std::string_view value) {
  return value == "all" || (length_in(value, 2, 6) &&
                            all_of(value, [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); }));
}

bool companion_rule(const QueryMap& q) {
  const auto view = q.find("view");
  if (view == q.end()) {
    return false;
  }
  std::size_t expected_pairs = 0;
  std::vector<std::string_view> required;
  if (view->second == "index") {
    expected_pairs = 1;
  } else if (view->second == "overview") {
    expected_pairs = 5;
    required = {"asOf", "patch", "teams", "platform"};
  } else if (view->second == "detail") {
    expected_pairs = 6;
    required = {"asOf", "patch", "teams", "platform", "champion"};
  } else {
    return false;
  }
  if (q.size() != expected_pairs) {
    return false;
  }
  for (const auto key : required) {
    if (!q.contains(key)) {
      return false;
    }
  }
  // With the pair count equal to the required keys, no other key can be present.
  for (const auto& [key, value] : q) {
    bool ok = true;
    if (key == "asOf") {
      ok = length_in(value, 16, 64) && !has_control_character(value);
    } else if (key == "patch") {
      ok = patch_shape(value);
    } else if (key == "teams") {
      ok = digits_in(value, 2, 16);
    } else if (key == "platform") {
      ok = companion_platform(value);
    } else if (key == "champion") {
      ok = digits_in(value, 1, 99999);
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

bool query_allowed(QueryRule rule, const std::optional<std::string>& query) {
  if (rule == QueryRule::kNone) {
    return !query; // "?" alone is a query too
  }
  // Without a query the rule sees no pairs: enough for the party board and the player history
  // (all of whose keys are optional), not for the handle or the companion.
  const auto map = query ? read_query(*query) : std::optional<QueryMap>(QueryMap{});
  if (!map) {
    return false;
  }
  switch (rule) {
  case QueryRule::kNoneOrPartyBoard:
    return party_board_rule(*map);
  case QueryRule::kHandle:
    return handle_rule(*map);
  case QueryRule::kPlayerHistory:
    return player_history_rule(*map);
  case QueryRule::kCompanion:
    return companion_rule(*map);
  case QueryRule::kNone:
    break;
  }
  return false;
}

// ---- The allow-list -------------------------------------------------------------------------------

struct Row {
  std::initializer_list<DesktopMethod> methods;
  std::initializer_list<PatternPart> pattern;
  QueryRule query{};
};

using enum DesktopMethod;

// Every request the workspace may relay. Methods and path segments match exactly and
// case-sensitively; placeholders by their shape.
// Filled from constant data only: nothing here allocates, so nothing can throw.
// NOLINTNEXTLINE(cert-err58-cpp): see above
const std::array<Row, 27> kAllowList{{
    {{kGet}, {lit("api"), lit("health")}, QueryRule::kNone},
    {{kGet}, {lit("api"), lit("lfg"), lit("inbox")}, QueryRule::kNone},
    {{kGet}, {lit("api"), lit("lfg"), lit("posts")}, QueryRule::kNoneOrPartyBoard},
    {{kPost}, {lit("api"), lit("lfg"), lit("posts")}, QueryRule::kNone},
    {{kGet}, {lit("api"), lit("community"), lit("handle")}, QueryRule::kHandle},
    {{kGet}, {lit("api"), lit("account"), lit("export")}, QueryRule::kNone},
    {{kGet}, {lit("api"), lit("matches"), kMatchId}, QueryRule::kNone},
    {{kPost}, {lit("api"), lit("player"), lit("lookup")}, QueryRule::kNone},
    {{kGet}, {lit("api"), lit("lfg"), lit("posts"), kPostId}, QueryRule::kNone},
    {{kPost}, {lit("api"), lit("lfg"), lit("requests"), kRequestId}, QueryRule::kNone},
    {{kGet, kPost}, {lit("api"), lit("player"), kPlayerId, lit("sync")}, QueryRule::kNone},
    {{kGet}, {lit("api"), lit("desktop"), lit("v2"), lit("companion")}, QueryRule::kCompanion},
    {{kGet}, {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("session")}, QueryRule::kNone},
    {{kGet}, {lit("api"), lit("desktop"), lit("v2"), lit("player"), kPlayerId}, QueryRule::kPlayerHistory},
    {{kGet, kPost}, {lit("api"), lit("lfg"), lit("posts"), kPostId, lit("messages")}, QueryRule::kNone},
    {{kPost}, {lit("api"), lit("lfg"), lit("posts"), kPostId, lit("request")}, QueryRule::kNone},
    {{kPost}, {lit("api"), lit("lfg"), lit("posts"), kPostId, lit("realtime-token")}, QueryRule::kNone},
    {{kPost}, {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("sign-in")}, QueryRule::kNone},
    {{kPost}, {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("sign-up")}, QueryRule::kNone},
    {{kPost}, {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("sign-out")}, QueryRule::kNone},
    {{kPost},
     {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("request-password-reset")},
     QueryRule::kNone},
    {{kPost}, {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("change-password")}, QueryRule::kNone},
    {{kPost}, {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("update-email")}, QueryRule::kNone},
    {{kPost},
     {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("send-verification")},
     QueryRule::kNone},
    {{kPost}, {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("verify-email")}, QueryRule::kNone},
    {{kPost}, {lit("api"), lit("desktop"), lit("v2"), lit("auth"), lit("delete-account")}, QueryRule::kNone},
    {{kDelete}, {lit("api"), lit("lfg"), lit("posts"), kPostId, lit("members"), kMemberId}, QueryRule::kNone},
}};

// The account endpoints: POST /api/desktop/v2/auth/<name>.
constexpr std::array<std::string_view, 9> kAccountEndpoints{
    "sign-in",      "sign-up",           "sign-out",     "request-password-reset", "change-password",
    "update-email", "send-verification", "verify-email", "delete-account"};

bool row_matches(const Row& row, DesktopMethod method, const std::vector<std::string>& segments) {
  if (std::find(row.methods.begin(), row.methods.end(), method) == row.methods.end() ||
      row.pattern.size() != segments.size()) {
    return false;
  }
  std::size_t i = 0;
  for (const auto& part : row.pattern) {
    const std::string& segment = segments[i++];
    const bool ok =
        part.shape == Segment::kLiteral ? segment == part.literal : matches_shape(part.shape, segment);
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The body's text, bounded; the sentences of validation step 2 and exchange step 1. The text
// was checked when the page's message was read, so only its presence and size are left.
Outcome<std::string_view> bounded_body(const RequestBody& body) {
  if (body.text.empty()) {
    return refuse(kBodyInvalid);
  }
  if (body.text.size() > kMaxRequestBodyBytes) {
    return refuse(kBodyTooLarge);
  }
  return std::string_view(body.text);
}

std::string error_envelope(std::string_view code, std::string_view message) {
  nlohmann::ordered_json envelope;
  envelope["error"]["code"] = code;
  envelope["error"]["message"] = message;
  return envelope.dump();
}

bool is_json_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The parser that checks answers on this thread. A parser sizes its buffers to the largest text
// it has seen and keeps them, so reusing it spares every answer the allocation and the first
// touch of those pages: for an 8 MiB answer that was most of the cost of a check (measured by
// the relay benchmark's body check, fresh against reused parser). The price is that a runtime
// thread which has checked a large answer keeps the touched part of those buffers, a few times
// the answer's size at most; answers are bounded by kMaxResponseBodyBytes. One parser per
// thread, because a parser is not safe to share between threads.
simdjson::dom::parser& thread_parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The parser's own bound on nesting, kept for answers that the grammar check reads instead.
constexpr std::size_t kMaxAnswerDepth = simdjson::DEFAULT_MAX_DEPTH;

// What a 200 answer of the session probe says about the session.
enum class SessionAnswer : std::uint8_t {
  kNoVerdict, // Not an object, or no boolean `signedIn`: nothing changes because of the body.
  kSignedOut, // `signedIn` is false.
  kSignedIn,  // `signedIn` is true.
  kAmbiguous, // A member name occurs twice or cannot be read: readers could disagree.
};

// Reads the members of the answer's top-level object. A repeated name is refused rather than
// read, since the page's JSON.parse takes the last occurrence and a first-wins reading here
// could drop a session the page believes is still signed in.
SessionAnswer read_session_answer(std::string_view body) {
  simdjson::ondemand::parser parser;
  const simdjson::padded_string padded(body);
  simdjson::ondemand::document document;
  simdjson::ondemand::object object;
  if (parser.iterate(padded).get(document) != simdjson::SUCCESS ||
      document.get_object().get(object) != simdjson::SUCCESS) {
    return SessionAnswer::kNoVerdict;
  }
  std::vector<std::string> names;
  SessionAnswer verdict = SessionAnswer::kNoVerdict;
  for (auto member : object) {
    simdjson::ondemand::field field;
    std::string_view name;
    if (std::move(member).get(field) != simdjson::SUCCESS ||
        field.unescaped_key().get(name) != simdjson::SUCCESS) {
      return SessionAnswer::kAmbiguous;
    }
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return SessionAnswer::kAmbiguous;
    }
    names.emplace_back(name);
    bool value = true;
    if (name == "signedIn" && field.value().get_bool().get(value) == simdjson::SUCCESS) {
      verdict = value ? SessionAnswer::kSignedIn : SessionAnswer::kSignedOut;
    }
  }
  return verdict;
}

} // namespace

std::string desktop_response_json(DesktopResponse response) {
  // Built in the body's own storage: the HTTP client leaves room behind an answer, so the head
  // is moved in front of the body within memory already touched, not copied somewhere new.
  std::string text = std::move(response.body);
  text.insert(0, "{\"status\":" + std::to_string(response.status) + ",\"body\":");
  text.push_back('}');
  return text;
}

std::optional<std::string> checked_json_text(std::string body) {
  // Parsing in place needs SIMDJSON_PADDING readable bytes past the end; the HTTP client
  // reserves them, so the answer is only copied when they are missing.
  const bool has_padding = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING;
  simdjson::dom::element root;
  const simdjson::error_code parsed = thread_parser().parse(body.data(), body.size(), !has_padding).get(root);
  // The parser also reads every number and string escape as a value, and refuses what it
  // cannot represent (integers beyond 64 bits, numbers beyond a double, escapes of lone
  // surrogates), though the text is valid JSON that the page's own parser reads. Only such
  // answers are checked again, by the grammar alone, so every other answer costs one parse.
  if (parsed != simdjson::SUCCESS &&
      ((parsed != simdjson::NUMBER_ERROR && parsed != simdjson::STRING_ERROR) ||
       !is_json_text(body, kMaxAnswerDepth))) {
    return std::nullopt;
  }
  std::size_t begin = 0;
  std::size_t end = body.size();
  while (begin < end && is_json_whitespace(body[begin])) {
    ++begin;
  }
  while (end > begin && is_json_whitespace(body[end - 1])) {
    --end;
  }
  // A leading byte order mark, should the parser have skipped one, would not survive being
  // embedded in the page's answer.
  if (body.compare(begin, 3, "\xEF\xBB\xBF") == 0) {
    return std::nullopt;
  }
  // Trimmed in place, keeping the storage and the room behind it.
  body.erase(end);
  body.erase(0, begin);
  return body;
}

DesktopResponse redirect_blocked_response() {
  return DesktopResponse{
      502, error_envelope("REMOTE_REDIRECT_BLOCKED", "The data service returned an unexpected redirect.")};
}

DesktopResponse invalid_server_response() {
  return DesktopResponse{
      502, error_envelope("INVALID_SERVER_RESPONSE", "Quenbrastile returned an invalid data response.")};
}

Outcome<Url> build_service_url(const Url& origin, std::string_view path) {
  if (path.empty() || path.size() > kMaxRequestPathBytes || path.front() != '/' || path.starts_with("//") ||
      path.find('\\') != std::string_view::npos || has_control_character(path)) {
    return refuse(kPathNotAllowed);
  }
  std::string base = origin.href();
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  auto url = Url::parse(base + std::string(path));
  if (!url || url->scheme() != origin.scheme() || url->hostname() != origin.hostname() ||
      url->effective_port() != origin.effective_port() || !url->username().empty() ||
      !url->password().empty() || url->fragment()) {
    return refuse(kPathNotAllowed);
  }
  return std::move(*url);
}

Outcome<ValidatedRequest> validate_desktop_request(const Url& origin, const DesktopRequest& request) {
  if (request.body && request.method != DesktopMethod::kPost) {
    return refuse(kBodyNotAllowed);
  }
  if (request.body) {
    if (auto text = bounded_body(*request.body); !text) {
      return unexpected(text.error());
    }
  }
  auto url = build_service_url(origin, request.path);
  if (!url) {
    return unexpected(url.error());
  }
  const auto& segments = url->path_segments();
  for (const auto& segment : segments) {
    if (segment.empty() || segment.find('%') != std::string::npos) {
      return refuse(kRequestNotAllowed);
    }
  }
  const auto* const row = std::find_if(kAllowList.begin(), kAllowList.end(), [&](const Row& r) {
    return row_matches(r, request.method, segments);
  });
  if (row == kAllowList.end() || !query_allowed(row->query, url->query())) {
    return refuse(kRequestNotAllowed);
  }
  return ValidatedRequest{std::move(*url), request.method, request.body};
}

bool is_account_endpoint(const ValidatedRequest& request) {
  const auto& s = request.url.path_segments();
  return request.method == DesktopMethod::kPost && s.size() == 5 && s[0] == "api" && s[1] == "desktop" &&
         s[2] == "v2" && s[3] == "auth" &&
         std::find(kAccountEndpoints.begin(), kAccountEndpoints.end(), s[4]) != kAccountEndpoints.end();
}

asio::awaitable<Outcome<DesktopResponse>> send_service_request(std::shared_ptr<http::Client> client, Url url,
                                                               DesktopMethod method,
                                                               std::optional<RequestBody> body) {
  http::Request request;
  request.url = url.href();
  request.method = method == DesktopMethod::kGet    ? http::Method::kGet
                   : method == DesktopMethod::kPost ? http::Method::kPost
                                                    : http::Method::kDelete;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Origin", url.origin());
  if (body) {
    if (auto text = bounded_body(*body); !text) {
      co_return unexpected(text.error());
    }
    request.body = std::move(body->text);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  request.max_body_bytes = kMaxResponseBodyBytes;
  // A redirect is answered without its body: only the status matters, and its size must not.
  request.on_head = [](const http::ResponseHead& head) {
    return head.status >= 300 && head.status <= 399 ? http::HeadDecision::kSkipBody
                                                    : http::HeadDecision::kReadBody;
  };
  // The awaitable is made in its own statement: GCC 12 mishandles temporaries that live inside
  // a co_await expression (see support/runtime.h).
  auto exchange = client->send(std::move(request));
  auto outcome = co_await std::move(exchange);
  if (!outcome) {
    switch (outcome.error().kind) {
    case http::FailureKind::kTooLarge:
      co_return refuse(kResponseTooLarge);
    case http::FailureKind::kIncomplete:
      co_return refuse(kResponseIncomplete);
    case http::FailureKind::kNoResponse:
    case http::FailureKind::kAborted:
      break;
    }
    co_return refuse(kServiceUnreachable);
  }
  const int status = outcome->head.status;
  if (status >= 300 && status <= 399) {
    co_return redirect_blocked_response();
  }
  if (outcome->body.empty()) {
    co_return DesktopResponse{status, "null"};
  }
  auto text = checked_json_text(std::move(outcome->body));
  if (!text) {
    co_return invalid_server_response();
  }
  if (status == 200 && url.pathname() == kSessionProbePath &&
      read_session_answer(*text) == SessionAnswer::kAmbiguous) {
    co_return invalid_server_response();
  }
  co_return DesktopResponse{status, std::move(*text)};
}

Outcome<void> reconcile_session(ApiState& state, std::uint64_t generation, const Url& url,
                                const DesktopResponse& response) {
  // The exchange has already refused a probe answer whose members could be read two ways.
  const bool signed_out = response.status == 200 && url.pathname() == kSessionProbePath &&
                          read_session_answer(response.body) == SessionAnswer::kSignedOut;
  return signed_out ? state.reset_session_if_current(generation)
                    : state.refresh_session_if_current(generation);
}

asio::awaitable<Outcome<DesktopResponse>> execute_desktop_request(ApiState& state, ValidatedRequest request,
                                                                  AccountFlow account_flow) {
  if (is_account_endpoint(request)) {
    if (!account_flow) {
      co_return refuse(kRequestNotAllowed);
    }
    auto flow = account_flow(state, std::move(request));
    co_return co_await std::move(flow);
  }
  auto slot = state.read_client_slot();
  if (!slot) {
    co_return unexpected(slot.error());
  }
  const std::uint64_t generation = slot->generation;
  auto exchange = send_service_request(slot->client, request.url, request.method, std::move(request.body));
  auto response = co_await std::move(exchange);
  if (!response) {
    co_return unexpected(response.error());
  }
  if (auto reconciled = reconcile_session(state, generation, request.url, *response); !reconciled) {
    co_return unexpected(reconciled.error());
  }
  co_return std::move(*response);
}

} // namespace qb::api
