// The voice command conversion: the four old kinds, the limits, and what
// each element counts.

#include "test_support.hpp"

namespace voxmerin::legacy_test {
namespace {

// Keeps the record descriptions and the report text together, so one call to convert lets a case
// check both what was produced and what was counted.
struct Converted {
  std::vector<std::string> commands;
  std::string report;
};

// A null pointer here means the list is missing and reaches the conversion as nullptr, which is a
// different input from a JSON null.
Converted convert(const char* value) {
  LegacyMigrationReport report;
  const json::Value v = value ? parse(value) : json::Value();
  // Braced initialisers are evaluated left to right, so the conversion has filled the report
  // before counts reads it. Swapping the two members would read an empty report.
  return {describe_all(convert_legacy_voice_commands(value ? &v : nullptr, report)), counts(report)};
}

// Compares the whole report text, so an issue counted under another kind also fails a case.
std::string dropped(int n) { return counted(LegacyMigrationIssue::command_dropped, n); }

using Commands = std::vector<std::string>;

// Ids come from the position in the array, so the one usable element after four bad ones is
// legacy-command-4; its bad order makes the fifth count. A blank id falls back to the position,
// while " x " is kept with its spaces and may occur twice. An unknown or absent key becomes enter
// and is counted. Enabled follows truth values: the string "false" is on, 0 and null are off, a
// missing member is on. In the first case the args give a,b and a single count, although two of
// the four are left out.
TEST(LegacyCommandsTest, ElementsByKind) {
  const struct {
    const char* name;
    const char* array;
    Commands commands;
    int counted;
  } cases[] = {
      {"program with arguments",
       R"([{"kind":"program","trigger":"Открой, блокнот!","filePath":" /usr/bin/gedit ","args":[" a ","",5,"b"],
           "workingDirectory":"/tmp"}])",
       {"legacy-command-0 program [Открой блокнот] target=/usr/bin/gedit args=a,b on"},
       1},
      {"shell with a working folder",
       R"([{"kind":"shell_command","commandLine":" ls -l ","workingDirectory":" /home "}])",
       {"legacy-command-0 shell [] target=ls -l dir=/home on"},
       0},
      {"shell with a blank or numeric folder and a blank command line",
       R"([{"kind":"shell_command","commandLine":"  ","workingDirectory":"  "},
          {"kind":"shell_command","workingDirectory":5}])",
       {"legacy-command-0 shell [] target= on", "legacy-command-1 shell [] target= on"},
       0},
      {"directory without a path", R"([{"kind":"open_directory"}])", {"legacy-command-0 directory [] target= on"}, 0},
      {"send keys",
       R"([{"kind":"send_key","key":"ctrl_backspace"},{"kind":"send_key","key":"ctrl_x"},
          {"kind":"send_key"}])",
       {"legacy-command-0 keys [] target= key=ctrl_backspace on", "legacy-command-1 keys [] target= key=enter on",
        "legacy-command-2 keys [] target= key=enter on"},
       2},
      {"unusable elements keep their positions",
       R"(["x", 5, {"kind":"Program"}, {"trigger":"t"}, {"kind":"program","order":"abc"}])",
       {"legacy-command-4 program [] target= on"},
       5},
      {"ids",
       R"([{"kind":"program","id":"   "},{"kind":"program","id":" x "},{"kind":"program","id":" x "}])",
       {"legacy-command-0 program [] target= on", " x  program [] target= on", " x  program [] target= on"},
       0},
      {"enabled values",
       R"([{"kind":"program","enabled":"false"},{"kind":"program","enabled":0},
          {"kind":"program","enabled":null},{"kind":"program"}])",
       {"legacy-command-0 program [] target= on", "legacy-command-1 program [] target= off",
        "legacy-command-2 program [] target= off", "legacy-command-3 program [] target= on"},
       0},
      {"orders",
       R"([{"kind":"program","order":"2.5"},{"kind":"program","order":true},{"kind":"program","order":-1}])",
       {"legacy-command-0 program [] target= on @2.5", "legacy-command-1 program [] target= on",
        "legacy-command-2 program [] target= on @-1"},
       1},
      {"arguments that are not an array",
       R"([{"kind":"program","args":"a b"}])",
       {"legacy-command-0 program [] target= on"},
       1},
      {"only programs read arguments",
       R"([{"kind":"shell_command","args":5}])",
       {"legacy-command-0 shell [] target= on"},
       0},
  };
  for (const auto& c : cases) {
    const Converted got = convert(c.array);
    EXPECT_EQ(got.commands, c.commands) << c.name;
    EXPECT_EQ(got.report, dropped(c.counted)) << c.name;
  }
}

// A missing list and an empty one count nothing. A value that is not an array counts once and
// gives no commands.
TEST(LegacyCommandsTest, MissingOrUnusableList) {
  EXPECT_EQ(convert(nullptr).report, dropped(0));
  EXPECT_EQ(convert("[]").report, dropped(0));
  const Converted object = convert("{}");
  EXPECT_TRUE(object.commands.empty());
  EXPECT_EQ(object.report, dropped(1));
}

// Builds an array of n elements. With a non-zero second argument k, positions 0, k, 2k and so on
// hold the number 7 instead of a command.
std::string programs(int n, int non_objects_every = 0) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    // The zero test comes first and short-circuits, so the default argument never causes a
    // division by zero.
    out += non_objects_every && i % non_objects_every == 0 ? "7" : R"({"kind":"program"})";
  }
  return out + "]";
}

// At most 200 records are kept, and the whole surplus counts once: 250 programs give 200 records
// and one count, not 50. The limit applies to records, not positions: of 210 elements, 195 are
// programs and all of them survive, where cutting at position 200 would leave 185.
TEST(LegacyCommandsTest, RecordAndArgumentLimits) {
  const struct {
    std::string array;
    std::size_t records;
    int counted;
  } cases[] = {
      {programs(200), 200, 0}, {programs(250), 200, 1}, {programs(210, 14), 195, 15},  // 15 non-objects among 210
  };
  for (const auto& c : cases) {
    const Converted got = convert(c.array.c_str());
    EXPECT_EQ(got.commands.size(), c.records);
    EXPECT_EQ(got.report, dropped(c.counted));
  }

  // Seventy strings a0 to a69 and then a number, which would add to the count if reading went on
  // past the limit.
  std::string args = "[";
  for (int i = 0; i < 70; ++i) args += (i ? ",\"a" : "\"a") + std::to_string(i) + "\"";
  args += ",5]";
  LegacyMigrationReport report;
  const json::Value doc = parse(R"([{"kind":"program","args":)" + args + "}]");
  const auto commands = convert_legacy_voice_commands(&doc, report);
  // Stops the test here if there is no record, because the next lines index commands[0].
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].args.size(), 64u);
  EXPECT_EQ(commands[0].args.back(), "a63");
  EXPECT_EQ(counts(report), dropped(1));  // the 65th argument only; nothing after it is read
}

}  // namespace
}  // namespace voxmerin::legacy_test
