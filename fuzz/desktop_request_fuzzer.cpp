// A `desktop_request` call from the page to the validated request the relay would send: the
// input is the command's argument object, read the way the shell reads a page message, then
// decoded strictly and checked against the allow-list. A request that passes must be bound to
// the service origin and keep the relay's own rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "api/relay.h"
#include "fuzz_common.h"
#include "lib/commands.h"
#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto origin = qb::Url::parse("https://api.quenbrastile.test").value();
  const std::string message =
      R"({"cmd":"desktop_request","args":)" + std::string(qb::fuzz::as_text(data, size)) + "}";
  const auto decoded = qb::commands::decode_bridge_message(message);
  if (!decoded) {
    return 0;
  }
  const auto invocation = qb::commands::prepare_command(decoded->command, decoded->arguments, "main");
  if (!invocation) {
    return 0;
  }
  const auto& request = std::get<qb::api::DesktopRequest>(invocation->arguments);
  const auto validated = qb::api::validate_desktop_request(origin, request);
  if (!validated) {
    return 0;
  }
  const qb::Url& url = validated->url;
  if (url.origin() != origin.origin() || !url.username().empty() || !url.password().empty() ||
      url.fragment()) {
    std::abort(); // every request goes to the service origin, with nothing of the page's own
  }
  if (validated->method != request.method) {
    std::abort();
  }
  if (validated->body && (validated->method != qb::api::DesktopMethod::kPost ||
                          validated->body->text.size() > qb::api::kMaxRequestBodyBytes)) {
    std::abort(); // only POST carries a body, and never a larger one than the relay sends
  }
  for (const auto& segment : url.path_segments()) {
    if (segment.empty() || segment.find('%') != std::string::npos) {
      std::abort();
    }
  }
  if (url.path_segments().empty() || url.path_segments().front() != "api") {
    std::abort();
  }
  // The validated address reads back as itself: asking again with its own path and query
  // gives the same request.
  std::string path = url.pathname();
  if (url.query()) {
    path += "?" + *url.query();
  }
  qb::api::DesktopRequest again{request.method, path, request.body};
  const auto revalidated = qb::api::validate_desktop_request(origin, again);
  if (!revalidated || !(revalidated->url == url)) {
    std::abort();
  }
  (void)qb::api::is_account_endpoint(*validated);
  return 0;
}
