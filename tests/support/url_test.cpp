#include "support/url.h"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return s;
}

bool is_special_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The lowercased scheme a text starts with, or "" when it has none.
std::string scheme_of(const std::string& text) {
  const auto colon = text.find(':');
  const auto end =
      text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  return colon != std::string::npos && end == colon && colon > 0 ? lower(text.substr(0, colon))
                                                                 : std::string();
}

// The host text of a special-scheme URL written out in full ("http://user@HOST:1/..."), or of
// a scheme-relative reference ("//HOST/...") against a special base, found textually: the
// part after the slashes, without credentials, up to the next '/', '\', '?' or '#'.
std::string special_host_text(const std::string& text, bool base_is_special) {
  const auto scheme = scheme_of(text);
  std::string rest;
  if (!scheme.empty()) {
    if (!is_special_scheme(scheme)) {
      return {};
    }
    rest = text.substr(scheme.size() + 1);
  } else if (base_is_special && text.size() >= 2 && (text[0] == '/' || text[0] == '\\') &&
             (text[1] == '/' || text[1] == '\\')) {
    rest = text;
  } else {
    return {};
  }
  const auto start = rest.find_first_not_of("/\\");
  if (start == std::string::npos) {
    return {};
  }
  auto authority = rest.substr(start, rest.find_first_of("/\\?#", start) - start);
  const auto at = authority.rfind('@');
  return at == std::string::npos ? authority : authority.substr(at + 1);
}

bool has_non_ascii(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      return true;
    }
    // A percent-encoded byte of 0x80 or more decodes to non-ASCII too.
    if (c == '%' && i + 2 < s.size() && std::string("89abcdefABCDEF").find(s[i + 1]) != std::string::npos &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2])) != 0) {
      return true;
    }
  }
  return false;
}

// The rule for cases this parser deliberately does not support: any "xn--" label in the input,
// the base or the expected host name (Punycode, which IDNA would validate or produce), or
// non-ASCII text, raw or percent-encoded, in the host of a special-scheme input or base.
bool needs_idna(const nlohmann::json& test) {
  const auto input = test["input"].get<std::string>();
  const auto base = test["base"].is_string() ? test["base"].get<std::string>() : std::string();
  const auto hostname = test.contains("hostname") ? test["hostname"].get<std::string>() : std::string();
  if (lower(input + " " + base + " " + hostname).find("xn--") != std::string::npos) {
    return true;
  }
  const bool base_is_special = is_special_scheme(scheme_of(base));
  return has_non_ascii(special_host_text(base, false)) ||
         has_non_ascii(special_host_text(input, base_is_special));
}

TEST(UrlConformance, wpt_cases_parse_and_serialize_as_the_standard_says) {
  std::ifstream in(QB_TESTDATA_DIR "/wpt-urltestdata.json");
  ASSERT_TRUE(in.good());
  const auto tests = nlohmann::json::parse(in);
  int passed = 0;
  int skipped = 0;
  int total = 0;
  for (const auto& test : tests) {
    if (!test.is_object()) {
      continue;
    }
    ++total;
    if (needs_idna(test)) {
      ++skipped;
      continue;
    }
    const auto input = test["input"].get<std::string>();
    SCOPED_TRACE("input: " + input +
                 (test["base"].is_string() ? " base: " + test["base"].get<std::string>() : ""));
    std::optional<qb::Url> base;
    if (test["base"].is_string()) {
      auto parsed_base = qb::Url::parse(test["base"].get<std::string>());
      if (!parsed_base) {
        // A base that fails to parse makes the whole case a failure.
        EXPECT_TRUE(test.value("failure", false)) << parsed_base.error().reason();
        passed += test.value("failure", false) ? 1 : 0;
        continue;
      }
      base = std::move(*parsed_base);
    }
    const auto url = qb::Url::parse(input, base ? &*base : nullptr);
    if (test.value("failure", false)) {
      if (url) {
        ADD_FAILURE() << "parsed as " << url->href();
      } else {
        ++passed;
      }
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "refused: " << url.error().reason();
      continue;
    }
    const std::pair<const char*, std::string> fields[] = {
        {"href", url->href()},         {"origin", url->origin()},     {"protocol", url->protocol()},
        {"username", url->username()}, {"password", url->password()}, {"host", url->host()},
        {"hostname", url->hostname()}, {"port", url->port()},         {"pathname", url->pathname()},
        {"search", url->search()},     {"hash", url->hash()},
    };
    bool matches = true;
    for (const auto& [name, actual] : fields) {
      if (test.contains(name) && actual != test[name].get<std::string>()) {
        matches = false;
        ADD_FAILURE() << name << ": got \"" << actual << "\", expected " << test[name];
      }
    }
    // A serialized URL parses back to the same URL.
    const auto again = qb::Url::parse(url->href());
    if (!again || *again != *url) {
      matches = false;
      ADD_FAILURE() << "href does not parse back to the same URL: " << url->href();
    }
    passed += matches ? 1 : 0;
  }
  std::cout << "WPT URL cases: " << passed << " passed, " << skipped << " skipped (IDNA)\n";
  EXPECT_EQ(passed + skipped, total);
  // The skip rule is meant for the handful of IDNA cases; if it ever grows to swallow a
  // large part of the table, the conformance check has quietly lost its meaning.
  EXPECT_LT(skipped * 10, total);
}

TEST(Url, raw_components_distinguish_absent_from_empty) {
  const auto with_empty = qb::Url::parse("http://h/p?#");
  ASSERT_TRUE(with_empty.has_value());
  EXPECT_EQ(with_empty->query(), std::optional<std::string>(""));
  EXPECT_EQ(with_empty->fragment(), std::optional<std::string>(""));
  EXPECT_EQ(with_empty->search(), "");
  EXPECT_EQ(with_empty->href(), "http://h/p?#");

  const auto without = qb::Url::parse("http://h/p");
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->query().has_value());
  EXPECT_FALSE(without->fragment().has_value());
  EXPECT_NE(*with_empty, *without);
}

TEST(Url, raw_components_of_typical_urls) {
  const auto url = qb::Url::parse("HTTP://User:Pw@Example.COM:80/a/%2e%2E/b/./c%2Fd?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->host_kind(), qb::HostKind::kDomain);
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_FALSE(url->port_number().has_value());
  EXPECT_EQ(url->effective_port(), std::optional<std::uint16_t>(80));
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"b", "c%2Fd"}));
  EXPECT_EQ(url->query(), std::optional<std::string>("q=1"));
  EXPECT_EQ(url->origin(), "http://example.com");

  const auto mail = qb::Url::parse("mailto:a@b.c");
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->is_special());
  EXPECT_FALSE(mail->has_host());
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->opaque_path(), "a@b.c");
  EXPECT_EQ(mail->origin(), "null");

  const auto file = qb::Url::parse("file:///C|/x");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->host_kind(), qb::HostKind::kEmpty);
  EXPECT_EQ(file->path_segments(), (std::vector<std::string>{"C:", "x"}));

  const auto v6 = qb::Url::parse("https://[0:0::1]:8443/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host_kind(), qb::HostKind::kIpv6);
  EXPECT_EQ(v6->hostname(), "[::1]");
  EXPECT_EQ(v6->port_number(), std::optional<std::uint16_t>(8443));

  const auto v4 = qb::Url::parse("http://0x7f.1/");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->host_kind(), qb::HostKind::kIpv4);
  EXPECT_EQ(v4->hostname(), "127.0.0.1");
}

TEST(Url, internationalized_hosts_are_refused_and_ascii_hosts_lowercased) {
  for (const char* input : {"http://ex\xC3\xA4mple.com/", "https://%C3%A4.example/",
                            "http://xn--mnchen-3ya.de/", "ws://a.XN--b/"}) {
    EXPECT_FALSE(qb::Url::parse(input).has_value()) << input;
  }
  // A non-special scheme's host is opaque and needs no IDNA: it is percent-encoded instead.
  const auto opaque = qb::Url::parse("sc://\xC3\xA4/");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->hostname(), "%C3%A4");
}

TEST(Url, invalid_utf8_becomes_replacement_characters) {
  struct Case {
    std::string input;
    std::string href;
  };
  const Case cases[] = {
      {"http://h/\xFF", "http://h/%EF%BF%BD"},
      // A truncated sequence is one replacement character, and the byte that cut it short
      // is read on its own.
      {"http://h/?\xE2\x82", "http://h/?%EF%BF%BD"},
      {"http://h/#\xE2\x82x", "http://h/#%EF%BF%BDx"},
      // Encoded surrogates and overlong forms are invalid byte by byte.
      {"x:\xED\xA0\x80", "x:%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"x:\xC0\xAF", "x:%EF%BF%BD%EF%BF%BD"},
      {std::string("http://h/a\0b", 12), "http://h/a%00b"},
  };
  for (const auto& c : cases) {
    const auto url = qb::Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.href;
    EXPECT_EQ(url->href(), c.href);
  }
  EXPECT_FALSE(qb::Url::parse("http://\xFF/").has_value());
}

TEST(Url, random_inputs_never_crash_and_serialize_stably) {
  // Inputs are drawn from the characters that steer the parser, so most of them reach deep
  // states (authority, IPv6, drive letters, dot segments) rather than failing at once.
  static constexpr std::string_view kAlphabet = "abcAF019:/\\?#@[]%.2eEx|C \t\xC3\xA9\xFF";
  const auto base = qb::Url::parse("http://user@example.com/a/b?q#f");
  ASSERT_TRUE(base.has_value());
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  const char* prefixes[] = {"", "http://", "file:", "file://", "sc://", "x:", "//", "https://["};
  for (int i = 0; i < 4000; ++i) {
    std::string input = prefixes[static_cast<std::size_t>(i) % std::size(prefixes)];
    for (int n = length(rng); n > 0; --n) {
      input += kAlphabet[pick(rng)];
    }
    for (const qb::Url* b : {static_cast<const qb::Url*>(nullptr), &*base}) {
      const auto url = qb::Url::parse(input, b);
      if (!url) {
        continue;
      }
      const auto again = qb::Url::parse(url->href());
      ASSERT_TRUE(again.has_value()) << input << " -> " << url->href();
      EXPECT_EQ(again->href(), url->href()) << input;
    }
  }
}

TEST(UrlPercentEncode, each_set_encodes_exactly_its_characters) {
  // Every character here is in at least one set and out of at least one other.
  const std::string text = "a \"#&'+/:=?@^`{|}~!\xC3\xA9\x7F";
  struct Case {
    qb::PercentEncodeSet set;
    const char* expected;
  };
  const Case cases[] = {
      {qb::PercentEncodeSet::kC0Control, "a \"#&'+/:=?@^`{|}~!%C3%A9%7F"},
      {qb::PercentEncodeSet::kFragment, "a%20%22#&'+/:=?@^%60{|}~!%C3%A9%7F"},
      {qb::PercentEncodeSet::kQuery, "a%20%22%23&'+/:=?@^`{|}~!%C3%A9%7F"},
      {qb::PercentEncodeSet::kSpecialQuery, "a%20%22%23&%27+/:=?@^`{|}~!%C3%A9%7F"},
      {qb::PercentEncodeSet::kPath, "a%20%22%23&'+/:=%3F@%5E%60%7B|%7D~!%C3%A9%7F"},
      {qb::PercentEncodeSet::kUserinfo, "a%20%22%23&'+%2F%3A%3D%3F%40%5E%60%7B%7C%7D~!%C3%A9%7F"},
      {qb::PercentEncodeSet::kComponent, "a%20%22%23%26'%2B%2F%3A%3D%3F%40%5E%60%7B%7C%7D~!%C3%A9%7F"},
      {qb::PercentEncodeSet::kFormUrlencoded,
       "a+%22%23%26%27%2B%2F%3A%3D%3F%40%5E%60%7B%7C%7D%7E%21%C3%A9%7F"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qb::percent_encode(text, c.set), c.expected) << static_cast<int>(c.set);
    // Apart from the form set's '+' for space, decoding undoes every set's encoding.
    if (c.set != qb::PercentEncodeSet::kFormUrlencoded) {
      EXPECT_EQ(qb::percent_decode(qb::percent_encode(text, c.set)), text) << static_cast<int>(c.set);
    }
  }
}

TEST(UrlPercentEncode, decoding_keeps_malformed_escapes_and_yields_bytes) {
  EXPECT_EQ(qb::percent_decode("%41%zz%4"), "A%zz%4");
  EXPECT_EQ(qb::percent_decode("100%"), "100%");
  EXPECT_EQ(qb::percent_decode("%e2%82%AC"), "\xE2\x82\xAC");
  EXPECT_EQ(qb::percent_decode("a%00b"), std::string("a\0b", 3));
  EXPECT_EQ(qb::percent_decode("%FF"), "\xFF");
}

TEST(UrlFormUrlencoded, parses_pairs_as_the_standard_says) {
  struct Case {
    const char* input;
    Pairs expected;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&&", {{"a", ""}}},
      {"a+b=c+d%20e", {{"a b", "c d e"}}},
      {"x=%2B&x=%26", {{"x", "+"}, {"x", "&"}}},
      {"=v&a==b", {{"", "v"}, {"a", "=b"}}},
      {"%zz=%4", {{"%zz", "%4"}}},
      {"%C3%A9=%FF", {{"\xC3\xA9", "\xEF\xBF\xBD"}}},
      {"q=a?b/c#d", {{"q", "a?b/c#d"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qb::parse_form_urlencoded(c.input), c.expected) << c.input;
  }
}

TEST(UrlFormUrlencoded, serializes_and_parses_back) {
  const Pairs pairs = {{"a b", "c&d=e"}, {"~*", "\xC3\xA9+"}, {"", ""}};
  const auto text = qb::serialize_form_urlencoded(pairs);
  EXPECT_EQ(text, "a+b=c%26d%3De&%7E*=%C3%A9%2B&=");
  EXPECT_EQ(qb::parse_form_urlencoded(text), pairs);
  EXPECT_EQ(qb::serialize_form_urlencoded({}), "");
}

} // namespace
