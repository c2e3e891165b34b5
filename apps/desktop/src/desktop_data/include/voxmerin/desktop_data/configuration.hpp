#pragma once

// Settings, voice commands with the AI settings, and replacement rules in the
// store: copies for readers, validated saves and resets, the configuration
// that settings profiles carry with its apply and rollback, the import
// generation, the preview-update switch and the one-time matching of an
// earlier installation's microphone.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/records/settings_profile.hpp"

namespace voxmerin {

// The replacements section with the generation it was read at.
struct ReplacementsResult {
  ReplacementsSnapshot replacements;
  std::uint64_t importGeneration = 0;
  bool operator==(const ReplacementsResult&) const = default;
};

// What one recognition job works from.
struct ProcessingSnapshot {
  DesktopSettings settings;
  std::vector<ReplacementRule> replacementRules;
  bool replacementsEnabled = true;
  bool smartInsertion = true;
  bool addPunctuation = true;
  bool capitalizeFirstWord = true;
  bool uppercaseText = false;
  bool addTrailingPeriod = true;
  bool convertNumbers = false;
  bool replaceTypography = false;
  bool operator==(const ProcessingSnapshot&) const = default;
};

// The exportable configuration with the generation it was read at.
struct ConfigurationSnapshot {
  DesktopConfiguration configuration;
  std::uint64_t importGeneration = 0;
  bool operator==(const ConfigurationSnapshot&) const = default;
};

DesktopConfiguration configuration_from_data_file(const DesktopDataFile& file);
// Replaces settings, the commands block, the replacements block and the
// history switch of `file`.
void apply_configuration_to_data_file(DesktopDataFile& file, DesktopConfiguration configuration);

DesktopSettings desktop_data_store_settings(const DesktopDataStore& store);
Result<DesktopSettings, IoError> desktop_data_store_save_settings(DesktopDataStore& store, DesktopSettings settings);

CommandsSnapshot desktop_data_store_commands_snapshot(const DesktopDataStore& store);
Result<CommandsSnapshot, IoError> desktop_data_store_save_commands(DesktopDataStore& store, CommandsSnapshot commands);
// Empties the list and restores the AI defaults, keeping the endpoint, key,
// model and the commands switch.
Result<CommandsSnapshot, IoError> desktop_data_store_reset_commands(DesktopDataStore& store);

ReplacementsResult desktop_data_store_replacements_snapshot(const DesktopDataStore& store);
Result<ReplacementsSnapshot, IoError> desktop_data_store_save_replacements(DesktopDataStore& store,
                                                                           ReplacementsSnapshot replacements);
// The default rules; the switch keeps its stored value.
Result<ReplacementsSnapshot, IoError> desktop_data_store_reset_replacements(DesktopDataStore& store);

ProcessingSnapshot desktop_data_store_processing_snapshot(const DesktopDataStore& store);

ConfigurationSnapshot desktop_data_store_configuration_snapshot(const DesktopDataStore& store);
// Validates and applies an imported configuration with `generation`. An
// empty imported AI key keeps the stored key only when the imported endpoint
// address equals the stored one; otherwise the key is cleared.
Result<DesktopConfiguration, IoError> desktop_data_store_apply_imported_configuration(
    DesktopDataStore& store, DesktopConfiguration configuration, std::uint64_t generation);
// Puts a rollback copy back with its generation and history revision.
Result<DesktopConfiguration, IoError> desktop_data_store_restore_configuration(DesktopDataStore& store,
                                                                               DesktopConfiguration configuration,
                                                                               std::uint64_t generation,
                                                                               std::uint64_t historyRevision);
// Fails with "import generation conflict: expected <e>, actual <a>".
Result<void, IoError> desktop_data_store_check_import_generation(const DesktopDataStore& store, std::uint64_t expected);

Result<bool, IoError> desktop_data_store_toggle_preview_updates(DesktopDataStore& store);

// Matches the microphone of `identity` (or, without one, of the settings)
// against `devices`: by id, else by a label only one device has. True when a
// device was chosen; otherwise the settings fall back to the default device.
bool reconcile_legacy_microphone(DesktopSettings& settings, const std::optional<LegacyMicrophoneIdentity>& identity,
                                 const std::vector<InputDeviceDescriptor>& devices);
// Once after a first-run import: matches and removes the stored identity.
Result<bool, IoError> desktop_data_store_reconcile_legacy_microphone(DesktopDataStore& store,
                                                                     const std::vector<InputDeviceDescriptor>& devices);

template <>
struct json::Record<ReplacementsResult> {
  using T = ReplacementsResult;
  static constexpr std::string_view name = "ReplacementsResult";
  static constexpr auto fields = std::tuple{json::required("replacements", &T::replacements),
                                            json::required("importGeneration", &T::importGeneration)};
};

}  // namespace voxmerin
