// The update documents read from the network and the cache: manifest.json of
// the update cache, the release document's target entry, the update policy
// with its versions, and URLs (absolute and relative to a base). What the cache manifest reader accepts must be written
// back in its one-line form and read back the same; an accepted URL must
// serialise to a text that parses to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "voxmerin/app_update/manifests.hpp"
#include "voxmerin/app_update/policy.hpp"
#include "voxmerin/app_update/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace au = voxmerin::app_update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto manifest = au::read_cached_update_manifest(text);
  if (manifest) {
    auto again = au::read_cached_update_manifest(au::serialize_cached_update_manifest(*manifest));
    if (!again || !(*again == *manifest)) std::abort();
  } else if (!manifest.error().position) {
    std::abort();
  }

  if (auto document = voxmerin::json::parse(text)) {
    (void)au::read_platform_metadata(*document);
    if (const auto* platforms = document->find("platforms")) {
      if (const auto* entry = platforms->find(au::kUpdateTarget)) (void)au::read_platform_metadata(*entry);
    }
  }
  (void)au::parse_update_policy(text);
  (void)au::parse_date_ver(text);

  static const au::Url base = *au::Url::parse("https://a.example/releases/update-policy.json");
  // What the parser accepts serialises to a text that parses to itself.
  for (auto url : {au::Url::parse(text), au::Url::parse(text, &base)}) {
    if (!url || !url->special()) continue;
    const std::string href = url->href();
    auto again = au::Url::parse(href);
    if (!again || again->href() != href) std::abort();
  }
  return 0;
}
