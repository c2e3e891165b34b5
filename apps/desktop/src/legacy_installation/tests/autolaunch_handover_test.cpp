// The hand-over of the earlier installation's Run entries: what is removed,
// written and verified, and what a failure rolls back.

#include "legacy_fixture.hpp"

namespace voxmerin::legacy_installation {
namespace {

constexpr auto kUser = RegistryHive::current_user;

// An autostart manager whose enable also runs `write`.
struct ScriptedAutostart : platform::FakeAutostart {
  std::function<void()> write = [] {};
  Result<void, std::string> enable() override {
    // Runs before the base call, so the registry already holds the scripted entry when enable()
    // returns to the hand-over.
    write();
    return FakeAutostart::enable();
  }
};

// A registry on which deleting one value name reports success but keeps it,
// as if another process wrote it again at once.
class StickyRegistry : public platform::Registry {
 public:
  // The inner registry is held by reference and must outlive this wrapper.
  StickyRegistry(platform::Registry& inner, std::u16string sticky) : inner_(inner), sticky_(std::move(sticky)) {}
  std::uint32_t open_key(platform::RegistryRoot root, std::u16string_view path, std::uint32_t access,
                         platform::RegistryKey& key) override {
    return inner_.open_key(root, path, access, key);
  }
  std::uint32_t create_key(platform::RegistryRoot root, std::u16string_view path, std::uint32_t access,
                           platform::RegistryKey& key) override {
    return inner_.create_key(root, path, access, key);
  }
  std::uint32_t close_key(platform::RegistryKey key) override { return inner_.close_key(key); }
  std::uint32_t query_value(platform::RegistryKey key, std::u16string_view name, std::uint32_t* type,
                            std::uint8_t* data, std::uint32_t* size) override {
    return inner_.query_value(key, name, type, data, size);
  }
  std::uint32_t enum_value(platform::RegistryKey key, std::uint32_t index, char16_t* name, std::uint32_t* name_size,
                           std::uint32_t* type, std::uint8_t* data, std::uint32_t* data_size) override {
    return inner_.enum_value(key, index, name, name_size, type, data, data_size);
  }
  std::uint32_t set_value(platform::RegistryKey key, std::u16string_view name, std::uint32_t type,
                          const std::uint8_t* data, std::uint32_t size) override {
    return inner_.set_value(key, name, type, data, size);
  }
  std::uint32_t delete_value(platform::RegistryKey key, std::u16string_view name) override {
    // The name may arrive with a terminating NUL, so it is compared up to the first one. Without a
    // NUL, find gives npos and substr keeps the whole name.
    if (platform::registry_names_equal(name.substr(0, name.find(u'\0')), sticky_)) return platform::kErrorSuccess;
    return inner_.delete_value(key, name);
  }

 private:
  platform::Registry& inner_;
  std::u16string sticky_;
};

class HandOverTest : public LegacyFixture {
 protected:
  void SetUp() override {
    // Must run first, since the steps below use the folder and registry of the base fixture.
    LegacyFixture::SetUp();
    old_ = install();
    installation_ = installation_in(old_);
    exe_ = folder_ / "new" / "Voxmerin";
    testing::write_file(exe_, "ELF");
    auto mirror = std::make_unique<platform::FakeAutostart>();
    // The raw pointer is taken before ownership moves into the run-key manager. It stays usable
    // while autostart_ lives and lets tests see whether the manager switched its mirror.
    mirror_ = mirror.get();
    // Fixes the entry the tests expect from this manager: the quoted path of exe_ followed by
    // --hidden.
    autostart_ = platform::make_run_key_autostart(registry, std::move(mirror), exe_, {"--hidden"});
  }

  // Uses the run-key manager unless a test passes its own to script what enable() does.
  Result<void, IoError> hand_over(bool auto_launch, platform::Autostart* autostart = nullptr) {
    return hand_over_legacy_autolaunch(installation_, auto_launch, exe_, *registry,
                                       autostart ? *autostart : *autostart_);
  }
  std::string legacy_command() { return "\"" + (old_ / kLegacyExecutableName).string() + "\" --autostart"; }
  std::vector<std::string> run_names() { return value_names(kUser, platform::kRunKeyPath); }
  std::vector<std::string> approval_names() { return value_names(kUser, platform::kStartupApprovedRunKeyPath); }

  std::filesystem::path old_, exe_;
  LegacyInstallation installation_;
  platform::FakeAutostart* mirror_ = nullptr;
  std::unique_ptr<platform::Autostart> autostart_;
};

// The old entry has the very name the new one needs, so the value must change its command while
// another program's entry and record stay.
TEST_F(HandOverTest, OldEntryUnderTheSameNameWithAutostartOn) {
  run_entry("Voxmerin", legacy_command());
  run_entry("Other", "\"/usr/bin/other.exe\" -x");
  approval("Voxmerin");
  approval("Other");
  ASSERT_TRUE(hand_over(true));
  // Voxmerin was arranged first and is now last, which shows the old value was deleted and a new
  // one added.
  EXPECT_EQ(run_names(), (std::vector<std::string>{"Other", "Voxmerin"}));
  EXPECT_EQ(value_of(kUser, platform::kRunKeyPath, "Voxmerin"), string_value("\"" + exe_.string() + "\" --hidden"));
  EXPECT_TRUE(mirror_->enabled);
  EXPECT_EQ(approval_names(), std::vector<std::string>{"Other"});  // a legacy name: its record goes
}

TEST_F(HandOverTest, AutostartOffLeavesNeitherValueNorRecord) {
  run_entry("Voxmerin", legacy_command());
  approval("Voxmerin");
  // Starts switched on, so the final check proves that the hand-over turned it off.
  mirror_->enabled = true;
  ASSERT_TRUE(hand_over(false));
  EXPECT_TRUE(run_names().empty());
  EXPECT_TRUE(approval_names().empty());
  EXPECT_FALSE(mirror_->enabled);
}

// Old entries are recognized by the executable in their command, not by the value name. Values
// that cannot be tied to the old installation must survive and must not make the hand-over fail.
TEST_F(HandOverTest, OldEntriesUnderOtherNamesAndValuesOfOtherPrograms) {
  // Unquoted and padded with spaces, so the executable has to be found by trimming and cutting
  // after ".exe".
  run_entry("OldVox", "  " + (old_ / kLegacyExecutableName).string() + "  --autostart");
  run_entry("OldVoxExpand", legacy_command());
  put(kUser, platform::kRunKeyPath, "Binary", RegistryValue{{1, 2, 3}, platform::kRegBinary});
  run_entry("Unparsable", "\"unterminated");
  run_entry("Missing", "\"/nowhere/app.exe\"");
  run_entry("NoExe", "/usr/bin/tool --flag");
  approval("OldVox");
  approval("Missing");
  ASSERT_TRUE(hand_over(true));
  // Four values stay for different reasons: one is not a string, one has an open quote, one names
  // a file that does not exist and one has no ".exe".
  EXPECT_EQ(run_names(), (std::vector<std::string>{"Binary", "Unparsable", "Missing", "NoExe", "Voxmerin"}));
  // The record of OldVox goes with its entry, while that of Missing stays because its entry did.
  EXPECT_EQ(approval_names(), std::vector<std::string>{"Missing"});
}

TEST_F(HandOverTest, FailuresBeforeAnyChange) {
  run_entry("Voxmerin", legacy_command());
  // The length is even, so the value is refused for its size and not as a malformed string.
  put(kUser, platform::kRunKeyPath, "Huge", RegistryValue{std::vector<std::uint8_t>(65538, 'a'), platform::kRegSz});
  const auto before = storage->hive(kUser);
  auto handed = hand_over(true);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().message, "registry autolaunch value is too large");
  // The old entry, listed before the huge one, is still there, so deleting does not begin until
  // the values have been read.
  EXPECT_EQ(storage->hive(kUser), before);

  storage->hive(kUser) = {};
  run_entry("Voxmerin", legacy_command());
  key(kUser, platform::kRunKeyPath).errors = {{"query", platform::kErrorAccessDenied}};  // the snapshot's read
  const auto before_snapshot = storage->hive(kUser);
  EXPECT_EQ(hand_over(true).error().display(), "Access is denied. (os error -2147024891)");
  EXPECT_EQ(storage->hive(kUser), before_snapshot);
  // The failure came before the autostart manager was asked to do anything.
  EXPECT_FALSE(mirror_->enabled);
}

TEST_F(HandOverTest, FailedVerificationRollsEverythingBack) {
  run_entry("OldVox", legacy_command());
  // Has the app's own name but points to another path, so it is no legacy entry. The rollback must
  // bring back this exact command and not merely delete the new one.
  run_entry("Voxmerin", "\"/opt/previous/Voxmerin\" --hidden");
  // Explicit bytes let the check below prove that the earlier record itself is present afterwards.
  approval("Voxmerin", {3, 0, 0, 0});
  approval("OldVox");
  const auto before = storage->hive(kUser);

  // The manager writes its entry with a second argument.
  ScriptedAutostart extra;
  // Differs from the expected command by one extra argument, which is enough for the verification
  // to refuse it.
  extra.write = [&] { run_entry("Voxmerin", "\"" + exe_.string() + "\" --hidden --extra"); };
  auto handed = hand_over(true, &extra);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().message, "app autolaunch is not canonical");
  // Deleted legacy entries come back (in name order), the previous values are set again.
  EXPECT_EQ(value_of(kUser, platform::kRunKeyPath, "OldVox"), string_value(legacy_command()));
  EXPECT_EQ(value_of(kUser, platform::kRunKeyPath, "Voxmerin"), string_value("\"/opt/previous/Voxmerin\" --hidden"));
  EXPECT_EQ(value_of(kUser, platform::kStartupApprovedRunKeyPath, "Voxmerin"),
            (RegistryValue{{3, 0, 0, 0}, platform::kRegBinary}));
  EXPECT_EQ(approval_names(), (std::vector<std::string>{"Voxmerin", "OldVox"}));

  // Where the own entry was absent, the rollback deletes what the manager wrote.
  storage->hive(kUser) = {};
  run_entry("OldVox", legacy_command());
  // The bare call creates the key without records, so the approval key exists but is empty.
  key(kUser, platform::kStartupApprovedRunKeyPath);
  EXPECT_EQ(hand_over(true, &extra).error().message, "app autolaunch is not canonical");
  EXPECT_EQ(run_names(), std::vector<std::string>{"OldVox"});

  // A manager that writes nothing.
  storage->hive(kUser) = {};
  run_entry("OldVox", legacy_command());
  // Reports success without writing a Run value, so the verification finds no entry of the app.
  platform::FakeAutostart silent;
  EXPECT_EQ(hand_over(true, &silent).error().message, "app autolaunch is missing");
  EXPECT_EQ(run_names(), std::vector<std::string>{"OldVox"});

  // An entry that stays although autostart is off.
  storage->hive(kUser) = {};
  run_entry("OldVox", legacy_command());
  run_entry("Voxmerin", "\"" + exe_.string() + "\" --hidden");
  // Pretends to delete Voxmerin, so the check after switching autostart off still finds it.
  StickyRegistry sticky(*registry, u"Voxmerin");
  auto kept = hand_over_legacy_autolaunch(installation_, false, exe_, sticky, silent);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, "app autolaunch remains enabled");
  // Voxmerin now comes first because it never left, whereas OldVox was deleted and added again at
  // the end.
  EXPECT_EQ(run_names(), (std::vector<std::string>{"Voxmerin", "OldVox"}));  // OldVox written back
}

// Needs two failures in a row: the manager refuses after OldVox was deleted, and then the rollback
// cannot write it back.
TEST_F(HandOverTest, RollbackFailureJoinsBothTexts) {
  run_entry("OldVox", legacy_command());
  platform::FakeAutostart broken;
  broken.failure = "manager broke";
  // The fake manager writes no Run value, so this error first strikes when the rollback restores
  // OldVox.
  key(kUser, platform::kRunKeyPath).errors = {{"set", platform::kErrorAccessDenied}};
  auto handed = hand_over(true, &broken);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().kind, IoErrorKind::Other);
  EXPECT_EQ(handed.error().message,
            "manager broke; autolaunch rollback failed: Access is denied. (os error -2147024891)");
}

// Approval records are cleaned up after the Run entries are done. An error there reaches the
// caller, but the new entry stays in place.
TEST_F(HandOverTest, ApprovalCleanupFailureIsReturnedWithoutRollback) {
  run_entry("OldVox", legacy_command());
  approval("OldVox");
  key(kUser, platform::kStartupApprovedRunKeyPath).errors = {{"delete", platform::kErrorAccessDenied}};
  EXPECT_EQ(hand_over(true).error().display(), "Access is denied. (os error -2147024891)");
  EXPECT_EQ(run_names(), std::vector<std::string>{"Voxmerin"});
}

}  // namespace
}  // namespace voxmerin::legacy_installation
