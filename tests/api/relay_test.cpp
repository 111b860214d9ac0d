/*
 * Pins down which desktop requests are relayed to the service origin, with which query and body,
 * and which answer texts are handed back. Request tests go through validate(), which joins a
 * method, a path and an optional body to one fixed origin and yields either a URL to send or an
 * error with a fixed sentence; the URL rules are also tried on build_service_url directly. Long
 * tables hold accepted and refused values close to the limits, so a changed limit needs its
 * neighbouring rows changed too. The tests share nothing but constants and can run in any order.
 */
#include "api/relay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qb::api {
namespace {

using enum DesktopMethod;

const Url& origin() {
  // Parsed once, on the first call, and kept for the rest of the run, so the returned reference
  // stays valid. The result is dereferenced unchecked, so the literal must remain an origin the
  // parser accepts.
  static const Url url = *parse_service_origin("https://quenbrastile.test");
  return url;
}

// The parentheses matter in these constants: std::string{20, 'P'} with braces would be a
// two-character string, not twenty letters.
const std::string kPost20(20, 'P');                        // shortest postId, requestId, memberId
const std::string kPost64(64, 'a');                        // longest
// Four characters plus sixteen make the minimum of 20. "-" is legal here but not in a post id: the
// table below refuses a post id of 19 letters and a "-".
const std::string kPlayer = "Ab-_" + std::string(16, 'x'); // 20 characters with "-" and "_"
// The longest player id that passes; the table refuses one of 129 characters.
const std::string kPlayer128(128, 'z');

struct Case {
  DesktopMethod method;
  std::string path;
  bool allowed;
};

std::string describe(DesktopMethod method) {
  // Used in failure messages only. Whatever is neither kGet nor kPost prints as DELETE, so a
  // further method would need its own branch here.
  return method == kGet ? "GET" : method == kPost ? "POST" : "DELETE";
}

// Leaving out the body means no body at all, which differs from RequestBody{""}: a POST without a
// body passes, while one with empty text is refused.
Outcome<ValidatedRequest> validate(DesktopMethod method, const std::string& path,
                                   std::optional<RequestBody> body = {}) {
  return validate_desktop_request(origin(), DesktopRequest{method, path, std::move(body)});
}

TEST(AllowList, relays_every_listed_request_and_nothing_near_it) {
  // Rows come in pairs around each limit. A match id passes at 4 characters ("a_b1") and at 32 (31
  // letters and "_"), and fails at 3 and at 33. Post ids pass at 20 and 64 and fail at 19 and 65.
  // The "%41" row would decode to 20 plain letters, a legal id, so its refusal can only come from
  // the percent sign; likewise the id with an accented letter is long enough and fails on its
  // characters alone.
  const std::vector<Case> cases{
      // Every row, with the shapes of its placeholders at their edges.
      {kGet, "/api/health", true},
      {kGet, "/api/lfg/inbox", true},
      {kGet, "/api/lfg/posts", true},
      {kPost, "/api/lfg/posts", true},
      {kGet, "/api/community/handle?handle=abc", true},
      {kGet, "/api/community/handle?handle=" + std::string(24, 'a'), true},
      {kGet, "/api/account/export", true},
      {kGet, "/api/matches/EUW1_1234", true},
      {kGet, "/api/matches/a_b1", true},
      {kGet, "/api/matches/" + std::string(31, 'a') + "_", true},
      {kPost, "/api/player/lookup", true},
      {kGet, "/api/lfg/posts/" + kPost20, true},
      {kGet, "/api/lfg/posts/" + kPost64, true},
      {kPost, "/api/lfg/requests/" + kPost20, true},
      {kGet, "/api/player/" + kPlayer + "/sync", true},
      {kPost, "/api/player/" + kPlayer128 + "/sync", true},
      {kGet, "/api/desktop/v2/companion?view=index", true},
      {kGet, "/api/desktop/v2/auth/session", true},
      {kGet, "/api/desktop/v2/player/" + kPlayer, true},
      {kGet, "/api/lfg/posts/" + kPost20 + "/messages", true},
      {kPost, "/api/lfg/posts/" + kPost20 + "/messages", true},
      {kPost, "/api/lfg/posts/" + kPost20 + "/request", true},
      {kPost, "/api/lfg/posts/" + kPost20 + "/realtime-token", true},
      {kPost, "/api/desktop/v2/auth/sign-in", true},
      {kPost, "/api/desktop/v2/auth/sign-up", true},
      {kPost, "/api/desktop/v2/auth/sign-out", true},
      {kPost, "/api/desktop/v2/auth/request-password-reset", true},
      {kPost, "/api/desktop/v2/auth/change-password", true},
      {kPost, "/api/desktop/v2/auth/update-email", true},
      {kPost, "/api/desktop/v2/auth/send-verification", true},
      {kPost, "/api/desktop/v2/auth/verify-email", true},
      {kPost, "/api/desktop/v2/auth/delete-account", true},
      {kDelete, "/api/lfg/posts/" + kPost20 + "/members/" + kPost64, true},
      // A dot-dot segment is resolved by URL parsing before the segments are checked.
      {kGet, "/api/x/../health", true},
      {kGet, "/api/./health", true},

      // Wrong method.
      {kPost, "/api/health", false},
      {kDelete, "/api/health", false},
      {kDelete, "/api/lfg/posts/" + kPost20, false},
      {kGet, "/api/desktop/v2/auth/sign-in", false},
      {kGet, "/api/lfg/posts/" + kPost20 + "/request", false},
      {kPost, "/api/desktop/v2/auth/session", false},
      // Paths near the listed ones.
      {kGet, "/api/health/", false},
      {kGet, "/api//health", false},
      {kGet, "/api/Health", false},
      {kGet, "/API/health", false},
      {kGet, "/api", false},
      {kGet, "/api/lfg/posts/" + kPost20 + "/members", false},
      {kGet, "/api/desktop/v2/auth/unknown", false},
      // Percent-encoded segments are refused even when they decode to a listed path.
      {kGet, "/api/%68ealth", false},
      {kGet, "/api/lfg%2Fposts", false},
      {kGet, "/api/lfg/posts/" + std::string(19, 'a') + "%41", false},
      // Identifier shapes.
      {kGet, "/api/lfg/posts/" + std::string(19, 'a'), false},
      {kGet, "/api/lfg/posts/" + std::string(65, 'a'), false},
      {kGet, "/api/lfg/posts/" + std::string(19, 'a') + "-", false},
      {kGet, "/api/player/" + std::string(19, 'a') + "/sync", false},
      {kGet, "/api/player/" + std::string(129, 'a') + "/sync", false},
      {kGet, "/api/player/" + std::string(19, 'a') + "./sync", false},
      {kGet, "/api/matches/abcd", false}, // no "_"
      {kGet, "/api/matches/a_b", false},  // too short
      {kGet, "/api/matches/" + std::string(32, 'a') + "_", false},
      {kGet, "/api/matches/EUW1-1234_5", false},
      {kGet, "/api/desktop/v2/player/caf\xC3\xA9" + std::string(20, 'a'), false},
  };
  for (const auto& c : cases) {
    const auto result = validate(c.method, c.path);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_EQ(result.has_value(), c.allowed) << describe(c.method) << " " << c.path;
    // error() may be read only when there is no value. A row that was wrongly let through has
    // already been reported above, so it is skipped here.
    if (!c.allowed && !result) {
      // A refused row must fail the allow-list itself. A path turned down earlier as malformed
      // gives kPathNotAllowed instead and belongs in the ServiceUrl list.
      EXPECT_EQ(result.error().text(), kRequestNotAllowed) << c.path;
    }
  }
}

TEST(AllowList, applies_each_query_rule_exactly) {
  const std::string player = "/api/desktop/v2/player/" + kPlayer;
  const std::string companion = "/api/desktop/v2/companion?";
  // Holds the five parameters an overview needs, each with a legal value, so a row that appends
  // one more parameter fails for that parameter alone.
  const std::string overview = "view=overview&asOf=2025-01-01T00:00:00Z&patch=14.23&teams=8&platform=EUW1";
  // Values are judged after decoding: "%2B1" becomes "+1" and "+1" becomes " 1", and neither is a
  // plain number. 4294967296 is 2^32, which would wrap to the legal offset 0 in 32 bits, so the
  // row catches a parser that ignores overflow. A bare "?" passes for a player, whose parameters
  // are all optional, but fails for a path that takes no query.
  const std::vector<std::pair<std::string, bool>> cases{
      // No query at all where none is allowed; "?" alone is a query.
      {"/api/health?", false},
      {"/api/health?x=1", false},
      {"/api/lfg/posts/" + kPost20 + "?", false},
      // Party board: nothing, or exactly one platform of 2 to 12 letters or digits.
      {"/api/lfg/posts?", true},
      {"/api/lfg/posts?platform=EUW1", true},
      {"/api/lfg/posts?platform=abcdefghijkl", true},
      {"/api/lfg/posts?platform=E", false},
      {"/api/lfg/posts?platform=abcdefghijklm", false},
      {"/api/lfg/posts?platform=EUW1&platform=NA1", false},
      {"/api/lfg/posts?platform=EUW1&extra=1", false},
      {"/api/lfg/posts?Platform=EUW1", false},
      {"/api/lfg/posts?platform=EU-W", false},
      // Handle.
      {"/api/community/handle?handle=ab", false},
      {"/api/community/handle?handle=" + std::string(25, 'a'), false},
      {"/api/community/handle?handle=a_b", true},
      {"/api/community/handle?handle=a+b", false}, // "+" is a space
      {"/api/community/handle", false},
      {"/api/desktop/v2/companion", false},
      {"/api/community/handle?handle=abc&x=1", false},
      // Player history.
      {player + "?limit=200&offset=0&days=3650", true},
      {player + "?limit=0", false},
      {player + "?limit=201", false},
      {player + "?offset=100000", true},
      {player + "?offset=100001", false},
      {player + "?days=0", false},
      {player + "?days=3651", false},
      {player + "?placementMin=1&placementMax=16", true},
      {player + "?placementMin=16&placementMax=1", true}, // values are not compared
      {player + "?placementMin=%2B1", false},
      {player + "?placementMin=+1", false},
      {player + "?placementMin=17", false},
      {player + "?placementMin=-1", false},
      {player + "?limit=0010", true}, // leading zeros allowed
      {player + "?limit=99999999999999999999", false},
      {player + "?offset=4294967296", false}, // overflows 32 bits
      {player + "?champion=Kai%27Sa", true},
      {player + "?champion=Dr.+Mundo", true},
      {player + "?champion=" + std::string(64, 'a'), true},
      {player + "?champion=" + std::string(65, 'a'), false},
      {player + "?champion=", false},
      {player + "?champion=%09x", false},
      {player + "?champion=%C2%85x", false}, // U+0085 is a control character
      {player + "?champion=%C3%A9", true},
      {player + "?limit=5&limit=6", false},
      {player + "?unknown=1", false},
      {player + "?", true},
      // Companion.
      {companion + "view=index", true},
      {companion + "view=index&patch=14.1", false},
      {companion + "view=Index", false},
      {companion + "patch=14.1", false},
      {companion + overview, true},
      {companion + overview + "&champion=1", false},
      {companion + "view=detail&asOf=2025-01-01T00:00:00Z&patch=1.2&teams=16&platform=all&champion=99999",
       true},
      {companion + "view=detail&asOf=2025-01-01T00:00:00Z&patch=1.2&teams=16&platform=all", false},
      {companion + "view=detail&asOf=2025-01-01T00:00:00Z&patch=1.2&teams=16&platform=all&champion=0", false},
      {companion + "view=detail&asOf=2025-01-01T00:00:00Z&patch=1.2&teams=16&platform=all&champion=100000",
       false},
      {companion + "view=overview&asOf=2025-01-01&patch=14.23&teams=8&platform=EUW1",
       false}, // asOf too short
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=14&teams=8&platform=EUW1", false}, // patch
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=123.1&teams=8&platform=EUW1", false},
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=14.23&teams=1&platform=EUW1", false},
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=14.23&teams=17&platform=EUW1", false},
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=14.23&teams=8&platform=euw1", false},
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=14.23&teams=8&platform=ALL", true},
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=14.23&teams=8&platform=EUWEST1", false},
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=14.23&teams=8&platform=E", false},
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=14.23&teams=8&platform=all", true},
      {companion + "view=overview&asOf=2025-01-01T00:00:00Z&patch=14.23&teams=8&team=8", false},
  };
  for (const auto& [path, allowed] : cases) {
    // Every row is a GET, and only the verdict is compared, not the error text.
    EXPECT_EQ(validate(kGet, path).has_value(), allowed) << path;
  }
}

TEST(AllowList, forwards_a_query_as_written_after_checking_its_decoded_form) {
  // "%27" decodes to an apostrophe, which the champion rule accepts. The check works on the
  // decoded value, but the service must receive the spelling the caller used.
  const auto result = validate(kGet, "/api/desktop/v2/player/" + kPlayer + "?champion=Kai%27Sa&limit=50");
  ASSERT_TRUE(result);
  // Comparing the whole href would expose a query rebuilt from its decoded parts, where "%27"
  // could come out as a bare apostrophe.
  EXPECT_EQ(result->url.href(),
            "https://quenbrastile.test/api/desktop/v2/player/" + kPlayer + "?champion=Kai%27Sa&limit=50");
}

TEST(ServiceUrl, refuses_paths_that_could_leave_the_origin_or_hide_characters) {
  // These have to be caught in the text as given. Under the URL standard a leading "//" names a
  // new host, a backslash counts as a slash in https URLs, and tabs and newlines are dropped, so a
  // parsed URL would no longer show them. The last entry is 2,049 characters long with its slash.
  const std::vector<std::string> refused{
      "",
      "api/health",
      "//evil.test/api/health",
      "/api/health#fragment",
      "/api\\health",
      "/api/he\talth",
      "/api/he\nalth",
      "/api/\x7F",
      "/api/\xC2\x80",
      "/" + std::string(2048, 'a'),
  };
  for (const auto& path : refused) {
    const auto result = build_service_url(origin(), path);
    // ASSERT, because the next line reads error(), which exists only on a refusal.
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().text(), kPathNotAllowed);
    // The relay gives the same sentence for these.
    EXPECT_EQ(validate(kGet, path).error().text(), kPathNotAllowed) << path;
  }
  // Slash plus 2,047 letters is 2,048 characters, the longest path accepted.
  EXPECT_TRUE(build_service_url(origin(), "/" + std::string(2047, 'a')));
  // A space is not among the refused characters; it is encoded as "%20" instead.
  EXPECT_EQ(build_service_url(origin(), "/api/x y")->href(), "https://quenbrastile.test/api/x%20y");

  // An origin with a port keeps it; the default port counts as that port.
  const Url with_port = *parse_service_origin("https://127.0.0.1:8443/");
  // The origin was given with a trailing slash and the path starts with one, yet the result has a
  // single slash between them.
  EXPECT_EQ(build_service_url(with_port, "/api/health")->href(), "https://127.0.0.1:8443/api/health");
  const Url default_port = *parse_service_origin("https://quenbrastile.test:443");
  // 443 is the default port of https, so the href leaves it out.
  EXPECT_EQ(build_service_url(default_port, "/api/health")->href(), "https://quenbrastile.test/api/health");
  // The leading slash ends the host part, so "@evil.test" is only path text. Without that slash,
  // everything before the "@" would be read as user information and evil.test as the host.
  EXPECT_EQ(build_service_url(origin(), "/@evil.test/")->hostname(), "quenbrastile.test");
}

TEST(RequestBody, only_post_carries_a_bounded_body) {
  // The same GET passes without a body, so the body is the only reason for this refusal.
  EXPECT_EQ(validate(kGet, "/api/health", RequestBody{"{}"}).error().text(), kBodyNotAllowed);
  EXPECT_EQ(
      validate(kDelete, "/api/lfg/posts/" + kPost20 + "/members/" + kPost20, RequestBody{"1"}).error().text(),
      kBodyNotAllowed);
  // The body is checked before the path.
  EXPECT_EQ(validate(kGet, "//bad", RequestBody{"{}"}).error().text(), kBodyNotAllowed);
  EXPECT_TRUE(validate(kPost, "/api/player/lookup", RequestBody{R"({"riotId":"a#b"})"}));
  // A POST need not carry a body.
  EXPECT_TRUE(validate(kPost, "/api/player/lookup"));

  // A body of exactly 65,536 bytes passes; one more byte is refused, and so is no text at all.
  const std::string exact = "\"" + std::string(65536 - 2, 'a') + "\"";
  // Two quotes and 65,534 letters make 65,536 bytes, and the text is a valid JSON string, so only
  // its size is at stake.
  EXPECT_TRUE(validate(kPost, "/api/player/lookup", RequestBody{exact}));
  // The trailing space keeps the JSON valid at 65,537 bytes, so the refusal must come from the
  // size limit, as its own error text confirms.
  EXPECT_EQ(validate(kPost, "/api/player/lookup", RequestBody{exact + " "}).error().text(), kBodyTooLarge);
  EXPECT_EQ(validate(kPost, "/api/player/lookup", RequestBody{""}).error().text(), kBodyInvalid);
}

// An answer is checked and handed on as its own bytes: only the whitespace around the value
// goes, and anything that is not exactly one JSON value is refused.
TEST(AnswerCheck, keeps_the_text_of_one_json_value_and_refuses_anything_else) {
  // Hides the outer Case inside this test. An empty text means the body must be refused; otherwise
  // it is the exact text expected back.
  struct Case {
    std::string body;
    std::optional<std::string> text;
  };
  const std::string records =
      R"([{"matchId":"EUW1_1","kda":2.50,"name":"\u00e9t\u00e9"},{"matchId":"EUW1_2"}])";
  // Rows with a raw NUL pass an explicit length, since a plain literal would end at the NUL: "[",
  // a quote, "a", NUL, "b", a quote and "]" are 7 bytes.
  const Case cases[] = {
      {records, records}, // numbers and escapes keep their spelling
      {" \n\t" + records + "\r\n ", records},
      {"null", "null"},
      {"1.0e3", "1.0e3"},
      {R"("text")", R"("text")"},
      {records + records, std::nullopt},
      {"[1,]", std::nullopt},
      {"{\"a\":1", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"\"\xFF\"", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      // Any number of the JSON grammar passes, whatever its size: the page decides what it
      // means. What JSON.stringify writes for 2^64 comes first.
      {R"({"n":18446744073709552000})", R"({"n":18446744073709552000})"},
      {"[-9223372036854775809,1e400,-1E-400]", "[-9223372036854775809,1e400,-1E-400]"},
      {" 18446744073709551616 ", "18446744073709551616"},
      {"[01]", std::nullopt},
      {"[1.]", std::nullopt},
      {"[-]", std::nullopt},
      // Escapes of any code unit are valid, lone surrogates and NUL included; a raw NUL and a
      // surrogate written as UTF-8 are not.
      {R"(["\ud800","\udc00","a\u0000b"])", R"(["\ud800","\udc00","a\u0000b"])"},
      {R"({"n":1e400,"s":"\ud800"})", R"({"n":1e400,"s":"\ud800"})"},
      {R"(["\ud800)", std::nullopt},
      {R"(["\u12"])", std::nullopt},
      {std::string("[\"a\0b\"]", 7), std::nullopt},
      {std::string("{}\0", 3), std::nullopt},
      {std::string("\0{}", 3), std::nullopt},
      {"[\"\xED\xA0\x80\"]", std::nullopt},
      {"[1e400,]", std::nullopt},
      // Repeated members are JSON; only readers of members refuse them (the session answer).
      {R"({"signedIn":false,"signedIn":true})", R"({"signedIn":false,"signedIn":true})"},
  };
  for (const auto& c : cases) {
    // Compares two optionals, so a wrong verdict and a changed text both fail here.
    EXPECT_EQ(checked_json_text(c.body), c.text) << c.body;
  }
  // Every real answer arrives with room behind it and is checked in place; the room holds
  // whatever the buffer held before, which must never count as part of the answer.
  for (const std::string_view stale : {std::string_view(R"(]}0" 1e400,)"), std::string_view("\0\0\0\0", 4)}) {
    for (const auto& c : cases) {
      std::string roomy = c.body;
      // Fills the buffer well past the body, so that real leftovers lie behind it. For "null", 4
      // bytes grow by 11 at a time to 92 with the first filler, and by 4 at a time to 84 with the
      // second.
      while (roomy.size() < c.body.size() + 80) {
        roomy.append(stale);
      }
      // Cuts the length back while the buffer stays. Only the first leftover byte is overwritten,
      // by the string's own terminator. After the unfinished row {"a":1 the next byte is then "}",
      // which would close the object for a reader that ran past the end.
      roomy.resize(c.body.size());
      // Guards the setup: if the string had given its spare room back, the check below would prove
      // nothing about leftovers.
      ASSERT_GE(roomy.capacity() - roomy.size(), 64U);
      // The move hands over this very buffer with its room and leftovers; a copy would carry only
      // the body. The message therefore uses c.body, not the moved-from string.
      EXPECT_EQ(checked_json_text(std::move(roomy)), c.text) << c.body;
    }
  }
}

TEST(AccountEndpoints, are_the_nine_auth_posts_only) {
  // Takes a validated request, so validate() comes first, and its result is dereferenced
  // unchecked: each path used in this test must be on the allow-list.
  EXPECT_TRUE(is_account_endpoint(*validate(kPost, "/api/desktop/v2/auth/sign-in")));
  EXPECT_TRUE(is_account_endpoint(*validate(kPost, "/api/desktop/v2/auth/delete-account")));
  // Shares the auth path prefix with the account posts, so the prefix alone must not decide.
  EXPECT_FALSE(is_account_endpoint(*validate(kGet, "/api/desktop/v2/auth/session")));
  EXPECT_FALSE(is_account_endpoint(*validate(kPost, "/api/player/lookup")));
}

TEST(Envelopes, have_the_service_error_shape) {
  // The body is compared as text, so member order and spacing count. The parentheses around the
  // braced value are needed because the macro would otherwise split its arguments at the commas
  // inside the braces.
  EXPECT_EQ(
      redirect_blocked_response(),
      (DesktopResponse{
          502,
          R"({"error":{"code":"REMOTE_REDIRECT_BLOCKED","message":"The data service returned an unexpected redirect."}})"}));
  // Same status as the redirect case; only the code and message inside the body tell the two
  // apart.
  EXPECT_EQ(
      invalid_server_response(),
      (DesktopResponse{
          502,
          R"({"error":{"code":"INVALID_SERVER_RESPONSE","message":"Quenbrastile returned an invalid data response."}})"}));
  // The body goes in as raw JSON, giving null and not "null" in quotes, so it must already be one
  // complete JSON value or the envelope around it breaks.
  EXPECT_EQ(desktop_response_json(DesktopResponse{204, "null"}), R"({"status":204,"body":null})");
}

} // namespace
} // namespace qb::api
