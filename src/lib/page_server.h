#pragma once

// Answers the web views' requests for pages from the embedded asset table: maps the request
// path to an asset (with the fallbacks that let "/about" and unknown paths land on a page),
// decompresses it, and attaches the content type and the response headers, including the
// content security policy for HTML. Portable and read-only, so any thread may serve.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/page_assets.h"

namespace qb::pages {

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The asset that was served ("/about.html" for a request of "/about"); empty when none.
  std::string asset_path;
};

// The request path reduced to an asset name without its leading "/": one trailing "/"
// removed, percent-escapes decoded, the leading "/" removed, and "index.html" for nothing.
std::string normalise_request_path(std::string_view url_path);

// text/html, text/javascript, text/css, image/png by extension.
std::string_view content_type_for(std::string_view asset_path);

class PageServer {
public:
  explicit PageServer(const EmbeddedPages& pages);

  // The response for a request path (query and fragment already removed by the caller).
  [[nodiscard]] PageResponse serve(std::string_view url_path) const;

  // The asset a request path resolves to after the fallbacks; nullptr only when the table
  // has no "/index.html".
  [[nodiscard]] const EmbeddedAsset* resolve(std::string_view url_path) const;

  // The Content-Security-Policy header value sent with every HTML page.
  [[nodiscard]] const std::string& html_policy() const noexcept { return html_policy_; }

private:
  [[nodiscard]] const EmbeddedAsset* find(std::string_view path) const;

  const EmbeddedPages& pages_;
  std::string html_policy_;
};

} // namespace qb::pages
