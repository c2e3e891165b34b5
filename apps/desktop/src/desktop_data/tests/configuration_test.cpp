// Settings, commands and replacements in the store, the configuration with
// its import generation and rollback, and the legacy microphone.

#include "store_test_support.hpp"
#include "voxmerin/desktop_data/configuration.hpp"

namespace voxmerin::desktop_data_test {
namespace {

using ConfigurationTest = LoadedStoreTest;

// A refused save must leave the file byte for byte as it was, so the whole content is compared.
// The delay range includes both ends: 99 is one below the lower limit and fails, while 5000 is the
// upper limit and passes. After a good save, the returned value, the file and the store's own copy
// must agree.
TEST_F(ConfigurationTest, InvalidSettingsChangeNothing) {
  const std::string before = read_file(path_);
  DesktopSettings s = default_desktop_settings();
  s.clipboardRestoreDelayMs = 99;
  auto r = desktop_data_store_save_settings(*store_, s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "clipboard restore delay must be between 100 and 5000 ms");
  EXPECT_EQ(read_file(path_), before);

  s.clipboardRestoreDelayMs = 5000;
  s.hotkey = "Alt+Q";
  auto saved = desktop_data_store_save_settings(*store_, s);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, s);
  EXPECT_EQ(file_on_disk().settings, s);
  EXPECT_EQ(desktop_data_store_settings(*store_), s);
}

TEST_F(ConfigurationTest, GenerationConflictNamesBothValues) {
  // Sets the stored generation to 4 directly, so that the check below can be asked for a stale
  // value (3) and for the current one (4) without running an import.
  ASSERT_TRUE(store_->transact([](DesktopDataFile& f) { return f.importGeneration = 4; }).ok());
  auto r = desktop_data_store_check_import_generation(*store_, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(r.error().message, "import generation conflict: expected 3, actual 4");
  EXPECT_TRUE(desktop_data_store_check_import_generation(*store_, 4).ok());
}

// Saving returns the normalised snapshot, and that same form is what reaches the file. Callers
// therefore have to go on with the returned value and not with what they passed in.
TEST_F(ConfigurationTest, SavedCommandsAreNormalisedAndChecked) {
  CommandsSnapshot c = default_commands_snapshot();
  // Both trigger alternatives, split by "|", become "открой окно" once the comma and the
  // exclamation mark are dropped, so only one remains. The id and the target lose their outer
  // spaces, and a working directory of blanks becomes no directory at all.
  c.items = {VoiceCommand{" one ", true, CommandKind::Keys, "открой, окно!|открой окно", " Ctrl+Z ", "", "  "}};
  auto saved = desktop_data_store_save_commands(*store_, c);
  ASSERT_TRUE(saved.ok());
  const VoiceCommand& v = saved->items[0];
  EXPECT_EQ(v.id, "one");
  EXPECT_EQ(v.trigger, "открой окно");
  EXPECT_EQ(v.target, "Ctrl+Z");
  EXPECT_FALSE(v.workingDirectory);
  EXPECT_EQ(file_on_disk().commands, *saved);

  // c still holds the raw id " one ", because the save did not change the caller's copy. The clash
  // with "one" thus shows only after trimming, which means uniqueness is judged on normalised ids.
  // The index in the message is zero-based and points at the second of the two.
  c.items.push_back(VoiceCommand{"one", true, CommandKind::Keys, "x", "enter", "", std::nullopt});
  auto dup = desktop_data_store_save_commands(*store_, c);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "command[1]: command IDs must be unique");
}

// A reset empties the command list and puts the AI trigger and the remaining AI texts back to
// their defaults. The endpoint, key and model survive, and so does the main switch, which is off
// here so that a fall back to the default snapshot would be noticed.
TEST_F(ConfigurationTest, ResetCommandsKeepsEndpointKeyModelAndSwitch) {
  CommandsSnapshot c = default_commands_snapshot();
  c.enabled = false;
  c.items = {VoiceCommand{"a", true, CommandKind::Keys, "x", "enter", "", std::nullopt}};
  c.ai = AiCommandSettings{true, "мой триггер", "https://ai.example/v1", "sk-1", "m", "i", "s"};
  ASSERT_TRUE(desktop_data_store_save_commands(*store_, c).ok());
  auto reset = desktop_data_store_reset_commands(*store_);
  ASSERT_TRUE(reset.ok());
  AiCommandSettings want = default_ai_command_settings();
  want.baseUrl = "https://ai.example/v1";
  want.apiKey = "sk-1";
  want.model = "m";
  EXPECT_EQ(*reset, (CommandsSnapshot{false, {}, want}));
  EXPECT_EQ(file_on_disk().commands, *reset);
}

// The switch is saved as off with an empty list first. The reset then has to bring back the 13
// default rules without turning replacements on again.
TEST_F(ConfigurationTest, ResetReplacementsKeepsTheSwitch) {
  ASSERT_TRUE(desktop_data_store_save_replacements(*store_, ReplacementsSnapshot{false, {}}).ok());
  auto reset = desktop_data_store_reset_replacements(*store_);
  ASSERT_TRUE(reset.ok());
  EXPECT_FALSE(reset->enabled);
  EXPECT_EQ(reset->items.size(), 13u);
  EXPECT_EQ(desktop_data_store_replacements_snapshot(*store_).replacements, *reset);

  // A punctuation rule accepts only certain replacement texts. "!!" is not one of them, so the
  // whole snapshot is refused.
  auto bad = desktop_data_store_save_replacements(
      *store_, ReplacementsSnapshot{true, {ReplacementRule{"p", false, ReplacementKind::Punctuation, "x", "!!", ""}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "unsupported punctuation replacement");
}

// An import with an empty key takes over the stored key only when its endpoint equals the stored
// one. Otherwise a key entered for one service would be sent to another. A key that the import
// brings itself is used as it is.
TEST_F(ConfigurationTest, ImportedConfigurationKeepsTheKeyOnlyForTheSameEndpoint) {
  CommandsSnapshot c = default_commands_snapshot();
  c.ai.baseUrl = "https://ai.example/v1";
  c.ai.apiKey = "sk-stored";
  ASSERT_TRUE(desktop_data_store_save_commands(*store_, c).ok());

  struct Case {
    std::string baseUrl, apiKey, want;
  };
  const Case cases[] = {
      {"https://ai.example/v1", "", "sk-stored"},
      {"https://elsewhere.example/v1", "", ""},
      {"https://elsewhere.example/v1", "sk-new", "sk-new"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.baseUrl + " " + k.apiKey);
    // Taken anew in each round, because it supplies the generation to count up from as well as the
    // state that the end of the round restores.
    auto start = desktop_data_store_configuration_snapshot(*store_);
    DesktopConfiguration imported = start.configuration;
    imported.commands.ai.baseUrl = k.baseUrl;
    imported.commands.ai.apiKey = k.apiKey;
    imported.commands.ai.model = "imported-model";
    auto applied = desktop_data_store_apply_imported_configuration(*store_, imported, start.importGeneration + 1);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied->commands.ai.apiKey, k.want);
    // The model has no such rule: the imported value replaces the stored one even when the key is
    // carried over.
    EXPECT_EQ(applied->commands.ai.model, "imported-model");
    EXPECT_EQ(file_on_disk().commands.ai.apiKey, k.want);
    EXPECT_EQ(memory().importGeneration, start.importGeneration + 1);
    // Back to the stored endpoint and key for the next case.
    ASSERT_TRUE(desktop_data_store_restore_configuration(*store_, start.configuration, start.importGeneration, 0).ok());
  }
}

// The history revision follows the history switch and not the import itself. Importing an
// unchanged configuration leaves it at 0, and one that turns history off raises it to 1, although
// both imports move the generation on.
TEST_F(ConfigurationTest, HistorySwitchRevisionAndRollback) {
  auto start = desktop_data_store_configuration_snapshot(*store_);
  DesktopConfiguration same = start.configuration;
  ASSERT_TRUE(desktop_data_store_apply_imported_configuration(*store_, same, 1).ok());
  EXPECT_EQ(memory().historyRevision, 0u);

  DesktopConfiguration off = start.configuration;
  off.historyEnabled = false;
  off.desktop.hotkey = "Alt+Q";
  ASSERT_TRUE(desktop_data_store_apply_imported_configuration(*store_, off, 2).ok());
  EXPECT_EQ(memory().historyRevision, 1u);
  EXPECT_FALSE(file_on_disk().history.enabled);

  // Restoring may go backwards: the generation drops from 2 to 0 and the history revision from 1
  // to 0, together with the settings. A rollback thus leaves no trace of the two imports in these
  // counters.
  auto restored = desktop_data_store_restore_configuration(*store_, start.configuration, 0, 0);
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, start.configuration);
  EXPECT_EQ(memory().importGeneration, 0u);
  EXPECT_EQ(memory().historyRevision, 0u);
  EXPECT_EQ(file_on_disk().settings.hotkey, "Ctrl+Space");

  // Validation comes before the generation is stored, so a refused import leaves it at 0 and not
  // at 5. A later check against the old generation still succeeds.
  DesktopConfiguration invalid = start.configuration;
  invalid.desktop.postRecognitionKey = "Enter";
  auto refused = desktop_data_store_apply_imported_configuration(*store_, invalid, 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(memory().importGeneration, 0u);
}

// The value_or fallback is the opposite of the expected result in both calls, so a failed toggle
// cannot pass for a correct one. The second call shows that the flag really flips and is not just
// set.
TEST_F(ConfigurationTest, PreviewToggleFlipsAndSaves) {
  EXPECT_EQ(desktop_data_store_toggle_preview_updates(*store_).value_or(false), true);
  EXPECT_TRUE(file_on_disk().previewUpdatesEnabled);
  EXPECT_EQ(desktop_data_store_toggle_preview_updates(*store_).value_or(true), false);
  EXPECT_FALSE(file_on_disk().previewUpdatesEnabled);
}

TEST_F(ConfigurationTest, ProcessingSnapshotCopiesSettingsAndRules) {
  auto p = desktop_data_store_processing_snapshot(*store_);
  EXPECT_EQ(p.settings, default_desktop_settings());
  EXPECT_EQ(p.replacementRules, default_replacement_rules());
  EXPECT_TRUE(p.replacementsEnabled && p.smartInsertion && p.addTrailingPeriod);
  EXPECT_FALSE(p.uppercaseText || p.convertNumbers || p.replaceTypography);
}

// Fills only the id and the label, the two members the matching looks at in these tests. The rest
// keep their default values.
InputDeviceDescriptor device(std::string id, std::string label) {
  InputDeviceDescriptor d;
  d.id = std::move(id);
  d.label = std::move(label);
  return d;
}

// A device is looked up by id first and then by label, and a label counts only if exactly one
// device has it. On success the settings take the id and label of the device, not the text of the
// old identity.
TEST(LegacyMicrophoneTest, MatchingRule) {
  const std::vector<InputDeviceDescriptor> devices = {device("usb-1", "Desk Mic"), device(" usb-2", "Headset"),
                                                      device("usb-3", "Twin"), device("usb-4", "Twin"),
                                                      device("usb-5", "  Solo  ")};
  struct Case {
    std::optional<LegacyMicrophoneIdentity> identity;
    bool matched;
    std::optional<std::string> id;
    std::string label;
  };
  // In order: the saved id is trimmed and finds "usb-1"; the device id " usb-2" is not trimmed, so
  // "usb-2" misses it; "Twin" fits two devices and is therefore no match; " Solo" finds "  Solo  "
  // after trimming both, yet the label is stored with its spaces; no identity leaves the defaults.
  const Case cases[] = {
      {LegacyMicrophoneIdentity{"  usb-1 ", "x", "g"}, true, "usb-1", "Desk Mic"},
      {LegacyMicrophoneIdentity{"usb-2", "", ""}, false, std::nullopt, "Микрофон по умолчанию"},
      {LegacyMicrophoneIdentity{"none", "Twin", ""}, false, std::nullopt, "Микрофон по умолчанию"},
      {LegacyMicrophoneIdentity{"", " Solo", ""}, true, "usb-5", "  Solo  "},
      {std::nullopt, false, std::nullopt, "Микрофон по умолчанию"},
  };
  for (const Case& c : cases) {
    DesktopSettings s = default_desktop_settings();
    EXPECT_EQ(reconcile_legacy_microphone(s, c.identity, devices), c.matched);
    EXPECT_EQ(s.microphoneId, c.id);
    EXPECT_EQ(s.microphoneLabel, c.label);
  }
  // Without an old identity, an id already in the settings is enough for a match. The shared label
  // "Twin" does not matter here, because the id decides, and the label is refreshed from the
  // device.
  DesktopSettings s = default_desktop_settings();
  s.microphoneId = "usb-3";
  EXPECT_TRUE(reconcile_legacy_microphone(s, std::nullopt, devices));
  EXPECT_EQ(s.microphoneLabel, "Twin");
}

// The old identity gets one attempt. It is removed from the file even when no device fits, so a
// device connected later is not matched against it.
TEST_F(ConfigurationTest, LegacyIdentityIsUsedOnceAndRemoved) {
  const std::string before = read_file(path_);
  EXPECT_EQ(desktop_data_store_reconcile_legacy_microphone(*store_, {}).value_or(true), false);
  EXPECT_EQ(read_file(path_), before);  // nothing to match: nothing written

  ASSERT_TRUE(store_
                  ->transact([](DesktopDataFile& f) {
                    f.legacyMicrophone = LegacyMicrophoneIdentity{"gone", "Twin", ""};
                    return true;
                  })
                  .ok());
  // The id "gone" is unknown and "Twin" fits both devices, so the call succeeds with false. The
  // file is written all the same, because the identity has to go.
  auto r = desktop_data_store_reconcile_legacy_microphone(*store_, {device("a", "Twin"), device("b", "Twin")});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  const DesktopDataFile saved = file_on_disk();
  EXPECT_FALSE(saved.legacyMicrophone);
  EXPECT_FALSE(saved.settings.microphoneId);
  EXPECT_EQ(saved.settings.microphoneLabel, "Микрофон по умолчанию");
}

}  // namespace
}  // namespace voxmerin::desktop_data_test

namespace voxmerin::desktop_data_test {
namespace {

// A stored key that does not open stays in the file until the user enters a
// new one, and never follows a configuration to another endpoint.
TEST_F(StoreTest, UnreadableStoredKeyIsKeptUntilReplaced) {
  {
    // This store ends with the block, so the key has to come from the file when the next one is
    // loaded.
    auto store = load();
    ASSERT_TRUE(store);
    CommandsSnapshot c = default_commands_snapshot();
    c.ai.baseUrl = "https://ai.example/v1";
    c.ai.apiKey = "sk-old";
    ASSERT_TRUE(desktop_data_store_save_commands(*store, c).ok());
  }
  // Reads the key back in its opened form, so fail_unprotect has to be off whenever this is
  // called.
  const auto stored_form = [&] { return file_on_disk().commands.ai.apiKey; };
  protector_->fail_unprotect = true;
  // The failure must be switched on before this load, since that is when the key is opened.
  // Loading still succeeds, with an empty key and one log entry.
  auto store = load();
  ASSERT_TRUE(store);
  EXPECT_EQ(desktop_data_store_commands_snapshot(*store).ai.apiKey, "");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].event, "desktop_data_api_key_unreadable");
  const std::string before = read_file(path_);

  // The snapshot carries an empty key for the unchanged endpoint. Saving it must not be taken as a
  // wish to delete the key, or any edit made while the key is unreadable would lose it.
  CommandsSnapshot c = desktop_data_store_commands_snapshot(*store);
  c.ai.model = "other";
  ASSERT_TRUE(desktop_data_store_save_commands(*store, c).ok());
  protector_->fail_unprotect = false;
  EXPECT_EQ(stored_form(), "sk-old");  // the stored form was written back as it was

  protector_->fail_unprotect = true;
  auto start = desktop_data_store_configuration_snapshot(*store);
  DesktopConfiguration moved = start.configuration;
  moved.commands.ai.baseUrl = "https://elsewhere.example/v1";
  ASSERT_TRUE(desktop_data_store_apply_imported_configuration(*store, moved, 1).ok());
  protector_->fail_unprotect = false;
  // Opening works again at this point, so an empty result means that the stored form itself was
  // dropped with the change of endpoint, not that it is merely unreadable.
  EXPECT_EQ(stored_form(), "");
  EXPECT_NE(before, read_file(path_));
}

}  // namespace
}  // namespace voxmerin::desktop_data_test
