#include "lib/page_server.h"

#include <map>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include "lib/content_policy.h"
#include "platform/page_origin.h"

namespace qb::pages {
namespace {

std::string brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small asset table built the way the embed tool builds it.
class FixturePages {
public:
  explicit FixturePages(const std::map<std::string, std::string>& files,
                        std::vector<std::string_view> hashes = {})
      : hashes_(std::move(hashes)) {
    for (const auto& [path, text] : files) {
      compressed_.push_back(brotli(text));
      paths_.push_back(path);
      sizes_.push_back(text.size());
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      assets_.push_back({paths_[i], compressed_[i], sizes_[i]});
    }
    pages_ = {assets_, hashes_};
  }
  const EmbeddedPages& pages() const { return pages_; }
  std::vector<EmbeddedAsset>& assets() { return assets_; }

private:
  std::vector<std::string> paths_;
  std::vector<std::string> compressed_;
  std::vector<std::size_t> sizes_;
  std::vector<EmbeddedAsset> assets_;
  std::vector<std::string_view> hashes_;
  EmbeddedPages pages_;
};

const std::map<std::string, std::string> kFiles = {
    {"/index.html", "<p>startup</p>"},
    {"/client.html", "<p>client</p>"},
    {"/about.html", "<p>about</p>"},
    {"/docs/index.html", "<p>docs</p>"},
    {"/assets/core-a1.js", "export const core = 1;"},
    {"/quenbrastile-mark.png", std::string("\x89PNG\r\n\x1a\n", 8)},
    {"/a b.css", "p{}"},
};

TEST(RequestPath, is_normalised_before_lookup) {
  struct Case {
    std::string_view path;
    std::string_view normalised;
  };
  const Case cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"//", "index.html"},
      {"/about", "about"},
      {"/about/", "about"},
      {"/about//", "about/"},
      {"/%61bout.html", "about.html"},
      {"/a%20b.css", "a b.css"},
      {"/%2Fclient.html", "/client.html"},
      {"/100%", "100%"},
      {"/%zz", "%zz"},
      {"about.html", "about.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_request_path(c.path), c.normalised) << '"' << c.path << '"';
  }
}

TEST(PageServer, resolves_paths_with_the_fallbacks) {
  FixturePages fixture(kFiles);
  PageServer server(fixture.pages());
  struct Case {
    std::string_view request;
    std::string_view served;
    std::string_view content_type;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/client.html", "/client.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/about/", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/%61bout.html", "/about.html", "text/html"},
      {"/a%20b.css", "/a b.css", "text/css"},
      {"/assets/core-a1.js", "/assets/core-a1.js", "text/javascript"},
      {"/quenbrastile-mark.png", "/quenbrastile-mark.png", "image/png"},
      // Unknown paths land on the startup page, so a missing script gets HTML and fails to load.
      {"/assets/missing-00.js", "/index.html", "text/html"},
      {"/../client.html", "/index.html", "text/html"},
      {"/%2Fclient.html", "/index.html", "text/html"},
      {"/CLIENT.HTML", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto response = server.serve(c.request);
    EXPECT_EQ(response.status, 200) << c.request;
    EXPECT_EQ(response.asset_path, c.served) << c.request;
    EXPECT_EQ(response.content_type, c.content_type) << c.request;
    EXPECT_EQ(response.body, kFiles.at(std::string(c.served))) << c.request;
  }
}

TEST(PageServer, sends_the_policy_with_html_only_and_the_origin_with_everything) {
  const std::vector<std::string_view> hashes{"'sha256-AAAA'", "'sha256-BBBB'"};
  FixturePages fixture(kFiles, hashes);
  PageServer server(fixture.pages());
  auto header = [](const PageResponse& r, std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const auto& [key, value] : r.headers) {
      if (key == name) {
        EXPECT_FALSE(found.has_value()) << "duplicate header " << name;
        found = value;
      }
    }
    return found;
  };
  for (std::string_view path :
       {"/", "/about", "/assets/core-a1.js", "/quenbrastile-mark.png", "/a%20b.css"}) {
    const auto response = server.serve(path);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), platform::kPageOrigin) << path;
    EXPECT_EQ(header(response, "Content-Security-Policy").has_value(), response.content_type == "text/html")
        << path;
  }
  const auto csp = header(server.serve("/client.html"), "Content-Security-Policy");
  ASSERT_TRUE(csp.has_value());
  const auto parsed = policy::parse(*csp);
  const auto* script_src = policy::find(parsed, "script-src");
  ASSERT_NE(script_src, nullptr);
  EXPECT_EQ(*script_src, (std::vector<std::string>{"'self'", "'sha256-AAAA'", "'sha256-BBBB'"}));
  const auto* ancestors = policy::find(parsed, "frame-ancestors");
  ASSERT_NE(ancestors, nullptr);
  EXPECT_EQ(*ancestors, (std::vector<std::string>{"'none'"}));
}

TEST(PageServer, answers_not_found_only_without_a_startup_page) {
  FixturePages fixture(std::map<std::string, std::string>{{"/about.html", "about"}});
  PageServer server(fixture.pages());
  EXPECT_EQ(server.serve("/about").status, 200);
  const auto response = server.serve("/");
  EXPECT_EQ(response.status, 404);
  EXPECT_TRUE(response.body.empty());
}

TEST(PageServer, refuses_to_serve_a_damaged_asset) {
  FixturePages fixture(std::map<std::string, std::string>{{"/index.html", "<p>startup page</p>"}});
  fixture.assets()[0].size += 1; // the recorded length no longer matches the stream
  PageServer server(fixture.pages());
  const auto response = server.serve("/");
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(response.body.empty());
}

std::string decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(asset.compressed.size(),
                                    reinterpret_cast<const std::uint8_t*>(asset.compressed.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_DECODER_RESULT_SUCCESS);
  return out;
}

// The table compiled into this build: the sixteen files of the page build (or of the stand-in
// pages), each script's hash computed over its uncompressed bytes, in script-name order.
TEST(EmbeddedPages, hold_every_page_and_one_hash_per_script) {
  ASSERT_GE(sodium_init(), 0);
  const auto& pages = embedded_pages();
  EXPECT_EQ(pages.assets.size(), 16U);
  std::vector<std::pair<std::string, std::string>> scripts; // file name, hash source
  for (const auto& asset : pages.assets) {
    const std::string bytes = decompress(asset);
    ASSERT_EQ(bytes.size(), asset.size) << asset.path;
    if (asset.path.ends_with(".js")) {
      unsigned char digest[crypto_hash_sha256_BYTES];
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
      sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
      const auto slash = asset.path.rfind('/');
      scripts.emplace_back(std::string(asset.path.substr(slash + 1)), "'sha256-" + std::string(b64) + "'");
    }
  }
  std::sort(scripts.begin(), scripts.end());
  ASSERT_EQ(scripts.size(), 7U);
  ASSERT_EQ(pages.script_hash_sources.size(), scripts.size());
  for (std::size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(pages.script_hash_sources[i], scripts[i].second) << scripts[i].first;
    EXPECT_EQ(pages.script_hash_sources[i].size(), 53U);
  }
  for (std::string_view page :
       {"/index.html", "/client.html", "/about.html", "/update.html", "/quenbrastile-mark.png"}) {
    EXPECT_TRUE(std::any_of(pages.assets.begin(), pages.assets.end(), [page](const EmbeddedAsset& a) {
      return a.path == page;
    })) << page;
  }
}

} // namespace
} // namespace qb::pages
