#pragma once

// URLs as the WHATWG URL Standard defines them: the basic URL parser (with an optional base),
// serialization, the URL API's component getters, origins, percent-encoding and the
// application/x-www-form-urlencoded format.
//
// Input is UTF-8. Invalid UTF-8 sequences are read as U+FFFD before parsing, so every parsed
// URL serializes to ASCII and every percent-decoded component is valid UTF-8.
//
// Internationalized domain names are not supported: a special-scheme host that holds a
// non-ASCII code point (directly or percent-encoded), or an ASCII label beginning with "xn--"
// (which would need Punycode validation), is refused as a parse failure instead of being
// converted. ASCII domains are lowercased as the standard's domain-to-ASCII step does.
// Opaque hosts of non-special schemes are not domains and are unaffected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.h"

namespace qb {

// The kinds of host a URL can have. kNone is the standard's null host (for example
// "mailto:x" or "foo:/path"); kEmpty is the empty host of "file:///path".
enum class HostKind { kNone, kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

class Url {
public:
  // Runs the basic URL parser on input, resolving it against base when one is given.
  // Failure reasons are short internal texts ("invalid port", "missing host", ...).
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The URL API's view: each component as the standard's getters present it.
  [[nodiscard]] std::string href() const;
  // ASCII serialization of the origin: "scheme://host[:port]" for http(s), ws(s) and ftp,
  // the inner URL's origin for blob URLs whose path is an http(s) URL, otherwise "null".
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] std::string protocol() const { return scheme_ + ":"; }
  [[nodiscard]] const std::string& username() const noexcept { return username_; }
  [[nodiscard]] const std::string& password() const noexcept { return password_; }
  [[nodiscard]] std::string host() const;
  [[nodiscard]] const std::string& hostname() const noexcept { return host_; }
  [[nodiscard]] std::string port() const;
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;
  [[nodiscard]] std::string hash() const;

  // Raw components for native callers.
  [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
  [[nodiscard]] bool is_special() const noexcept;
  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  [[nodiscard]] bool has_host() const noexcept { return host_kind_ != HostKind::kNone; }
  // The explicit port; the scheme's default port is never stored (":80" on http reads as none).
  [[nodiscard]] std::optional<std::uint16_t> port_number() const noexcept { return port_; }
  // The explicit port, or the scheme's default port when there is none (none for file: and
  // non-special schemes).
  [[nodiscard]] std::optional<std::uint16_t> effective_port() const noexcept;
  [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }
  // Segments of a hierarchical path, still percent-encoded; empty for an opaque path.
  [[nodiscard]] const std::vector<std::string>& path_segments() const noexcept { return path_; }
  // The opaque path ("mailto:a@b" has "a@b"); empty for a hierarchical path.
  [[nodiscard]] const std::string& opaque_path() const noexcept { return opaque_; }
  // Query and fragment without their '?' / '#'; std::nullopt when absent, "" when present but
  // empty ("x:/p?" has an empty query, "x:/p" has none).
  [[nodiscard]] const std::optional<std::string>& query() const noexcept { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const noexcept { return fragment_; }

  friend bool operator==(const Url&, const Url&) = default;

private:
  friend class UrlParser;

  // Only the parser makes URLs, so every Url in the program is one that parsed.
  Url() = default;

  std::string scheme_;
  std::string username_;
  std::string password_;
  HostKind host_kind_ = HostKind::kNone;
  std::string host_; // serialized host: IPv6 addresses with their brackets
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;
  std::string opaque_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The standard's percent-encode sets. kFragment and kQuery each extend kC0Control;
// kSpecialQuery and kPath each extend kQuery; kUserinfo extends kPath, kComponent extends
// kUserinfo and kFormUrlencoded extends kComponent.
enum class PercentEncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kFormUrlencoded,
};

// Percent-encodes every byte of text that the set holds (bytes >= 0x80 are in every set, so
// UTF-8 text is encoded code point by code point as the standard's UTF-8 percent-encode does).
// kFormUrlencoded also turns spaces into '+', as the form serializer does.
std::string percent_encode(std::string_view text, PercentEncodeSet set);

// Replaces every "%XY" with the byte 0xXY; a '%' not followed by two hex digits stays as is.
// The result is bytes and may be invalid UTF-8.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded parsing: split on '&', skip empty sequences, split each at
// its first '=', turn '+' into space, percent-decode, and read the bytes as UTF-8 (invalid
// sequences become U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The matching serializer: "name=value" pairs joined with '&', each side encoded with the
// form set and spaces as '+'.
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace qb
