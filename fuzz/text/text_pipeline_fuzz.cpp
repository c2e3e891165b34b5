// Random text and random rule sets through autoreplacement and the whole
// formatter; the output must always be valid UTF-8.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "voxmerin/common/utf.hpp"
#include "voxmerin/text_insertion/autoreplace.hpp"
#include "voxmerin/text_insertion/number_words.hpp"
#include "voxmerin/text_insertion/text_formatter.hpp"

namespace {

using namespace voxmerin;

// Pieces that steer the input towards what the rules react to.
constexpr std::string_view kWords[] = {"точка",       "запятая",     "новая строка",
                                       "новый абзац", "кавычка",     " ",
                                       ",",           ".",           "\n",
                                       "—",           "«",           "»",
                                       "двадцать",    "пять",        "сто",
                                       "тысяч",       "2024",        "https://a.ru/x",
                                       "user@b.com",  "Москва",      "(",
                                       ")",           "$1",          "${n}",
                                       "\\n",         "(?P<n>\\w+)", "\\s+",
                                       "\\d",         "[^\\S]",      "VXPROTECTEDLITERAL0TOKEN",
                                       "ß",           "İ",           "\u00A0",
                                       "\u2028",      "\r\n",        "…"};
// Replacement texts for rules of kind Punctuation. The rule loop takes one of these on a coin flip
// and free text otherwise, so values outside the table are tried too.
constexpr std::string_view kPunctuation[] = {" ", "!", "\"", "(", ")", ",",          "-",
                                             ".", ":", ";",  "?", "—", "open_quote", "close_quote"};

// Joins up to max_pieces parts, each a table word or a short run of random bytes. The bytes pass
// through repair_utf8 because the checks below blame the pipeline for broken UTF-8, so broken text
// must not come from here.
std::string random_text(FuzzedDataProvider& in, std::size_t max_pieces) {
  std::string out;
  const std::size_t pieces = in.ConsumeIntegralInRange<std::size_t>(0, max_pieces);
  // A provider without data answers false and empty strings, so further rounds would add nothing.
  for (std::size_t i = 0; i < pieces && in.remaining_bytes() > 0; ++i) {
    if (in.ConsumeBool()) {
      out += kWords[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) - 1)];
    } else {
      out += repair_utf8(in.ConsumeRandomLengthString(16));
    }
    if (in.ConsumeBool()) out += ' ';
  }
  return out;
}

void check(std::string_view what, const std::string& s) {
  if (!is_valid_utf8(s)) {
    // A string_view need not end in a zero byte, so its length goes along as the precision, which
    // printf wants as an int.
    std::fprintf(stderr, "invalid UTF-8 from %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  TextFormattingOptions options;
  // Two draws switch the rules on for about three inputs in four; the second is consumed only when
  // the first is false.
  options.replacementsEnabled = in.ConsumeBool() || in.ConsumeBool();
  options.capitalizeFirstWord = in.ConsumeBool();
  options.addTrailingPeriod = in.ConsumeBool();
  options.addPunctuation = in.ConsumeBool();
  options.uppercaseText = in.ConsumeBool();
  options.convertNumbers = in.ConsumeBool();
  options.replaceTypography = in.ConsumeBool();
  const std::size_t rules = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < rules; ++i) {
    ReplacementRule r;
    // Only the value 0 of 0 to 7 disables a rule, so most rules take part.
    r.enabled = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    // An enumerator above 4 would not be drawn until this bound is raised.
    r.kind = static_cast<ReplacementKind>(in.ConsumeIntegralInRange<int>(0, 4));
    r.trigger = random_text(in, 3);
    r.replacement =
        r.kind == ReplacementKind::Punctuation && in.ConsumeBool()
            ? std::string(kPunctuation[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPunctuation) - 1)])
            : random_text(in, 3);
    // Each letter has its own draw, so the flags are a subset in this order without repeats, such
    // as "gx" or nothing.
    for (char f : std::string_view("gimsux"))
      if (in.ConsumeBool()) r.flags += f;
    options.rules.push_back(std::move(r));
  }
  std::optional<TextContext> context;
  // Braces evaluate their elements from left to right, so the two draws keep their order and a
  // saved input replays the same way.
  if (in.ConsumeBool()) context = TextContext{random_text(in, 2), random_text(in, 2)};
  const std::string text = random_text(in, 40);

  // The first call receives this list and the restoring call reads it, so both need the same
  // object and this order. The last two checks start again from the original text.
  ProtectedLiteralList literals;
  const std::string replaced = apply_autoreplacements(text, options, options.addTrailingPeriod, literals);
  check("apply_autoreplacements", replaced);
  check("restore_protected_literals", restore_protected_literals(replaced, literals));
  check("convert_number_words", convert_number_words(text));
  check("format_transcript", format_transcript(text, context, options));
  return 0;
}
