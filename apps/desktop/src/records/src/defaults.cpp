// The values a new data file starts with; the readers take absent keys from
// the same functions.

#include <ctime>

#include "voxmerin/records/data_file.hpp"

namespace voxmerin {

DesktopSettings default_desktop_settings() { return DesktopSettings{}; }

AiCommandSettings default_ai_command_settings() {
  AiCommandSettings ai;
  ai.enabled = false;
  ai.trigger = "Нейросеть|Преобразовать|Выполни команду";
  ai.instruction =
      "Улучши выделенный текст: исправь ошибки, пунктуацию и форматирование, сохранив смысл.";
  ai.systemInstruction =
      "If source text is provided, process it according to the instruction.\n"
      "If no source text is provided, generate new text according to the instruction.\n"
      "\n"
      "Return only the final text.\n"
      "Do not add explanations, Markdown, quotes, or comments.\n"
      "Keep the source text language unless another language is explicitly requested.";
  return ai;
}

CommandsSnapshot default_commands_snapshot() {
  return CommandsSnapshot{true, {}, default_ai_command_settings()};
}

std::vector<ReplacementRule> default_replacement_rules() {
  const auto rule = [](const char* id, ReplacementKind kind, const char* trigger,
                       const char* replacement) {
    return ReplacementRule{id, true, kind, trigger, replacement, "giu"};
  };
  constexpr auto P = ReplacementKind::Punctuation;
  return {
      rule("default-question-mark", P, "знак вопроса|вопросительный знак", "?"),
      rule("default-exclamation-mark", P, "знак восклицания|восклицательный знак", "!"),
      rule("default-semicolon", P, "точка с запятой", ";"),
      rule("default-comma", P, "запятая", ","),
      rule("default-colon", P, "двоеточие", ":"),
      rule("default-dash", P, "тире", "\u2014"),
      rule("default-minus", P, "минус|знак минус", "-"),
      rule("default-open-paren", P, "открывающая скобка|открывающаяся скобка", "("),
      rule("default-close-paren", P, "закрывающая скобка|закрывающаяся скобка", ")"),
      rule("default-open-quote", P, "открывающая кавычка|открывающаяся кавычка", "open_quote"),
      rule("default-close-quote", P, "закрывающая кавычка|закрывающаяся кавычка", "close_quote"),
      rule("default-newline", ReplacementKind::Line, "новая строка", "\n"),
      rule("default-paragraph", ReplacementKind::Paragraph, "новый абзац|новый параграф", "\n\n"),
  };
}

std::uint64_t local_overview_day(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  return static_cast<std::uint64_t>(local.tm_year + 1900) * 10000 +
         static_cast<std::uint64_t>(local.tm_mon + 1) * 100 +
         static_cast<std::uint64_t>(local.tm_mday);
}

DesktopDataFile default_desktop_data_file(std::uint64_t overviewDay) {
  DesktopDataFile file;
  file.commands = default_commands_snapshot();
  file.replacements = ReplacementsSnapshot{true, default_replacement_rules()};
  file.settings = default_desktop_settings();
  file.overviewDay = overviewDay;
  return file;
}

}  // namespace voxmerin
