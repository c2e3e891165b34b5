// The AI command conversion: provider profile, base address, freeform
// command and its trigger phrases.

#include "test_support.hpp"

namespace voxmerin::legacy_test {
namespace {

// Runs small settings documents through convert_legacy_ai_command and checks both the resulting AI
// settings and the number of setting_fallback counts. The caller owns the report, and counts add
// up in it across calls, so the table tests create a new one for each row. The tests cover the
// defaults, the provider profile, the freeform command and the limit on trigger phrases.
MigratedAiCommand convert(std::string_view settings, LegacyMigrationReport& report) {
  return convert_legacy_ai_command(parse(settings).as_object(), report);
}

// Expected when "voiceTriggers" is missing or is not an array. An empty array gives an empty list
// and not these phrases.
const std::vector<std::string> kFallbackTriggers = {"Нейросеть", "Преобразовать", "Выполни команду"};

TEST(LegacyAiCommandTest, NeitherKeyGivesTheDefaults) {
  LegacyMigrationReport report;
  const MigratedAiCommand ai = convert("{}", report);
  const AiCommandSettings defaults = default_ai_command_settings();
  EXPECT_EQ(
      ai, (MigratedAiCommand{"", "", "", kFallbackTriggers, defaults.instruction, defaults.systemInstruction, false}));
  // Pins the length in bytes of the default system instruction, so an edit to that text fails
  // here.
  EXPECT_EQ(ai.systemInstruction.size(), 311u);
  EXPECT_EQ(counts(report), counted(LegacyMigrationIssue::setting_fallback, 0));
  // An empty command object counts as nothing configured: it equals the missing key, and the
  // reused report stays at zero.
  EXPECT_EQ(convert(R"({"aiFreeformCommand":{}})", report), ai);
  EXPECT_EQ(counts(report), counted(LegacyMigrationIssue::setting_fallback, 0));
}

TEST(LegacyAiCommandTest, ProviderProfile) {
  // The base address is trimmed, then loses its trailing slashes, then a final "/chat/completions"
  // in any letter case: "/v1/chat/completions///" becomes "/v1". The slash before "chat" is
  // required, so "v1chat/completions" stays whole.
  const struct {
    const char* settings;
    const char *base, *key, *model;
    // Each member of the wrong type counts separately, so null, [] and {} give 3, while a profile
    // that is no object counts once.
    int counted;
  } cases[] = {
      {R"({"aiProviderProfile":"x"})", "", "", "", 1},
      {R"({"aiProviderProfile":{"baseUrl":" https://h/v1 ","apiKey":" k ","model":5}})", "https://h/v1", "k", "", 1},
      {R"({"aiProviderProfile":{"baseUrl":"https://h/v1/chat/completions///"}})", "https://h/v1", "", "", 0},
      {R"({"aiProviderProfile":{"baseUrl":"https://h/V1/Chat/Completions/"}})", "https://h/V1", "", "", 0},
      {R"({"aiProviderProfile":{"baseUrl":"/CHAT/completions"}})", "", "", "", 0},
      {R"({"aiProviderProfile":{"baseUrl":"https://h/v1chat/completions"}})", "https://h/v1chat/completions", "", "",
       0},
      {R"({"aiProviderProfile":{"baseUrl":" short// "}})", "short", "", "", 0},
      {R"({"aiProviderProfile":{"baseUrl":null,"apiKey":[],"model":{}}})", "", "", "", 3},
  };
  for (const auto& c : cases) {
    LegacyMigrationReport report;
    const MigratedAiCommand ai = convert(c.settings, report);
    EXPECT_EQ(ai.baseUrl, c.base) << c.settings;
    EXPECT_EQ(ai.apiKey, c.key) << c.settings;
    EXPECT_EQ(ai.model, c.model) << c.settings;
    // None of the rows has a freeform command, so the profile must leave the default phrases
    // untouched.
    EXPECT_EQ(ai.triggers, kFallbackTriggers) << c.settings;
    EXPECT_EQ(counts(report), counted(LegacyMigrationIssue::setting_fallback, c.counted)) << c.settings;
  }
}

TEST(LegacyAiCommandTest, FreeformCommand) {
  const AiCommandSettings defaults = default_ai_command_settings();
  // A non-boolean "enabled" is counted yet still used by its truth value: "yes" enables and 0
  // disables. Among the triggers, a repeat in another letter case and phrases that normalize to
  // nothing vanish uncounted, the number 5 is counted, and "Сделай, красиво!|ИИ" becomes two
  // phrases without punctuation. A blank instruction gives the empty text, but one of the wrong
  // type gives the default.
  const struct {
    const char* command;
    bool enabled;
    std::vector<std::string> triggers;
    std::string instruction, system;
    int counted;
  } cases[] = {
      {R"("on")", false, kFallbackTriggers, defaults.instruction, defaults.systemInstruction, 1},
      {R"({"enabled":"yes"})", true, kFallbackTriggers, defaults.instruction, defaults.systemInstruction, 1},
      {R"({"enabled":0})", false, kFallbackTriggers, defaults.instruction, defaults.systemInstruction, 1},
      {R"({"enabled":true,"voiceTriggers":[]})", true, {}, defaults.instruction, defaults.systemInstruction, 0},
      {R"({"voiceTriggers":"x"})", false, kFallbackTriggers, defaults.instruction, defaults.systemInstruction, 1},
      {R"({"voiceTriggers":["Нейросеть","нейросеть", 5, "Сделай, красиво!|ИИ"]})",
       false,
       {"Нейросеть", "Сделай красиво", "ИИ"},
       defaults.instruction,
       defaults.systemInstruction,
       1},
      {R"({"voiceTriggers":[" . ", "|"]})", false, {}, defaults.instruction, defaults.systemInstruction, 0},
      {R"({"defaultInstruction":"   ","systemInstruction":5})", false, kFallbackTriggers, "",
       defaults.systemInstruction, 1},
      {R"({"defaultInstruction":" Кратко ","systemInstruction":" sys "})", false, kFallbackTriggers, "Кратко", "sys",
       0},
  };
  for (const auto& c : cases) {
    LegacyMigrationReport report;
    // The std::string is needed because two plain character pointers cannot be joined with +.
    const MigratedAiCommand ai = convert(std::string(R"({"aiFreeformCommand":)") + c.command + "}", report);
    EXPECT_EQ(ai.enabled, c.enabled) << c.command;
    EXPECT_EQ(ai.triggers, c.triggers) << c.command;
    EXPECT_EQ(ai.instruction, c.instruction) << c.command;
    EXPECT_EQ(ai.systemInstruction, c.system) << c.command;
    EXPECT_EQ(counts(report), counted(LegacyMigrationIssue::setting_fallback, c.counted)) << c.command;
  }
}

TEST(LegacyAiCommandTest, AtMostTwentyTriggerPhrases) {
  std::string many;
  // Builds one element with 25 alternatives, "фраза0|фраза1" up to "фраза24", so the limit has to
  // apply to the split phrases and not to the array elements.
  for (int i = 0; i < 25; ++i) many += (i ? "|фраза" : "фраза") + std::to_string(i);
  LegacyMigrationReport report;
  const MigratedAiCommand ai =
      convert(R"({"aiFreeformCommand":{"voiceTriggers":[")" + many + R"(", "лишняя", 7]}})", report);
  ASSERT_EQ(ai.triggers.size(), 20u);
  // The first twenty are kept in order, numbered 0 to 19; the surplus phrases and the extra text
  // element are left out uncounted.
  EXPECT_EQ(ai.triggers.back(), "фраза19");
  EXPECT_EQ(counts(report), counted(LegacyMigrationIssue::setting_fallback, 1));  // only the number after the full list
}

}  // namespace
}  // namespace voxmerin::legacy_test
