#pragma once

// The front end embedded in the program: a table of Brotli-compressed files
// keyed by URL path, generated at build time (voxmerin_embed_assets), and the
// lookup rule by which the voxmerin:// scheme serves a request path.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxmerin {

struct EmbeddedAsset {
  std::string_view path;      // "/index.html", "/_app/version.json", ...
  const unsigned char* data;  // one Brotli stream
  std::size_t size;           // compressed size
  std::size_t original_size;  // size after decompression
};

// The SHA-256 source hash ('sha256-<base64>') of one inline script of a page.
struct PageScriptHash {
  std::string_view path;
  std::string_view hash;
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;  // sorted by path
  std::span<const PageScriptHash> script_hashes;

  // Exact key lookup.
  const EmbeddedAsset* find(std::string_view path) const;
  // The inline-script hashes of one page, in page order.
  std::vector<std::string> hashes_for(std::string_view path) const;
};

// Request path to asset: drop one trailing "/", decode percent-escapes, an
// empty path means "index.html"; try the path, then with ".html" appended,
// then followed by "/index.html", then "index.html" (keys carry a leading "/").
const EmbeddedAsset* resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path);

// Decodes %XX escapes; a malformed escape is kept as it stands.
std::string percent_decode(std::string_view text);

// The file's bytes, decompressed; nullopt when the stream is damaged.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

// Content type chosen from the file extension.
std::string_view mime_type_for_path(std::string_view path);

// The security policy sent with an HTML page: `base` with the page's script
// hashes, the global script hashes and 'nonce-<nonce>' added to script-src,
// and 'nonce-<nonce>' added to style-src.
std::string policy_for_page(std::string_view base, const std::vector<std::string>& page_hashes,
                            const std::vector<std::string>& global_hashes, std::string_view nonce);

// A fresh random nonce (base64 of 16 random bytes).
std::string make_policy_nonce();

}  // namespace voxmerin
