#pragma once

// The validation of the release the updater selected: the release document's
// entry for our target must agree with the updater's choice, name the
// canonical installer exactly, carry a signature for that file and stay
// within the size limits.
//
//   auto release = validate_release_manifest(selected);   // ValidatedRelease or UpdateFailure

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "voxmerin/app_update/manifests.hpp"
#include "voxmerin/app_update/url.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin::app_update {

// What the updater selected: its version, download URL, signature text and
// the whole release document.
struct SelectedRelease {
  std::string version;
  Url download_url;
  std::string signature;
  json::Value document;
};

struct ValidatedRelease {
  std::string version;
  std::string installer_file_name;
  Url installer_url;
  std::string signature;
  std::uint64_t installer_size = 0;
  std::optional<std::uint64_t> blockmap_size;
  bool operator==(const ValidatedRelease&) const = default;
};

Result<ValidatedRelease, UpdateFailure> validate_release_manifest(const SelectedRelease& selected);

// The installer URL must be exact https (already canonical, no credentials,
// query, fragment or '%' in the path) and end in `file_name`.
Result<Url, UpdateFailure> validate_installer_url(std::string_view text, std::string_view file_name);

UpdateFailure release_signature_identity_failure(std::string_view error);

}  // namespace voxmerin::app_update
