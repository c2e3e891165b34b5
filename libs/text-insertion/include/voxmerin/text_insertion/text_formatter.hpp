#pragma once

// The text formatter: turns the raw text of one dictation into the text that
// is typed or pasted, applying the user's switches, number words,
// autoreplacement with protected literals, and the caret context.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/text_insertion/replacement_rule.hpp"
#include "voxmerin/text_insertion/text_context.hpp"

namespace voxmerin {

struct TextFormattingOptions {
  std::vector<ReplacementRule> rules;
  bool replacementsEnabled = true;
  bool capitalizeFirstWord = true;
  bool addTrailingPeriod = true;
  bool smartInsertion = true;
  bool addPunctuation = true;
  bool uppercaseText = false;
  bool convertNumbers = false;
  bool replaceTypography = false;
};

struct TextForInsertion {
  std::string text;
  std::optional<TextContextIssue> contextIssue;
};

// Reads the caret context once when smart insertion is on (holding the
// provider's lock only for the read), then formats.
TextForInsertion format_text_for_insertion(SharedTextContextProvider& provider, std::string_view text,
                                           const TextFormattingOptions& options);

std::string format_transcript(std::string_view text, const std::optional<TextContext>& context,
                              const TextFormattingOptions& options);

// The period rule for one line (which may end with LF or CR LF).
std::string apply_trailing_period_rule(std::string_view line, bool add);

std::string normalize_spacing(std::string_view text);

}  // namespace voxmerin
