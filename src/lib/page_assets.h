#pragma once

// The pages as they are compiled into the program: every file of the page build, compressed
// with Brotli, and the content-policy hash source of every script. The table itself is
// generated at build time by tools/embed from the page build's output.

#include <cstddef>
#include <span>
#include <string_view>

namespace qb::pages {

struct EmbeddedAsset {
  std::string_view path;       // "/index.html", "/assets/core-1a2b3c.js", ...
  std::string_view compressed; // Brotli stream (RFC 7932)
  std::size_t size = 0;        // uncompressed length
};

struct EmbeddedPages {
  std::span<const EmbeddedAsset> assets;
  // "'sha256-<base64>'" for each script asset, in the order of the script file names.
  std::span<const std::string_view> script_hash_sources;
};

// The pages of this build.
const EmbeddedPages& embedded_pages();

} // namespace qb::pages
