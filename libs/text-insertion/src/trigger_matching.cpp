/*
 * Decides whether a dictated transcript calls the AI instruction or one of the configured voice
 * commands. A trigger string holds alternatives separated by bars, and each is reduced to
 * lower-case words with single spaces before use. The AI path turns the alternatives into anchored
 * patterns and runs them on the trimmed transcript, so extra words may follow the trigger. The
 * voice command path compares whole strings instead, so its callers must pass a transcript that
 * has already gone through the same normalization.
 */
#include "voxmerin/text_insertion/trigger_matching.hpp"

#include <algorithm>

#include "unicode_text.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/text_insertion/autoreplace.hpp"

namespace voxmerin {

namespace {

// Replaces each space of a normalized phrase in a pattern, so the phrase "выполни команду" also
// matches "Выполни, команду".
constexpr std::string_view kSeparatorRun = "[\\s\\p{P}]+";

}  // namespace

AiCommandSettings default_ai_command_settings() {
  AiCommandSettings ai;
  ai.enabled = false;
  ai.trigger = "Нейросеть|Преобразовать|Выполни команду";
  ai.instruction = "Улучши выделенный текст: исправь ошибки, пунктуацию и форматирование, сохранив смысл.";
  ai.systemInstruction =
      "If source text is provided, process it according to the instruction.\n"
      "If no source text is provided, generate new text according to the instruction.\n"
      "\n"
      "Return only the final text.\n"
      "Do not add explanations, Markdown, quotes, or comments.\n"
      "Keep the source text language unless another language is explicitly requested.";
  return ai;
}

std::string normalize_trigger_phrase(std::string_view s) { return text::to_lower(text::collapse_separator_runs(s)); }

std::vector<AiTriggerPattern> build_ai_trigger_patterns(std::string_view trigger) {
  std::vector<AiTriggerPattern> out;
  for (std::string_view alternative : text::split_at_bars(trigger)) {
    std::string phrase = normalize_trigger_phrase(alternative);
    if (phrase.empty()) continue;
    std::string source = "(?i)^";
    std::size_t start = 0;
    // The phrase is trimmed and single-spaced, so no word here is empty. After the last word start
    // becomes size + 1, which ends the loop. "выполни команду" yields both words with one
    // separator run between them.
    while (start <= phrase.size()) {
      std::size_t space = phrase.find(' ', start);
      if (space == std::string::npos) space = phrase.size();
      if (start != 0) source += kSeparatorRun;
      source += text::escape_literal(std::string_view(phrase).substr(start, space - start));
      start = space + 1;
    }
    // The trigger must end at the end of the text or at a separator, so "нейросеть" does not match
    // inside a longer word.
    source += "(?:$|";
    source += kSeparatorRun;
    source += ')';
    // An alternative whose pattern does not compile is dropped and the others still work.
    if (auto re = text::Regex::compile(source)) out.push_back({std::move(phrase), *std::move(re)});
  }
  return out;
}

std::optional<std::string> match_ai_trigger(std::string_view transcript, const AiCommandSettings& settings) {
  const std::string_view text = trim_unicode_white_space(transcript);
  if (text.empty()) return std::nullopt;
  auto patterns = build_ai_trigger_patterns(settings.trigger);
  // Longer phrases go first. With "знак|знак вопроса" and the transcript "знак вопроса", the short
  // one would see a leftover word and return the transcript instead of the instruction.
  std::stable_sort(patterns.begin(), patterns.end(),
                   [](const auto& a, const auto& b) { return utf16_length(a.phrase) > utf16_length(b.phrase); });
  for (const auto& p : patterns) {
    const auto m = p.pattern.find_at(text, 0);
    if (!m) continue;
    // With words after the trigger the whole trimmed transcript is returned, trigger included; a
    // bare trigger yields the stored instruction.
    if (!trim_unicode_white_space(text.substr(m->end)).empty()) return std::string(text);
    return std::string(trim_unicode_white_space(settings.instruction));
  }
  return std::nullopt;
}

bool voice_command_matches(const VoiceCommand& command, std::string_view normalized_transcript) {
  // An alternative made only of separators normalizes to an empty string and would equal an empty
  // transcript, hence the early exit.
  if (!command.enabled || normalized_transcript.empty()) return false;
  const auto alternatives = text::split_at_bars(command.trigger);
  return std::any_of(alternatives.begin(), alternatives.end(),
                     [&](std::string_view alt) { return normalize_trigger_phrase(alt) == normalized_transcript; });
}

std::optional<VoiceCommand> next_matching_voice_command(const std::vector<VoiceCommand>& commands,
                                                        std::size_t& position, std::string_view normalized_transcript) {
  while (position < commands.size()) {
    // The position moves on before the test, so a repeated call resumes after the last match.
    // Start it at 0 and keep the list unchanged between calls.
    const VoiceCommand& c = commands[position++];
    if (voice_command_matches(c, normalized_transcript)) return c;
  }
  return std::nullopt;
}

void normalize_trigger_phrases(std::vector<VoiceCommand>& commands) {
  for (VoiceCommand& c : commands) {
    c.id = std::string(trim_unicode_white_space(c.id));
    c.trigger = normalize_trigger_alternatives(c.trigger);
    if (c.kind != CommandKind::Shell) c.target = std::string(trim_unicode_white_space(c.target));
    if (c.workingDirectory) {
      std::string dir(trim_unicode_white_space(*c.workingDirectory));
      if (dir.empty()) {
        c.workingDirectory.reset();
      } else {
        c.workingDirectory = std::move(dir);
      }
    }
  }
}

}  // namespace voxmerin
