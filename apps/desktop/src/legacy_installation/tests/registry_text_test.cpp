// Registry values as text, Windows command lines, canonical paths.

#include <gtest/gtest.h>

#include "voxmerin/common/shared_helpers.hpp"
#include "voxmerin/legacy_installation/legacy_installation.hpp"

namespace voxmerin::legacy_installation {
namespace {

// Adds no NUL of its own, so each case decides which terminators the value has.
RegistryValue utf16_value(std::u16string_view units, std::uint32_t type = platform::kRegSz) {
  RegistryValue v{{}, type};
  for (char16_t u : units) {
    v.bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    v.bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return v;
}

// Gives text and errors the same form so that one table can hold both. An error must also be of
// kind InvalidData, which is checked here for every failing case.
std::string text_or_error(const RegistryValue& v) {
  auto t = registry_value_text(v);
  if (t) return *t;
  EXPECT_EQ(t.error().kind, IoErrorKind::InvalidData);
  return "error: " + t.error().message;
}

// The s suffix matters for literals with NULs: it keeps the full length, so u"\0\0"s has two
// units, where a conversion from a plain pointer would stop at the first NUL.
TEST(RegistryValueTextTest, Table) {
  using namespace std::string_literals;
  RegistryValue odd = utf16_value(u"ab");
  // Two units take four bytes; dropping one leaves three, which is not a whole number of UTF-16
  // units.
  odd.bytes.pop_back();
  const struct {
    const char* name;
    RegistryValue value;
    std::string text;
  } cases[] = {
      {"plain", utf16_value(u"C:\\Voxmerin\0"s), "C:\\Voxmerin"},
      {"trailing NULs dropped", utf16_value(u"/opt/old\0\0\0"s), "/opt/old"},
      {"expand string used literally", utf16_value(u"%ProgramFiles%\\Voxmerin\0"s, platform::kRegExpandSz),
       "%ProgramFiles%\\Voxmerin"},
      {"Cyrillic", utf16_value(u"Папка\0"s), "Папка"},
      {"binary", utf16_value(u"a\0"s, platform::kRegBinary), "error: registry value is not a Windows string"},
      {"odd length", odd, "error: registry value is not a Windows string"},
      {"empty", utf16_value(u""), "error: registry string is empty or contains NUL"},
      {"only NULs", utf16_value(u"\0\0"s), "error: registry string is empty or contains NUL"},
      {"inner NUL", utf16_value(u"a\0b\0"s), "error: registry string is empty or contains NUL"},
      {"unpaired surrogate", utf16_value(std::u16string{u'a', char16_t(0xD800), u'\0'}),
       "error: registry string is not UTF-16"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_or_error(c.value), c.text) << c.name;
}

// An unquoted executable ends after the first ".exe" in any case, so spaces before it belong to
// the path: "/opt/a.exe.bak/x.EXE" gives "/opt/a.exe" and the argument ".bak/x.EXE". In arguments
// the quotes at both ends are dropped and inner ones stay: "b"c"" becomes b"c, and a lone quote
// becomes an empty argument. Unicode spaces such as U+00A0 and U+3000 separate like ordinary ones.
TEST(WindowsCommandTest, Table) {
  const struct {
    const char* command;
    const char* executable;
    std::vector<std::string> arguments;
  } cases[] = {
      {R"("C:\Program Files\Voxmerin\Voxmerin.exe" --hidden)",
       R"(C:\Program Files\Voxmerin\Voxmerin.exe)",
       {"--hidden"}},
      {R"(C:\Program Files\Voxmerin\Uninstall Voxmerin.EXE /S)",
       R"(C:\Program Files\Voxmerin\Uninstall Voxmerin.EXE)",
       {"/S"}},
      {R"("/opt/vox merin/Voxmerin")", "/opt/vox merin/Voxmerin", {}},
      {R"("")", "", {}},
      {"  /opt/a.exe.bak/x.EXE \t arg  ", "/opt/a.exe", {".bak/x.EXE", "arg"}},
      {R"("/x" a "" "b"c"" ")", "/x", {"a", "", "b\"c", ""}},
      {"\u00a0\"/x\"\u3000one\u2003two", "/x", {"one", "two"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_windows_command(c.command);
    ASSERT_TRUE(parsed) << c.command << ": " << parsed.error().message;
    EXPECT_EQ(*parsed, (WindowsCommand{c.executable, c.arguments})) << c.command;
    // The shorter function must agree with the full parser about where the executable ends.
    EXPECT_EQ(parse_windows_command_executable(c.command).value(), c.executable) << c.command;
  }
  const struct {
    const char* command;
    const char* error;
  } failures[] = {{"", "empty Windows command"},
                  {" \t\u00a0", "empty Windows command"},
                  {R"("C:\x\Voxmerin.exe --hidden)", "unterminated executable quote"},
                  {"/usr/bin/voxmerin --hidden", "Windows command has no executable"}};
  // Blank text, including a no-break space, counts as empty. The last command fails because it has
  // neither quotes nor ".exe" to mark the end of its executable.
  for (const auto& c : failures) {
    auto parsed = parse_windows_command(c.command);
    ASSERT_FALSE(parsed) << c.command;
    EXPECT_EQ(parsed.error(), IoError::custom(IoErrorKind::InvalidData, c.error)) << c.command;
  }
}

// Repeated slashes, "." components and a trailing slash make no difference, while letter case, a
// missing root and an additional component do.
TEST(PathsEqualTest, ComponentsCompareExactly) {
  EXPECT_TRUE(paths_equal("/opt/old/Voxmerin.exe", "/opt/old/Voxmerin.exe"));
  EXPECT_TRUE(paths_equal("/opt//old/./Voxmerin.exe", "/opt/old/Voxmerin.exe/"));
  EXPECT_FALSE(paths_equal("/opt/old/Voxmerin.exe", "/opt/old/voxmerin.exe"));
  EXPECT_FALSE(paths_equal("opt/old", "/opt/old"));
  EXPECT_FALSE(paths_equal("/opt/old", "/opt/old/x"));
}

TEST(ReadRegistryValueTest, SizesAndAbsence) {
  auto storage = std::make_shared<platform::MemoryRegistryStorage>();
  auto registry = platform::make_emulated_registry(storage);
  // The key is placed straight into the 64-bit machine hive as "K" and opened below as "k", so
  // this also covers lookup without regard to case.
  storage->hive(platform::RegistryHive::local_machine_64)
      .keys.push_back({u"K", {{u"Empty", platform::kRegSz, {}}, {u"Data", platform::kRegBinary, {1, 2, 3}}}, {}});
  auto key = open_registry_key(*registry, platform::RegistryRoot::local_machine, "k", platform::kKeyRead);
  // Two checks: the call succeeded, and it found a key.
  ASSERT_TRUE(key && *key);
  // A value that exists with no data comes back as an empty value of its type, which differs from
  // the nullopt for a missing name.
  EXPECT_EQ(read_registry_value(**key, "empty").value(), (RegistryValue{{}, platform::kRegSz}));
  EXPECT_EQ(read_registry_value(**key, "DATA").value(), (RegistryValue{{1, 2, 3}, platform::kRegBinary}));
  EXPECT_EQ(read_registry_value(**key, "none").value(), std::nullopt);
  // A missing key is a successful result that holds nothing, not an error.
  EXPECT_FALSE(
      open_registry_key(*registry, platform::RegistryRoot::local_machine, "other", platform::kKeyRead).value());

  // The error is set after the key was opened, and the open key still meets it on its next query.
  storage->hive(platform::RegistryHive::local_machine_64).keys[0].errors = {{"query", platform::kErrorAccessDenied}};
  // The number is the HRESULT form of Windows error 5: 0x80070005 read as a signed 32-bit integer
  // is -2147024891.
  EXPECT_EQ(read_registry_value(**key, "Data").error().display(), "Access is denied. (os error -2147024891)");
}

}  // namespace
}  // namespace voxmerin::legacy_installation
