/*
 * Supplies the updater's addresses, extra certificate file and public key. Addresses come from the
 * environment when set and otherwise from the build configuration, while the built-in key has no
 * environment override. The environment is read on each call, so nothing is cached here.
 */
#include "voxmerin/app_update/config.hpp"

#include <cstdlib>

#include "build_config.hpp"
#include "voxmerin/update_signature_verifier/verifier.hpp"

namespace voxmerin::app_update {
namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable set to an empty string counts as unset and yields the fallback, so it cannot blank
  // out an address.
  return (value != nullptr && value[0] != '\0') ? std::string(value) : std::string(fallback);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string update_policy_url() { return env_or("VOXMERIN_UPDATE_POLICY_URL", build_config::kUpdatePolicyUrl); }
std::string update_stable_manifest_url() {
  return env_or("VOXMERIN_UPDATE_STABLE_URL", build_config::kUpdateStableUrl);
}
std::string connectivity_probe_url() {
  return env_or("VOXMERIN_CONNECTIVITY_PROBE_URL", build_config::kConnectivityProbeUrl);
}

std::optional<std::filesystem::path> update_extra_ca_file() {
  const char* value = std::getenv("VOXMERIN_UPDATE_CA_FILE");
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::string_view builtin_updater_public_key() { return build_config::kUpdaterPublicKey; }

// Trims the ends and checks the key before returning it as text: " KEY\n" is examined as "KEY".
// Text that is empty or still contains the placeholder marker is reported as not configured.
Result<std::string, std::string> updater_public_key(std::string_view stored) {
  while (!stored.empty() && is_space(stored.front())) stored.remove_prefix(1);
  while (!stored.empty() && is_space(stored.back())) stored.remove_suffix(1);
  if (stored.empty() || stored.find("REPLACE_") != std::string_view::npos) {
    return Err(std::string("the updater public key is not configured for this build"));
  }
  // Decoding serves only as a format check; the decoded form is dropped and the trimmed text is
  // returned.
  if (auto decoded = decode_updater_public_key(stored); !decoded) return Err(std::move(decoded).error());
  return std::string(stored);
}

}  // namespace voxmerin::app_update
