// The registry emulation: Win32 answers of each call, its files, views and
// injected errors.

#include <gtest/gtest.h>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/platform/registry.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/folder_test.hpp"

namespace voxmerin::platform {
namespace {

using voxmerin::testing::read_file;
using voxmerin::testing::write_file;

const std::u16string kRun = encode_wide_registry_text("Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// The units as they lie in memory, two bytes each, which is the form set_value takes.
std::vector<std::uint8_t> bytes_of(std::u16string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return std::vector<std::uint8_t>(p, p + text.size() * 2);
}

class RegistryTest : public FolderTest {
 protected:
  // Each call gives a registry with its own handles over the same folder, so two of them share
  // files but nothing in memory.
  std::unique_ptr<Registry> open_registry() { return make_emulated_registry(make_file_registry_storage(hives())); }
  std::filesystem::path hives() const { return folder_ / "registry"; }

  // EXPECT does not stop the test, so after a failure the key returned is 0.
  RegistryKey create(Registry& r, RegistryRoot root, std::uint32_t access = kKeyRead | kKeySetValue) {
    RegistryKey key = 0;
    EXPECT_EQ(r.create_key(root, kRun, access, key), kErrorSuccess);
    return key;
  }
};

TEST_F(RegistryTest, ValuesRoundTripThroughTheFiles) {
  auto registry = open_registry();
  RegistryKey key = 0;
  EXPECT_EQ(registry->open_key(RegistryRoot::current_user, kRun, kKeyRead, key), kErrorFileNotFound);
  EXPECT_FALSE(std::filesystem::exists(hives()));  // reading makes nothing

  key = create(*registry, RegistryRoot::current_user);
  // The text has 17 units, so the value is 34 bytes long.
  const auto data = bytes_of(u"\"/opt/x\" --hidden\0");
  ASSERT_EQ(registry->set_value(key, u"Voxmerin", kRegSz, data.data(), static_cast<std::uint32_t>(data.size())),
            kErrorSuccess);
  // An odd number of bytes shows that data is stored as bytes and not as whole UTF-16 units.
  const std::uint8_t odd[3] = {1, 2, 3};
  ASSERT_EQ(registry->set_value(key, u"Other", kRegBinary, odd, 3), kErrorSuccess);
  // This name cannot be written as UTF-8, so it goes through the file as "name_utf16" with the
  // digits "610000d8".
  const std::u16string unpaired = {u'a', char16_t(0xD800)};
  ASSERT_EQ(registry->set_value(key, unpaired, kRegSz, nullptr, 0), kErrorSuccess);
  registry->close_key(key);
  EXPECT_EQ(std::filesystem::status(hives() / "HKCU.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second registry over the same folder, as another process would see it.
  auto other = open_registry();
  // The first registry's handles mean nothing to this one, so the key is opened again, here in
  // another letter case.
  ASSERT_EQ(
      other->open_key(RegistryRoot::current_user,
                      encode_wide_registry_text("software\\MICROSOFT\\windows\\currentversion\\run"), kKeyRead, key),
      kErrorSuccess);
  std::uint32_t type = 0, size = 0;
  ASSERT_EQ(other->query_value(key, u"VOXMERIN", &type, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(size, data.size());
  // Too small on purpose: the call must leave the needed 34 in `small`, which then sizes the
  // buffer for the second try.
  std::vector<std::uint8_t> buffer(4);
  std::uint32_t small = 4;
  EXPECT_EQ(other->query_value(key, u"Voxmerin", &type, buffer.data(), &small), kErrorMoreData);
  EXPECT_EQ(small, data.size());
  buffer.resize(small);
  ASSERT_EQ(other->query_value(key, u"Voxmerin", &type, buffer.data(), &small), kErrorSuccess);
  EXPECT_EQ(buffer, data);
  EXPECT_EQ(other->query_value(key, u"Missing", &type, nullptr, &size), kErrorFileNotFound);

  // Enumeration in the order written, names kept with their own case.
  std::vector<std::u16string> names;
  for (std::uint32_t i = 0;; ++i) {
    char16_t name[16];
    // Set anew in each round, because the call replaces both sizes with the actual lengths.
    std::uint32_t name_size = 16, data_size = 64;
    std::uint8_t value[64];
    const auto code = other->enum_value(key, i, name, &name_size, &type, value, &data_size);
    if (code == kErrorNoMoreItems) break;
    ASSERT_EQ(code, kErrorSuccess);
    names.emplace_back(name, name_size);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Voxmerin", u"Other", unpaired}));
  char16_t name[8];
  std::uint32_t name_size = 8, data_size = 4;
  std::uint8_t value[4];
  // "Voxmerin" and its NUL need 9 units and there is room for 8, so the name is refused before the
  // data is looked at.
  EXPECT_EQ(other->enum_value(key, 0, name, &name_size, &type, value, &data_size), kErrorMoreData);
  name_size = 4;
  data_size = 64;
  EXPECT_EQ(other->enum_value(key, 1, name, &name_size, &type, value, &data_size), kErrorMoreData);  // "Other" + NUL
  other->close_key(key);
  EXPECT_EQ(other->close_key(key), kErrorInvalidHandle);
}

TEST_F(RegistryTest, AccessViewsAndDeletedKeys) {
  auto registry = open_registry();
  // This handle may read but not set, the one below may set but not read; each must be refused the
  // other's call. Both name the 32-bit view.
  RegistryKey reader = create(*registry, RegistryRoot::local_machine, kKeyRead | kKeyWow6432Key);
  EXPECT_EQ(registry->set_value(reader, u"x", kRegSz, nullptr, 0), kErrorAccessDenied);
  RegistryKey writer = 0;
  ASSERT_EQ(registry->open_key(RegistryRoot::local_machine, kRun, kKeySetValue | kKeyWow6432Key, writer),
            kErrorSuccess);
  std::uint32_t size = 0;
  EXPECT_EQ(registry->query_value(writer, u"x", nullptr, nullptr, &size), kErrorAccessDenied);
  // An empty DWORD is accepted: the type is stored as given and not checked against the size.
  ASSERT_EQ(registry->set_value(writer, u"x", kRegDword, nullptr, 0), kErrorSuccess);
  EXPECT_EQ(registry->delete_value(writer, u"X"), kErrorSuccess);
  EXPECT_EQ(registry->delete_value(writer, u"x"), kErrorFileNotFound);

  // The 32-bit view is a hive of its own; HKCU has a single view.
  RegistryKey key = 0;
  // The key was made in the 32-bit hive only, so it is missing with the 64-bit flag and also with
  // no flag, which means the same hive.
  EXPECT_EQ(registry->open_key(RegistryRoot::local_machine, kRun, kKeyRead | kKeyWow6464Key, key), kErrorFileNotFound);
  EXPECT_EQ(registry->open_key(RegistryRoot::local_machine, kRun, kKeyRead, key), kErrorFileNotFound);
  EXPECT_TRUE(std::filesystem::exists(hives() / "HKLM-32.json"));
  create(*registry, RegistryRoot::current_user);
  EXPECT_EQ(registry->open_key(RegistryRoot::current_user, kRun, kKeyRead | kKeyWow6432Key, key), kErrorSuccess);

  // A key removed behind an open handle.
  write_file(hives() / "HKLM-32.json", R"({"keys":[]})");
  // Both handles are still in the table, but their path is no longer in the file.
  EXPECT_EQ(registry->query_value(reader, u"x", nullptr, nullptr, &size), kErrorKeyDeleted);
  EXPECT_EQ(registry->set_value(writer, u"x", kRegSz, nullptr, 0), kErrorKeyDeleted);
}

TEST_F(RegistryTest, InjectedErrorsAndDamagedFiles) {
  // The codes are returned as they stand in the file: 5 is kErrorAccessDenied, while 31 has no
  // constant in these tests.
  write_file(hives() / "HKCU.json", R"({"keys":[
      {"path":"Locked","errors":{"open":5}},
      {"path":"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
       "values":[{"name":"a","type":1,"data":"6100"}],
       "errors":{"query":5,"enumerate":31,"delete":5}}]})");
  auto registry = open_registry();
  RegistryKey key = 0;
  // The lookup ignores case, so "locked" finds "Locked" and then meets its "open" error.
  EXPECT_EQ(registry->open_key(RegistryRoot::current_user, u"locked", kKeyRead, key), kErrorAccessDenied);
  ASSERT_EQ(registry->open_key(RegistryRoot::current_user, kRun, kKeyRead | kKeySetValue, key), kErrorSuccess);
  std::uint32_t size = 0, type = 0, name_size = 4;
  char16_t name[4];
  EXPECT_EQ(registry->query_value(key, u"a", nullptr, nullptr, &size), kErrorAccessDenied);
  // The injected error comes before the index is looked at. The name buffer is still needed, as a
  // null one is refused first.
  EXPECT_EQ(registry->enum_value(key, 0, name, &name_size, &type, nullptr, nullptr), 31u);
  EXPECT_EQ(registry->delete_value(key, u"a"), kErrorAccessDenied);
  // "set" has no entry in the file, so writing works although the other calls on the key fail.
  EXPECT_EQ(registry->set_value(key, u"b", kRegSz, nullptr, 0), kErrorSuccess);
  EXPECT_NE(read_file(hives() / "HKCU.json").find("\"enumerate\": 31"), std::string::npos);  // kept on rewrite

  // In turn: no JSON at all, "keys" that is not an array, an empty path, and data with half a
  // byte.
  for (const char* damaged : {"not json", R"({"keys":{}})", R"({"keys":[{"path":""}]})",
                              R"({"keys":[{"path":"k","values":[{"name":"a","type":1,"data":"6"}]}]})"}) {
    write_file(hives() / "HKCU.json", damaged);
    // The same registry meets each new file, which works because nothing is kept between calls.
    EXPECT_EQ(registry->open_key(RegistryRoot::current_user, kRun, kKeyRead, key), kErrorBadDb) << damaged;
  }
}

TEST(RegistryErrorTest, HresultsAndTexts) {
  EXPECT_EQ(hresult_from_win32(5), -2147024891);
  EXPECT_EQ(hresult_from_win32(0), 0);
  // Already an HRESULT, so it must come back unchanged.
  EXPECT_EQ(hresult_from_win32(0x80070005u), static_cast<std::int32_t>(0x80070005u));
  EXPECT_EQ(registry_io_error(kErrorAccessDenied).display(), "Access is denied. (os error -2147024891)");
  EXPECT_EQ(registry_io_error(kErrorAccessDenied).kind, IoErrorKind::Other);
  // 4242 is 0x1092, so the HRESULT is 0x80071092, or -2147020654 as a signed number. The text
  // itself shows the plain code.
  EXPECT_EQ(registry_io_error(4242).display(), "Unknown registry error 4242. (os error -2147020654)");
}

TEST(RegistryNamesTest, CompareWithoutLetterCase) {
  EXPECT_TRUE(registry_names_equal(u"Run", u"rUN"));
  // Letters beyond ASCII are folded too.
  EXPECT_TRUE(registry_names_equal(u"Запуск", u"ЗАПУСК"));
  // A trailing space counts: 3 units against 4 already differ in length.
  EXPECT_FALSE(registry_names_equal(u"Run", u"Run "));
}

}  // namespace
}  // namespace voxmerin::platform
