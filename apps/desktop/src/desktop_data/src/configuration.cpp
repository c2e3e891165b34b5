/*
 * Moves settings, commands, replacement rules and the history switch between one data file record
 * and the callers, through the store's read and transact calls. Whatever callers hand in as
 * settings, commands or rules is validated before a transaction starts, so a rejected value never
 * touches the stored record. Two pieces of state need extra care: an API key whose stored form
 * could not be read, which a newly entered key replaces, and the import generation, which import
 * and restore set and callers can compare. A last part matches an old microphone identity to the
 * devices now present.
 */
#include "voxmerin/desktop_data/configuration.hpp"
#include "voxmerin/common/result.hpp"

#include <limits>

#include "voxmerin/common/saturating.hpp"
#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/desktop_data/validation.hpp"

namespace voxmerin {
namespace {

// A newly entered key replaces a stored form that could not be read.
void take_ai_settings(DesktopDataFile& file, AiCommandSettings ai) {
  // An empty key means none was entered, so the unreadable stored form is kept and a later save
  // without a key does not lose it.
  if (!ai.apiKey.empty()) file.unreadableStoredApiKey.reset();
  file.commands.ai = std::move(ai);
}

}  // namespace

// Copies the four configurable parts. Of the history only the on/off switch belongs to a
// configuration; the revision and import generation stay with the file.
DesktopConfiguration configuration_from_data_file(const DesktopDataFile& file) {
  return DesktopConfiguration{file.settings, file.commands, file.replacements, file.history.enabled};
}

void apply_configuration_to_data_file(DesktopDataFile& file, DesktopConfiguration configuration) {
  file.settings = std::move(configuration.desktop);
  // The AI settings are moved out before the commands are, because the assignment to file.commands
  // would otherwise consume them. Passing them through take_ai_settings is what clears the
  // unreadable key when a new one arrives.
  AiCommandSettings ai = std::move(configuration.commands.ai);
  file.commands = std::move(configuration.commands);
  take_ai_settings(file, std::move(ai));
  file.replacements = std::move(configuration.replacements);
  file.history.enabled = configuration.historyEnabled;
}

DesktopSettings desktop_data_store_settings(const DesktopDataStore& store) {
  return store.read([](const DesktopDataFile& f) { return f.settings; });
}

Result<DesktopSettings, IoError> desktop_data_store_save_settings(DesktopDataStore& store, DesktopSettings settings) {
  VOXMERIN_TRY(validate_desktop_settings(settings));
  return store.transact([&](DesktopDataFile& f) {
    f.settings = settings;
    return f.settings;
  });
}

CommandsSnapshot desktop_data_store_commands_snapshot(const DesktopDataStore& store) {
  return store.read([](const DesktopDataFile& f) { return f.commands; });
}

Result<CommandsSnapshot, IoError> desktop_data_store_save_commands(DesktopDataStore& store, CommandsSnapshot commands) {
  // Normalizing comes before the check so that validation sees the trigger phrases exactly as they
  // will be stored.
  normalize_trigger_phrases(commands.items);
  VOXMERIN_TRY(validate_voice_commands(commands));
  return store.transact([&](DesktopDataFile& f) {
    AiCommandSettings ai = commands.ai;
    f.commands = commands;
    take_ai_settings(f, std::move(ai));
    return f.commands;
  });
}

// Removes all command items and puts the AI settings back to their defaults, except the base URL,
// key and model, which the user would have to enter again. The unreadable stored key is left alone
// too.
Result<CommandsSnapshot, IoError> desktop_data_store_reset_commands(DesktopDataStore& store) {
  return store.transact([](DesktopDataFile& f) {
    AiCommandSettings ai = default_ai_command_settings();
    ai.baseUrl = std::move(f.commands.ai.baseUrl);
    ai.apiKey = std::move(f.commands.ai.apiKey);
    ai.model = std::move(f.commands.ai.model);
    f.commands.items.clear();
    f.commands.ai = std::move(ai);
    return f.commands;
  });
}

// Rules and import generation come from the same read, so the generation returned is the one these
// rules were stored under.
ReplacementsResult desktop_data_store_replacements_snapshot(const DesktopDataStore& store) {
  return store.read([](const DesktopDataFile& f) { return ReplacementsResult{f.replacements, f.importGeneration}; });
}

Result<ReplacementsSnapshot, IoError> desktop_data_store_save_replacements(DesktopDataStore& store,
                                                                           ReplacementsSnapshot replacements) {
  if (auto valid = validate_replacement_rules(replacements.items); !valid) {
    return Err(std::move(valid).error());
  }
  return store.transact([&](DesktopDataFile& f) {
    f.replacements = replacements;
    return f.replacements;
  });
}

Result<ReplacementsSnapshot, IoError> desktop_data_store_reset_replacements(DesktopDataStore& store) {
  return store.transact([](DesktopDataFile& f) {
    // Only the rule list is replaced; the switch that enables replacements keeps its value.
    f.replacements.items = default_replacement_rules();
    return f.replacements;
  });
}

// Takes everything text processing needs in one read, so the rules and the flags cannot come from
// two different saves.
ProcessingSnapshot desktop_data_store_processing_snapshot(const DesktopDataStore& store) {
  return store.read([](const DesktopDataFile& f) {
    const DesktopSettings& s = f.settings;
    return ProcessingSnapshot{s,
                              f.replacements.items,
                              f.replacements.enabled,
                              s.smartInsertion,
                              s.addPunctuation,
                              s.capitalizeFirstWord,
                              s.uppercaseText,
                              s.addTrailingPeriod,
                              s.convertNumbers,
                              s.replaceTypography};
  });
}

ConfigurationSnapshot desktop_data_store_configuration_snapshot(const DesktopDataStore& store) {
  return store.read([](const DesktopDataFile& f) {
    return ConfigurationSnapshot{configuration_from_data_file(f), f.importGeneration};
  });
}

// Stores a validated import under the caller's generation and returns the configuration as stored,
// which can differ from the import: a key missing there is filled in from the file when the
// endpoint is unchanged.
Result<DesktopConfiguration, IoError> desktop_data_store_apply_imported_configuration(
    DesktopDataStore& store, DesktopConfiguration configuration, std::uint64_t generation) {
  if (auto valid = validate_desktop_configuration(configuration); !valid) {
    return Err(std::move(valid).error());
  }
  return store.transact([&](DesktopDataFile& f) {
    AiCommandSettings& imported = configuration.commands.ai;
    // Compared before the apply step overwrites the stored URL. The match is exact, so a URL that
    // differs only by a trailing slash counts as another endpoint and inherits no key.
    const bool same_endpoint = imported.baseUrl == f.commands.ai.baseUrl;
    std::optional<std::string> unreadable = f.unreadableStoredApiKey;
    if (imported.apiKey.empty() && same_endpoint) imported.apiKey = f.commands.ai.apiKey;
    // The revision moves only when the switch really flips, and it has to be tested while the file
    // still holds the old value. At the maximum it stays there instead of wrapping to 0.
    if (f.history.enabled != configuration.historyEnabled) {
      f.historyRevision = saturating_increment(f.historyRevision);
    }
    apply_configuration_to_data_file(f, std::move(configuration));
    // A key that could not be read stays stored only for its own endpoint.
    f.unreadableStoredApiKey = same_endpoint && f.commands.ai.apiKey.empty() ? unreadable : std::nullopt;
    f.importGeneration = generation;
    return configuration_from_data_file(f);
  });
}

// Puts back an earlier configuration with the generation and history revision the caller supplies.
// Unlike an import, it neither fills in a missing key nor compares endpoints.
Result<DesktopConfiguration, IoError> desktop_data_store_restore_configuration(DesktopDataStore& store,
                                                                               DesktopConfiguration configuration,
                                                                               std::uint64_t generation,
                                                                               std::uint64_t historyRevision) {
  if (auto valid = validate_desktop_configuration(configuration); !valid) {
    return Err(std::move(valid).error());
  }
  return store.transact([&](DesktopDataFile& f) {
    apply_configuration_to_data_file(f, std::move(configuration));
    f.importGeneration = generation;
    f.historyRevision = historyRevision;
    return configuration_from_data_file(f);
  });
}

// Succeeds only on an exact match. With 4 expected and 5 stored, the caller gets "import
// generation conflict: expected 4, actual 5".
Result<void, IoError> desktop_data_store_check_import_generation(const DesktopDataStore& store,
                                                                 std::uint64_t expected) {
  const std::uint64_t actual = store.read([](const DesktopDataFile& f) { return f.importGeneration; });
  if (actual == expected) return Ok{};
  return Err(other_io_error("import generation conflict: expected " + std::to_string(expected) + ", actual " +
                            std::to_string(actual)));
}

Result<bool, IoError> desktop_data_store_toggle_preview_updates(DesktopDataStore& store) {
  return store.transact([](DesktopDataFile& f) {
    f.previewUpdatesEnabled = !f.previewUpdatesEnabled;
    return f.previewUpdatesEnabled;
  });
}

// Looks for the device by ID first and by label second, and writes the device's own ID and label
// into the settings. Returns true only when a device was chosen; otherwise the selection falls
// back to no ID and the default label.
bool reconcile_legacy_microphone(DesktopSettings& settings, const std::optional<LegacyMicrophoneIdentity>& identity,
                                 const std::vector<InputDeviceDescriptor>& devices) {
  // With neither an old identity nor a selected ID there is nothing to match, and the settings
  // stay untouched.
  if (!identity && !settings.microphoneId) return false;
  const std::string id(trim_unicode_white_space(identity ? std::string_view(identity->deviceId)
                                                         : std::string_view(*settings.microphoneId)));
  const std::string label(trim_unicode_white_space(identity ? identity->label : settings.microphoneLabel));
  const InputDeviceDescriptor* chosen = nullptr;
  if (!id.empty()) {
    for (const auto& d : devices) {
      if (d.id == id) {
        chosen = &d;
        break;
      }
    }
  }
  if (!chosen && !label.empty()) {
    int matches = 0;
    for (const auto& d : devices) {
      if (trim_unicode_white_space(d.label) == label) {
        chosen = &d;
        ++matches;
      }
    }
    // A label is accepted only when it is unique. With two devices labelled "USB Mic", matches is
    // 2 and neither is taken, since picking one could select the wrong microphone.
    if (matches != 1) chosen = nullptr;
  }
  if (chosen) {
    settings.microphoneId = chosen->id;
    settings.microphoneLabel = chosen->label;
    return true;
  }
  settings.microphoneId.reset();
  settings.microphoneLabel = default_desktop_settings().microphoneLabel;
  return false;
}

Result<bool, IoError> desktop_data_store_reconcile_legacy_microphone(
    DesktopDataStore& store, const std::vector<InputDeviceDescriptor>& devices) {
  auto matched = store.transact_if([&](DesktopDataFile& f) -> std::optional<bool> {
    std::optional<LegacyMicrophoneIdentity> identity = std::move(f.legacyMicrophone);
    // A moved-from optional still holds a value, so the reset is what makes this a one-time step:
    // the next call finds no identity.
    f.legacyMicrophone.reset();
    if (!identity) return std::nullopt;
    return reconcile_legacy_microphone(f.settings, identity, devices);
  });
  VOXMERIN_TRY(matched);
  // False covers both having no old identity and finding no device for it.
  return matched->value_or(false);
}

}  // namespace voxmerin
