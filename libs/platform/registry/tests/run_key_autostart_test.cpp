// The program's autostart as a Run value with its XDG mirror.

#include <gtest/gtest.h>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/platform/run_key_autostart.hpp"

namespace voxmerin::platform {
namespace {

// Runs the registry-backed autostart against an in-memory registry and a fake mirror, so each test
// can look into both stores and make either one fail.
struct RunKeyAutostartTest : ::testing::Test {
  std::shared_ptr<MemoryRegistryStorage> storage = std::make_shared<MemoryRegistryStorage>();
  std::shared_ptr<Registry> registry = make_emulated_registry(storage);
  FakeAutostart* mirror = nullptr;
  std::unique_ptr<Autostart> autostart;

  RunKeyAutostartTest() {
    auto fake = std::make_unique<FakeAutostart>();
    // Taken before the move below, which leaves fake null; from then on mirror only borrows the
    // object.
    mirror = fake.get();
    autostart = make_run_key_autostart(registry, std::move(fake), "/opt/vox merin/Voxmerin", {"--hidden"});
  }

  const std::vector<RegistryKeyState>& keys() { return storage->hive(RegistryHive::current_user).keys; }
};

TEST_F(RunKeyAutostartTest, EnableWritesTheRunValueAndTheMirror) {
  EXPECT_EQ(autostart->is_enabled().value(), false);
  ASSERT_TRUE(autostart->enable());
  ASSERT_EQ(keys().size(), 1u);
  EXPECT_EQ(keys()[0].path, encode_wide_registry_text(kRunKeyPath).substr(0, kRunKeyPath.size()));
  ASSERT_EQ(keys()[0].values.size(), 1u);
  const auto& value = keys()[0].values[0];
  EXPECT_EQ(value.name, u"Voxmerin");
  EXPECT_EQ(value.type, kRegSz);
  // The space in the folder name is why the path stands in quotes; the argument follows outside
  // them.
  const std::u16string command = u"\"/opt/vox merin/Voxmerin\" --hidden";
  // 34 characters and the terminator at two bytes each: (34 + 1) * 2 = 70 bytes.
  ASSERT_EQ(value.data.size(), (command.size() + 1) * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value.data.data()), command.size()), command);
  EXPECT_TRUE(mirror->enabled);
  EXPECT_EQ(autostart->is_enabled().value(), true);

  ASSERT_TRUE(autostart->disable());
  // Disabling removes the value but leaves the key, so keys()[0] can still be indexed.
  EXPECT_TRUE(keys()[0].values.empty());
  EXPECT_FALSE(mirror->enabled);
  EXPECT_EQ(autostart->is_enabled().value(), false);
}

TEST_F(RunKeyAutostartTest, EitherSideCountsAsEnabledAndFailuresAreTexts) {
  mirror->enabled = true;  // an entry written without the Run value
  EXPECT_EQ(autostart->is_enabled().value(), true);
  ASSERT_TRUE(autostart->disable());
  EXPECT_FALSE(mirror->enabled);

  ASSERT_TRUE(autostart->enable());
  // The key exists since the enable() above; from here on reading and writing it fail while the
  // mirror still works.
  storage->hive(RegistryHive::current_user).keys[0].errors = {{"query", kErrorAccessDenied},
                                                              {"set", kErrorAccessDenied}};
  // -2147024891 is 0x80070005 read as a signed 32-bit number: error 5, access denied, in HRESULT
  // form.
  EXPECT_EQ(autostart->is_enabled().error(),
            "cannot read the autostart entry: Access is denied. (os error -2147024891)");
  EXPECT_EQ(autostart->enable().error(), "cannot write the autostart entry: Access is denied. (os error -2147024891)");
  EXPECT_FALSE(mirror->enabled);  // the entry written first is taken back
  // Now the other way round: the registry works again and the mirror's own text comes back
  // unchanged.
  mirror->failure = "mirror broken";
  storage->hive(RegistryHive::current_user).keys[0].errors.clear();
  EXPECT_EQ(autostart->disable().error(), "mirror broken");
}

TEST_F(RunKeyAutostartTest, AnEntryTheDesktopRefusesLeavesTheAutostartOff) {
  mirror->failure = "cannot start \"/opt/a$HOME/Voxmerin\" at login";
  EXPECT_EQ(autostart->enable().error(), mirror->failure);
  // Either no key was made or it holds no value; the empty check comes first so that keys()[0] is
  // not read from an empty list.
  EXPECT_TRUE(keys().empty() || keys()[0].values.empty());
  mirror->failure.clear();
  EXPECT_EQ(autostart->is_enabled().value(), false);
}

}  // namespace
}  // namespace voxmerin::platform
