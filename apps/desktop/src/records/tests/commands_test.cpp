// Voice commands, the AI command settings and the command block.

#include "voxmerin/records/commands.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

// The arguments contain a real line break, so the written forms below also cover escaping.
VoiceCommand program_command() {
  return VoiceCommand{
      "cmd-1", true, CommandKind::Program, "открой блокнот", "/usr/bin/gedit", "--new-window\nnotes.txt", std::nullopt};
}

// The member order is fixed, and an absent working directory is written as null instead of being
// left out.
TEST(VoiceCommand, CompactAndPrettyForms) {
  EXPECT_EQ(compact(program_command()),
            R"({"id":"cmd-1","enabled":true,"kind":"program","trigger":"открой блокнот",)"
            R"("target":"/usr/bin/gedit","arguments":"--new-window\nnotes.txt","workingDirectory":null})");
  VoiceCommand shell = program_command();
  shell.kind = CommandKind::Shell;
  shell.workingDirectory = "/tmp";
  EXPECT_EQ(pretty(shell),
            "{\n"
            "  \"id\": \"cmd-1\",\n"
            "  \"enabled\": true,\n"
            "  \"kind\": \"shell\",\n"
            "  \"trigger\": \"открой блокнот\",\n"
            "  \"target\": \"/usr/bin/gedit\",\n"
            "  \"arguments\": \"--new-window\\nnotes.txt\",\n"
            "  \"workingDirectory\": \"/tmp\"\n"
            "}");
  // The pretty form must read back to an equal command, including the line break in its arguments.
  EXPECT_EQ(text_read<VoiceCommand>(pretty(shell)), shell);
}

TEST(VoiceCommand, ReadingFormsAndFailures) {
  const VoiceCommand keys{"k", false, CommandKind::Keys, "t", "Ctrl+C", "", std::nullopt};
  // Four spellings of one command. The kind may be a plain name or a map from that name to null,
  // and the last member, workingDirectory, may be absent or null in both the object and the array
  // form.
  expect_read_as<VoiceCommand>(
      {
          R"({"id":"k","enabled":false,"kind":"keys","trigger":"t","target":"Ctrl+C","arguments":""})",
          R"({"id":"k","enabled":false,"kind":{"keys":null},"trigger":"t","target":"Ctrl+C","arguments":"","workingDirectory":null,"extra":1})",
          R"(["k",false,"keys","t","Ctrl+C",""])",
          R"(["k",false,"keys","t","Ctrl+C","",null])",
      },
      keys);
  // Each case gives the failure from reading the text directly and then the one from reading an
  // already parsed value. They can differ because the text reader stops at the first unexpected
  // character, while the value reader sees the whole element: with eight array elements, one
  // reports trailing characters and the other the length 8. The cases holding only a kind show
  // that a bad member is reported before the missing id.
  const Refused cases[] = {
      {"{}", {D, "missing field `id`"}, {D, "missing field `id`"}},
      {R"({"id":"k","enabled":true,"kind":"keys","trigger":"t","target":"x"})",
       {D, "missing field `arguments`"},
       {D, "missing field `arguments`"}},
      {R"(["k",true,"keys","t","x"])",
       {D, "invalid length 5, expected struct VoiceCommand with 7 elements"},
       {D, "invalid length 5, expected struct VoiceCommand with 7 elements"}},
      {R"(["k",true,"keys","t","x","",null,1])",
       {S, "trailing characters"},
       {D, "invalid length 8, expected fewer elements in array"}},
      {R"(["k",true,"keys","t","x","",1])",
       {D, "invalid type: integer `1`, expected a string"},
       {D, "invalid type: integer `1`, expected a string"}},
      {R"({"kind":"Keys"})",
       {D, "unknown variant `Keys`, expected one of `program`, `shell`, `directory`, `keys`"},
       {D, "unknown variant `Keys`, expected one of `program`, `shell`, `directory`, `keys`"}},
      {R"({"kind":{}})", {S, "expected value"}, {D, "invalid value: map, expected map with a single key"}},
      {R"({"kind":{"keys":1}})",
       {D, "invalid type: integer `1`, expected unit"},
       {D, "invalid type: integer `1`, expected unit"}},
      {R"({"kind":null})", {S, "expected value"}, {D, "invalid type: null, expected string or map"}},
      {R"({"kind":["shell"]})", {S, "expected value"}, {D, "invalid type: sequence, expected string or map"}},
  };
  expect_refused<VoiceCommand>(cases);
}

// Spells out the default texts in full, so a change to any of them must be made here as well.
TEST(AiCommandSettings, DefaultsAndTheirForm) {
  const AiCommandSettings ai = default_ai_command_settings();
  EXPECT_EQ(compact(ai),
            R"({"enabled":false,"baseUrl":"","apiKey":"","model":"",)"
            R"("trigger":"Нейросеть|Преобразовать|Выполни команду",)"
            R"("instruction":"Улучши выделенный текст: исправь ошибки, пунктуацию и форматирование, сохранив смысл.",)"
            R"("systemInstruction":"If source text is provided, process it according to the instruction.\n)"
            R"(If no source text is provided, generate new text according to the instruction.\n\n)"
            R"(Return only the final text.\nDo not add explanations, Markdown, quotes, or comments.\n)"
            R"(Keep the source text language unless another language is explicitly requested."})");
  // An empty object and an empty array both give the complete defaults, since no member is
  // required.
  expect_read_as<AiCommandSettings>({"{}", "[]"}, ai);
  AiCommandSettings enabled = ai;
  enabled.enabled = true;
  // A single given member changes only itself; the others keep their defaults.
  EXPECT_EQ(value_read<AiCommandSettings>(R"({"enabled":true})"), enabled);
  AiCommandSettings keyed = ai;
  keyed.baseUrl = "https://ai.local/v1";
  keyed.apiKey = "sk-1";
  // An array may stop early: three elements set enabled, baseUrl and apiKey, and the rest stay at
  // their defaults.
  EXPECT_EQ(text_read<AiCommandSettings>(R"([false,"https://ai.local/v1","sk-1"])"), keyed);
  // Null is not the same as absent: a text member given as null is refused and does not fall back
  // to its default.
  EXPECT_EQ(value_error<AiCommandSettings>(R"({"model":null})"), (Failure{D, "invalid type: null, expected a string"}));
}

// Defaults apply at both levels, so a block that gives only ai.enabled keeps the default item list
// and the other AI settings.
TEST(CommandsSnapshot, AbsentMembersTakeDefaults) {
  EXPECT_EQ(text_read<CommandsSnapshot>("{}"), default_commands_snapshot());
  EXPECT_EQ(value_read<CommandsSnapshot>("[]"), default_commands_snapshot());
  CommandsSnapshot ai_on = default_commands_snapshot();
  ai_on.ai.enabled = true;
  EXPECT_EQ(value_read<CommandsSnapshot>(R"({"ai":{"enabled":true}})"), ai_on);
  EXPECT_EQ(text_read<CommandsSnapshot>(R"([true,[],{"enabled":true}])"), ai_on);
  EXPECT_EQ(text_error<CommandsSnapshot>(R"({"ai":null})"),
            (Failure{D, "invalid type: null, expected struct AiCommandSettings"}));
  // The items have required members, unlike the block that holds them: one with only an id fails
  // at enabled, the next member, and takes the whole block with it.
  EXPECT_EQ(value_error<CommandsSnapshot>(R"({"items":[{"id":"a"}]})"), (Failure{D, "missing field `enabled`"}));
}

// Follows one key through three writers. The general codec writes it as it is;
// FileCommandsCodec<false> writes it only if it carries the protected marker;
// FileCommandsCodec<true> leaves it empty even then.
TEST(CommandsSnapshot, FilesNeverHoldThePlainKey) {
  CommandsSnapshot commands = default_commands_snapshot();
  commands.ai.apiKey = "sk-secret";
  commands.items.push_back(program_command());
  // The front end gets the key in the clear ...
  EXPECT_NE(compact(commands).find("\"apiKey\":\"sk-secret\""), std::string::npos);
  // ... a file writer writes it only in its protected form, a profile never.
  json::Writer data_file(json::Writer::Style::Pretty);
  // The key here is still plain, as if protecting it had been forgotten. The writer drops it
  // without reporting an error.
  FileCommandsCodec<false>::write(data_file, commands);
  const std::string stored = *std::move(data_file).finish();
  EXPECT_EQ(stored.find("sk-secret"), std::string::npos);
  // The member itself must remain with an empty value; checking only that the secret is gone would
  // also pass if the whole key were missing.
  EXPECT_NE(stored.find("\"apiKey\": \"\""), std::string::npos);

  // The marker with an arbitrary tail is enough here, because the test needs no protector and
  // never opens the value.
  commands.ai.apiKey = std::string(kProtectedSecretMarker) + "AAAA";
  json::Writer protected_file(json::Writer::Style::Pretty);
  FileCommandsCodec<false>::write(protected_file, commands);
  EXPECT_NE(std::move(protected_file).finish()->find(commands.ai.apiKey), std::string::npos);
  json::Writer profile(json::Writer::Style::Pretty);
  // Uses the same marked key that was just written in full, so the empty result comes from the
  // template argument and not from the key's form.
  FileCommandsCodec<true>::write(profile, commands);
  EXPECT_NE(std::move(profile).finish()->find("\"apiKey\": \"\""), std::string::npos);
}

}  // namespace
}  // namespace voxmerin
