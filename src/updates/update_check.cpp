/*
 * Asks the update endpoint whether a newer release is offered. The factory checks the endpoint
 * template, builds an HTTP client from the settings and hands both to the facility. Each check
 * then fills the template with platform and version, sends one GET, and sorts the answer by
 * status: 204 means no update, other codes outside 200 to 299 fail, and the rest have their body
 * read as an update. The result pairs that update with a record of its URL and signature.
 */
#include "updates/update_check.h"

#include <qb/settings.h>

#include "platform/platform_identity.h"
#include "support/url.h"

namespace qb::updates {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder is
  // not expanded again and the loop ends. The placeholder must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A version text travels inside a path segment. '+' starts build metadata, which some servers
// would read as a space, so it is encoded along with bytes a URL cannot carry as they are.
std::string encode_version(std::string_view version) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    // "1.2.0+5" becomes "1.2.0%2B5". The unsigned cast above keeps bytes from 0x80 up from turning
    // negative, which would break both these comparisons and the table index.
    if (byte < 0x20 || byte == 0x7F || byte >= 0x80 || c == '+') {
      out += '%';
      out += kHex[byte >> 4U];
      out += kHex[byte & 0x0FU];
    } else {
      out += c;
    }
  }
  return out;
}

class HttpUpdateCheck final : public UpdateCheckFacility {
public:
  HttpUpdateCheck(std::shared_ptr<http::Client> client, UpdateCheckSettings settings)
      : client_(std::move(client)), settings_(std::move(settings)) {}

  asio::awaitable<Result<std::optional<FacilityUpdate>>> check(std::string running_version) override {
    QB_CO_TRY(auto url, update_request_url(settings_.endpoint_template, running_version));
    http::Request request;
    request.method = http::Method::kGet;
    request.url = std::move(url);
    request.headers = {{"Accept", "application/json"}};
    request.total_timeout = settings_.timeout;
    request.max_body_bytes = kCheckResponseMaxBytes;
    auto sending = client_->send(std::move(request));
    auto outcome = co_await std::move(sending);
    if (!outcome) {
      co_return fail("the update request failed: " + outcome.error().reason);
    }
    const int status = outcome->head.status;
    // Tested before the range check because 204 is itself a 2xx status and would otherwise go on
    // to have its body read as an update.
    if (status == 204) {
      co_return std::optional<FacilityUpdate>();
    }
    if (status < 200 || status > 299) {
      co_return fail("the update endpoint answered status " + std::to_string(status));
    }
    QB_CO_TRY(auto generic, read_generic_update(outcome->body, running_version));
    FacilityUpdate found;
    // The record takes its copies before generic is moved into found.update below; after the move
    // these strings could be empty.
    found.record.download_url = generic.url;
    found.record.signature = generic.signature;
    found.update = std::move(generic);
    co_return std::optional<FacilityUpdate>(std::move(found));
  }

private:
  std::shared_ptr<http::Client> client_;
  UpdateCheckSettings settings_;
};

} // namespace

UpdaterTransport UpdaterTransport::from_build() {
#if defined(QB_RELEASE_BUILD)
  // A release trusts only the system's roots and reaches the hosts DNS names; its configuration
  // refuses the test-only settings, and this keeps them out of the program as well.
  return UpdaterTransport{};
#else
  return UpdaterTransport{http::parse_connect_to(settings::kConnectTo), std::string(settings::kExtraCaFile)};
#endif
}

Result<std::string> update_request_url(std::string_view endpoint_template, std::string_view running_version) {
  std::string text(endpoint_template);
  text = replace_all(std::move(text), "{{target}}", platform::kUpdateTarget);
  text = replace_all(std::move(text), "{{arch}}", platform::kUpdateArch);
  // The version goes in last, so placeholder text inside it is not replaced by the platform names.
  text = replace_all(std::move(text), "{{current_version}}", encode_version(running_version));
  auto parsed = Url::parse(text);
  if (!parsed) {
    return fail("the update request URL does not parse: " + parsed.error().reason());
  }
  // Returns the parser's normalized form rather than the text that was put together above.
  return parsed->href();
}

Result<std::shared_ptr<UpdateCheckFacility>> make_http_update_check(std::shared_ptr<http::Network> network,
                                                                    UpdateCheckSettings settings) {
  // The template is parsed with its placeholders still in place, so a bad endpoint fails at
  // construction; update_request_url parses again once they are filled.
  if (!Url::parse(settings.endpoint_template)) {
    return fail("the compile-time update endpoint must be valid");
  }
  http::ClientOptions options;
  options.user_agent = std::string(kCheckUserAgent);
  // The transport values are copied, not moved, because settings is handed on whole to the
  // facility at the end.
  options.connect_to = settings.transport.connect_to;
  options.extra_ca_file = settings.transport.extra_ca_file;
  options.total_timeout = settings.timeout;
  options.max_body_bytes = kCheckResponseMaxBytes;
  QB_TRY(auto client, http::Client::create(std::move(network), std::move(options)));
  return std::shared_ptr<UpdateCheckFacility>(
      std::make_shared<HttpUpdateCheck>(std::move(client), std::move(settings)));
}

} // namespace qb::updates
