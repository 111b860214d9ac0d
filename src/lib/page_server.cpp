/*
 * Turns a request path into a complete response from the embedded asset table. serve has resolve
 * pick the asset, unpacks it and labels it by its extension; resolve normalises the path and looks
 * up its candidates with find. The policy text is built once in the constructor, and serving only
 * reads it and the table.
 */
#include "lib/page_server.h"

#include <algorithm>

#include <brotli/decode.h>

#include "lib/content_policy.h"
#include "platform/page_origin.h"
#include "support/url.h"

namespace qb::pages {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Decompresses one asset; false when the stream is damaged or its length is not the
// recorded one, which a correct build never produces.
bool decompress(const EmbeddedAsset& asset, std::string& out) {
  out.assign(asset.size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written; a shorter
  // result would leave zero bytes at the end of the body, hence the comparison below.
  std::size_t decoded = asset.size;
  const auto status = BrotliDecoderDecompress(asset.compressed.size(),
                                              reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  return status == BROTLI_DECODER_RESULT_SUCCESS && decoded == asset.size;
}

} // namespace

std::string normalise_request_path(std::string_view url_path) {
  // The trailing slash goes before decoding and the leading one after it, so an encoded "%2F" at
  // the end stays in the name while one at the front is removed. "/about/" gives "about".
  if (!url_path.empty() && url_path.back() == '/') {
    url_path.remove_suffix(1);
  }
  std::string decoded = percent_decode(url_path);
  if (!decoded.empty() && decoded.front() == '/') {
    decoded.erase(0, 1);
  }
  if (decoded.empty()) {
    return "index.html";
  }
  return decoded;
}

std::string_view content_type_for(std::string_view asset_path) {
  if (ends_with(asset_path, ".html")) {
    return "text/html";
  }
  if (ends_with(asset_path, ".js")) {
    return "text/javascript";
  }
  if (ends_with(asset_path, ".css")) {
    return "text/css";
  }
  if (ends_with(asset_path, ".png")) {
    return "image/png";
  }
  return "application/octet-stream";
}

// Keeps a reference to the table, which must therefore outlive the server.
PageServer::PageServer(const EmbeddedPages& pages) : pages_(pages) {
  std::vector<std::string> hashes(pages.script_hash_sources.begin(), pages.script_hash_sources.end());
  html_policy_ = policy::serialize(policy::production_header_policy(hashes));
}

const EmbeddedAsset* PageServer::find(std::string_view path) const {
  const auto it = std::find_if(pages_.assets.begin(), pages_.assets.end(),
                               [path](const EmbeddedAsset& asset) { return asset.path == path; });
  return it == pages_.assets.end() ? nullptr : &*it;
}

const EmbeddedAsset* PageServer::resolve(std::string_view url_path) const {
  const std::string name = "/" + normalise_request_path(url_path);
  // The order is the precedence: "/about" tries "/about", "/about.html", "/about/index.html" and
  // then "/index.html". Because of the last one, an unknown path is answered with the index page
  // and status 200, not 404.
  for (const auto& candidate : {name, name + ".html", name + "/index.html", std::string("/index.html")}) {
    if (const auto* asset = find(candidate)) {
      return asset;
    }
  }
  return nullptr;
}

PageResponse PageServer::serve(std::string_view url_path) const {
  PageResponse response;
  // Added before the first return, so the 404 and 500 answers carry it too.
  response.headers.emplace_back("Access-Control-Allow-Origin", std::string(platform::kPageOrigin));
  const auto* asset = resolve(url_path);
  if (asset == nullptr) {
    response.status = 404;
    response.content_type = "text/plain";
    return response;
  }
  if (!decompress(*asset, response.body)) {
    response.status = 500;
    response.content_type = "text/plain";
    // decompress has already sized the buffer to the full asset, so it is emptied to keep partial
    // output out of the error answer.
    response.body.clear();
    return response;
  }
  response.asset_path = std::string(asset->path);
  response.content_type = std::string(content_type_for(asset->path));
  if (response.content_type == "text/html") {
    response.headers.emplace_back("Content-Security-Policy", html_policy_);
  }
  return response;
}

} // namespace qb::pages
