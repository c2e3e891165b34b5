/*
 * Turns a selected release into a ValidatedRelease, or into an UpdateFailure at the first check
 * that fails. The platform entry is read again from the raw document and compared with what the
 * updater selected. Only then are the URL, the signature's file identity and the sizes checked,
 * the first two against the file name derived from the version.
 */
#include "voxmerin/app_update/release.hpp"

#include <fmt/format.h>

#include "voxmerin/app_update/failure.hpp"
#include "voxmerin/update_signature_verifier/verifier.hpp"

namespace voxmerin::app_update {
namespace {

UpdateFailure invalid_manifest(std::string_view message) {
  return update_failure_from_text(failure_kind(UpdateFailureVariant::InvalidManifest), message);
}

constexpr std::string_view kExactUrlText =
    "installer URL must be exact HTTPS and end with the canonical release filename";

}  // namespace

UpdateFailure release_signature_identity_failure(std::string_view error) {
  return update_failure_from_text(failure_kind(UpdateFailureVariant::InvalidSignature),
                                  fmt::format("release signature identity is invalid: {}", error));
}

Result<Url, UpdateFailure> validate_installer_url(std::string_view text, std::string_view file_name) {
  auto url = Url::parse(text);
  if (!url) return Err(invalid_manifest(fmt::format("invalid installer URL: {}", url.error())));
  const std::string path = url->path();
  // Comparing href() with the text refuses any URL the parser had to rewrite. The leading slash is
  // tested before rfind, so the last segment always starts after a real slash: "/a/b/x.run" gives
  // "x.run".
  const bool exact = url->scheme() == "https" && url->username().empty() && url->password().empty() && !url->query() &&
                     !url->fragment() && path.find('%') == std::string::npos && url->href() == text &&
                     path.starts_with("/") && std::string_view(path).substr(path.rfind('/') + 1) == file_name;
  if (!exact) return Err(invalid_manifest(kExactUrlText));
  return std::move(url).value();
}

Result<ValidatedRelease, UpdateFailure> validate_release_manifest(const SelectedRelease& selected) {
  const json::Value* platforms = selected.document.find("platforms");
  // A document without "platforms" and one without this target both end as a null entry and share
  // one error.
  const json::Value* entry = platforms != nullptr ? platforms->find(kUpdateTarget) : nullptr;
  if (entry == nullptr) return Err(invalid_manifest(fmt::format("latest.json is missing platforms.{}", kUpdateTarget)));
  auto metadata = read_platform_metadata(*entry);
  if (!metadata) {
    return Err(invalid_manifest(fmt::format("invalid {} metadata: {}", kUpdateTarget, metadata.error().full_text())));
  }
  if (metadata->url != selected.download_url.href() || metadata->signature != selected.signature) {
    return Err(
        invalid_manifest("custom updater metadata disagrees with the URL or signature that the updater selected"));
  }
  std::string file_name = canonical_installer_file_name(selected.version);
  auto url = VOXMERIN_TRY(validate_installer_url(metadata->url, file_name));
  // A mismatch here is reported as InvalidSignature, unlike the other refusals in this function,
  // which are InvalidManifest.
  if (auto identity = check_signature_file_identity(metadata->signature, file_name); !identity) {
    return Err(release_signature_identity_failure(identity.error()));
  }
  if (metadata->size == 0 || metadata->size > kInstallerSizeLimit) {
    return Err(invalid_manifest("installer size is outside the 2 GiB limit"));
  }
  // The block map is optional: an absent size passes, but a stated size of zero is refused.
  if (metadata->blockmapSize && (*metadata->blockmapSize == 0 || *metadata->blockmapSize > kBlockMapSizeLimit)) {
    return Err(invalid_manifest("blockmapSize is outside the 16 MiB limit"));
  }
  return ValidatedRelease{selected.version,    std::move(file_name), std::move(url),
                          metadata->signature, metadata->size,       metadata->blockmapSize};
}

}  // namespace voxmerin::app_update
