/*
 * Tests how a spoken transcript is matched with AI triggers and voice commands, and how stored
 * commands are tidied. Triggers may hold several alternatives split by "|", and case and
 * separators do not affect a match. voice_command_matches is given a transcript that already went
 * through normalize_trigger_phrase, while match_ai_trigger takes it raw.
 */
#include "voxmerin/text_insertion/trigger_matching.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxmerin {
namespace {

AiCommandSettings ai(std::string trigger, std::string instruction = "  исправь текст ") {
  AiCommandSettings s;
  s.enabled = true;
  s.trigger = std::move(trigger);
  s.instruction = std::move(instruction);
  return s;
}

TEST(TriggerMatching, NormalizesPhrases) {
  EXPECT_EQ(normalize_trigger_phrase("  Открой, почту!! "), "открой почту");
  EXPECT_EQ(normalize_trigger_phrase("Ctrl+Z"), "ctrl+z");
  EXPECT_EQ(normalize_trigger_phrase("№ 5 $"), "№ 5 $");
  // The last sigma takes its final form, so lower-casing has to see the word around a letter.
  EXPECT_EQ(normalize_trigger_phrase("ΣΑΣ"), "σας");
  EXPECT_EQ(normalize_trigger_phrase(" \t\n"), "");
}

TEST(TriggerMatching, AiTrigger) {
  struct Case {
    std::string trigger, transcript;
    std::optional<std::string> expected;
  };
  // There are three outcomes: the trigger alone gives the trimmed instruction, the trigger
  // followed by more gives the whole transcript, and anything else gives nothing. "Нейросетью"
  // fails because the trigger must end where the word does.
  const std::vector<Case> cases = {
      {"Нейросеть", "Нейросеть.", "исправь текст"},
      {"Нейросеть", "  нейросеть ", "исправь текст"},
      {"Нейросеть", "Нейросеть, сделай список", "Нейросеть, сделай список"},
      {"Нейросеть", "Нейросетью займись", std::nullopt},
      {"Нейросеть", "Скажи нейросеть", std::nullopt},
      {"Нейросеть", "   ", std::nullopt},
      {"Выполни команду", "выполни-команду открой отчёт", "выполни-команду открой отчёт"},
      {"|||", "что угодно", std::nullopt},
      {"?!", "?!", std::nullopt},
      {"C++", "c++ скажи", "c++ скажи"},
      {"Нейросеть|Преобразовать|Выполни команду", "Преобразовать!", "исправь текст"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_ai_trigger(c.transcript, ai(c.trigger)), c.expected) << c.trigger << " / " << c.transcript;
  }
}

TEST(TriggerMatching, LongerAiAlternativeIsTriedFirst) {
  // With the shorter alternative first, "выполни команду" would leave no
  // remainder only when the longer one is tried first.
  EXPECT_EQ(match_ai_trigger("Выполни команду", ai("Выполни|Выполни команду")), "исправь текст");
  EXPECT_EQ(match_ai_trigger("Выполни команду", ai("Выполни команду|Выполни")), "исправь текст");
  // An alternative made of separators alone is dropped. The rest keep their written order, so
  // putting the longer one first is left to the matching.
  const auto patterns = build_ai_trigger_patterns("Выполни|, ;|Выполни команду");
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0].phrase, "выполни");
  EXPECT_EQ(patterns[1].phrase, "выполни команду");
}

TEST(TriggerMatching, VoiceCommands) {
  VoiceCommand mail{"1", true, CommandKind::Program, "Открой почту|почта", "mail", "", {}};
  for (std::string heard : {"открой почту", "Открой, почту!", "ОТКРОЙ ПОЧТУ", "Почта."}) {
    EXPECT_TRUE(voice_command_matches(mail, normalize_trigger_phrase(heard))) << heard;
  }
  EXPECT_FALSE(voice_command_matches(mail, normalize_trigger_phrase("открой почту сейчас")));
  // Empty speech matches nothing, not even the empty alternatives of "|".
  EXPECT_FALSE(voice_command_matches(mail, ""));
  VoiceCommand empty_alt = mail;
  empty_alt.trigger = "|";
  EXPECT_FALSE(voice_command_matches(empty_alt, ""));

  VoiceCommand disabled = mail;
  disabled.enabled = false;
  disabled.id = "2";
  VoiceCommand second = mail;
  second.id = "3";
  const std::vector<VoiceCommand> list = {mail, disabled, second};
  // The search moves position past each hit, so repeated calls walk the list: ids 1 and 3 come
  // out, the disabled 2 is passed over, and position ends at the list size.
  std::size_t position = 0;
  std::vector<std::string> ids;
  while (auto c = next_matching_voice_command(list, position, "открой почту")) ids.push_back(c->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(position, 3u);
}

TEST(TriggerMatching, NormalizesCommandRecordsBeforeSaving) {
  std::vector<VoiceCommand> commands = {
      {" a ", true, CommandKind::Program, "Открой, почту!|открой ПОЧТУ||Почта", "  x  ", "", "   "},
      {"b", true, CommandKind::Shell, ", ;", "  Get-Date  ", "", " C:\\dir "},
  };
  // Alternatives are compared in normalised form, so "открой ПОЧТУ" repeats "Открой, почту!" and
  // goes, while the first keeps its capital. A Shell target keeps its outer spaces, a Program
  // target loses them, and a blank working directory is cleared.
  normalize_trigger_phrases(commands);
  EXPECT_EQ(commands[0].id, "a");
  EXPECT_EQ(commands[0].trigger, "Открой почту|Почта");
  EXPECT_EQ(commands[0].target, "x");
  EXPECT_FALSE(commands[0].workingDirectory);
  EXPECT_EQ(commands[1].trigger, "");
  EXPECT_EQ(commands[1].target, "  Get-Date  ");
  EXPECT_EQ(commands[1].workingDirectory, "C:\\dir");
}

}  // namespace
}  // namespace voxmerin
