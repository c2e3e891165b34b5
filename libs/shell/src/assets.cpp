/*
 * Turns a requested path into an embedded file, and prepares what is needed to serve it: the
 * unpacked bytes, the MIME type and a content security policy for the page. resolve_asset decodes
 * the path and looks it up in the table, decompress_asset unpacks the entry found, and
 * policy_for_page merges script hashes and a nonce into a base policy. Lookups return pointers
 * into the table, so these stay valid only as long as its entries do.
 */
#include <voxmerin/shell/assets.hpp>

#include <brotli/decode.h>
#include <glib.h>

#include <algorithm>
#include <sys/random.h>

namespace voxmerin {

// The binary search needs `assets` sorted by path in plain string order; an unsorted table would
// make existing files seem absent. lower_bound yields the first path not less than the one sought,
// hence the equality check.
const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

// Scans the whole list because one page may have several hashes; the result is empty when it has
// none.
std::vector<std::string> EmbeddedAssetTable::hashes_for(std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& h : script_hashes) {
    if (h.path == path) out.emplace_back(h.hash);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// "%41" becomes 4 * 16 + 1 = 65, "A". A percent sign without two hex digits after it, as in "%zz"
// or a trailing "%4", is copied unchanged rather than rejected.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Tries the exact path, then ".html", then "/index.html" below it, and last the root page, so null
// means the table has no "/index.html" either. For "/settings/" the order is "/settings",
// "/settings.html", "/settings/index.html", "/index.html".
const EmbeddedAsset* resolve_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  // A request for "/" is empty by now; filling it in also keeps the front() call below valid.
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (const EmbeddedAsset* asset = table.find(candidate)) return asset;
  }
  return nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  // Holds the buffer's capacity going in and the number of bytes written coming out. A stream that
  // is too long fails in the decoder, and one that is too short is caught by comparing this count
  // with original_size.
  size_t decoded = out.size();
  if (asset.original_size == 0) return out;
  if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.original_size) {
    return std::nullopt;
  }
  return out;
}

// Matches the text after the last dot, case-sensitively; a path with no dot or an unlisted
// extension gets the generic binary type.
std::string_view mime_type_for_path(std::string_view path) {
  const size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry types[] = {
      {"html", "text/html"},       {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},  {"css", "text/css"},          {"json", "application/json"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
      {"webp", "image/webp"},      {"woff2", "font/woff2"},      {"woff", "font/woff"},
      {"ttf", "font/ttf"},         {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"map", "application/json"}, {"wav", "audio/wav"},         {"webmanifest", "application/manifest+json"},
  };
  for (const auto& e : types) {
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

// Rebuilds the policy directive by directive, adding the hashes and nonce to script-src and the
// nonce alone to style-src. With hash H and nonce N, "script-src 'self'" becomes "script-src
// 'self' H 'nonce-N'". Empty segments, as in ";;", are dropped.
std::string policy_for_page(std::string_view base, const std::vector<std::string>& page_hashes,
                            const std::vector<std::string>& global_hashes, std::string_view nonce) {
  std::string script_extra;
  for (const auto& h : page_hashes) script_extra += " " + h;
  for (const auto& h : global_hashes) script_extra += " " + h;
  script_extra += " 'nonce-" + std::string(nonce) + "'";
  const std::string style_extra = " 'nonce-" + std::string(nonce) + "'";

  std::string out;
  bool saw_script = false, saw_style = false;
  size_t start = 0;
  while (start < base.size()) {
    size_t end = base.find(';', start);
    if (end == std::string_view::npos) end = base.size();
    std::string directive(base.substr(start, end - start));
    const size_t first = directive.find_first_not_of(' ');
    if (first != std::string::npos) {
      directive = directive.substr(first);
      while (!directive.empty() && directive.back() == ' ') directive.pop_back();
      // When the directive has no sources, find returns npos and substr takes the whole text, so a
      // bare "script-src" still matches.
      const std::string name = directive.substr(0, directive.find(' '));
      if (name == "script-src") {
        directive += script_extra;
        saw_script = true;
      } else if (name == "style-src") {
        directive += style_extra;
        saw_style = true;
      }
      if (!out.empty()) out += "; ";
      out += directive;
    }
    start = end + 1;
  }
  // Without a directive of its own the page would fall back to default-src, where the nonce is not
  // listed, so a missing one is added, starting from 'self'.
  if (!saw_script) out += std::string(out.empty() ? "" : "; ") + "script-src 'self'" + script_extra;
  if (!saw_style) out += std::string(out.empty() ? "" : "; ") + "style-src 'self'" + style_extra;
  return out;
}

std::string make_policy_nonce() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has. The 16 bytes encode to 24 base64 characters.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  gchar* b64 = g_base64_encode(bytes, sizeof bytes);
  std::string out(b64);
  g_free(b64);
  return out;
}

}  // namespace voxmerin
