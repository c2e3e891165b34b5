#pragma once

// Where updates come from and the key that vouches for them. The addresses
// are build-time settings (CMake cache variables VOXMERIN_UPDATE_POLICY_URL,
// VOXMERIN_UPDATE_STABLE_URL, VOXMERIN_CONNECTIVITY_PROBE_URL), each
// overridable by the environment variable of the same name; their defaults
// point at a closed port on 127.0.0.1, so a build that nobody configured
// contacts no public host. The updater public key is fixed at build time
// (VOXMERIN_UPDATER_PUBLIC_KEY) and has no override: the default is the
// repository's TEST-ONLY key (tests/fixtures/update-keys).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/common/result.hpp"

namespace voxmerin::app_update {

// The update policy document (".../releases/update-policy.json").
std::string update_policy_url();
// The stable channel's release document (".../releases/latest.json").
std::string update_stable_manifest_url();
// An https endpoint that answers 204 to a GET.
std::string connectivity_probe_url();
// VOXMERIN_UPDATE_CA_FILE: one more trusted root for the update requests and
// the probe. For tests; it never turns verification off.
std::optional<std::filesystem::path> update_extra_ca_file();

// The build's key text as stored (base64 of the minisign public key text,
// with one trailing line feed).
std::string_view builtin_updater_public_key();
// The key text, trimmed and checked: "the updater public key is not
// configured" for an empty text or a "REPLACE_" placeholder, else the
// decoder's error for a text that is not a minisign public key.
Result<std::string, std::string> updater_public_key(std::string_view stored = builtin_updater_public_key());

}  // namespace voxmerin::app_update
