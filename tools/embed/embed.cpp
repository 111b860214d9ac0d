// Build-time tool: compresses every file of the page build with Brotli and writes a C++
// source that holds the compressed bytes, the asset table and the content-policy hash source
// of every script ("'sha256-<base64>'" over the uncompressed bytes).
//
//   qb_embed <pages directory> <output .cpp>
//
// The output is rewritten only when its text changes, so an unchanged page build does not
// recompile the program.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <sodium.h>

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string path; // "/assets/core-abc.js"
  std::string bytes;
  std::string compressed;
};

bool read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return in.good() || in.eof();
}

bool compress(const std::string& input, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) {
    size = input.size() + 1024;
  }
  out.assign(size, '\0');
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                            reinterpret_cast<const std::uint8_t*>(input.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) == BROTLI_FALSE) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// A string literal with every byte that is not plain printable ASCII written as a
// three-digit octal escape (three digits, so a following digit cannot extend it).
void write_literal(std::ostream& out, const std::string& bytes) {
  std::size_t column = 0;
  out << '"';
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++column;
    } else {
      // Three octal digits always, so that a following digit is never read as part of the escape.
      out << '\\' << static_cast<char>('0' + ((c >> 6) & 7)) << static_cast<char>('0' + ((c >> 3) & 7))
          << static_cast<char>('0' + (c & 7));
      column += 4;
    }
  }
  out << '"';
}

std::string escape_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qb_embed <pages directory> <output .cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "qb_embed: libsodium could not be initialised\n";
    return 1;
  }
  const fs::path root(argv[1]);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "qb_embed: not a directory: " << root << "\n";
    return 1;
  }

  std::vector<Asset> assets;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto relative = fs::relative(it->path(), root).generic_string();
    // Hidden files (editor droppings, the page build's own manifests) are not pages.
    if (it->path().filename().string().starts_with('.')) {
      if (it->is_directory()) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (!it->is_regular_file()) {
      continue;
    }
    Asset asset;
    asset.path = "/" + relative;
    if (!read_file(it->path(), asset.bytes) || !compress(asset.bytes, asset.compressed)) {
      std::cerr << "qb_embed: could not read or compress " << relative << "\n";
      return 1;
    }
    assets.push_back(std::move(asset));
  }
  if (ec) {
    std::cerr << "qb_embed: could not list " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
  if (std::none_of(assets.begin(), assets.end(), [](const Asset& a) { return a.path == "/index.html"; })) {
    std::cerr << "qb_embed: the pages have no index.html\n";
    return 1;
  }

  // Script hashes in the order of the script file names.
  std::vector<const Asset*> scripts;
  for (const auto& asset : assets) {
    if (asset.path.ends_with(".js")) {
      scripts.push_back(&asset);
    }
  }
  std::sort(scripts.begin(), scripts.end(), [](const Asset* a, const Asset* b) {
    return fs::path(a->path).filename().string() < fs::path(b->path).filename().string();
  });

  std::ostringstream out;
  out << "// Generated by tools/embed from the page build; do not edit.\n"
         "#include \"lib/page_assets.h\"\n\n"
         "namespace qb::pages {\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].path << ": " << assets[i].bytes.size() << " bytes, "
        << assets[i].compressed.size() << " compressed\n";
    out << "constexpr char kAsset" << i << "[] =\n    ";
    write_literal(out, assets[i].compressed);
    out << ";\n\n";
  }
  out << "constexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {\"" << escape_path(assets[i].path) << "\", {kAsset" << i << ", sizeof kAsset" << i
        << " - 1}, " << assets[i].bytes.size() << "},\n";
  }
  out << "};\n\n";
  out << "constexpr std::string_view kScriptHashSources[] = {\n";
  for (const auto* script : scripts) {
    out << "    \"" << hash_source(script->bytes) << "\", // " << script->path << "\n";
  }
  if (scripts.empty()) {
    out << "    \"\",\n";
  }
  out << "};\n\n} // namespace\n\n"
         "const EmbeddedPages& embedded_pages() {\n"
         "  static const EmbeddedPages pages{kAssets, std::span<const std::string_view>(kScriptHashSources, "
      << scripts.size()
      << ")};\n"
         "  return pages;\n}\n\n} // namespace qb::pages\n";

  const fs::path target(argv[2]);
  std::string existing;
  if (fs::exists(target, ec) && read_file(target, existing) && existing == out.str()) {
    return 0;
  }
  fs::create_directories(target.parent_path(), ec);
  const fs::path temporary = target.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) {
      std::cerr << "qb_embed: could not write " << temporary << "\n";
      return 1;
    }
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::cerr << "qb_embed: could not replace " << target << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
