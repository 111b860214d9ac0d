// The URL parser and serializer. Whatever parses must serialize to a text that parses again
// and serializes to the same text (the standard promises this), both alone and against a
// base. The form-urlencoded reader and writer must round-trip the same way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "support/url.h"

namespace {

void check_round_trip(const qb::Url& url) {
  const std::string first = url.href();
  const auto again = qb::Url::parse(first);
  if (!again) {
    std::abort(); // a serialized URL must parse
  }
  if (again->href() != first) {
    std::abort(); // and serialize to the same text
  }
  if (again->origin() != url.origin()) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = qb::fuzz::as_text(data, size);
  static const auto base = qb::Url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f").value();
  if (const auto url = qb::Url::parse(text)) {
    check_round_trip(*url);
  }
  if (const auto relative = qb::Url::parse(text, &base)) {
    check_round_trip(*relative);
  }

  const auto pairs = qb::parse_form_urlencoded(text);
  const auto written = qb::serialize_form_urlencoded(pairs);
  if (qb::parse_form_urlencoded(written) != pairs) {
    std::abort();
  }
  return 0;
}
