// A 2,000-word dictation formatted through 100 enabled rules.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "voxmerin/text_insertion/autoreplace.hpp"
#include "voxmerin/text_insertion/protected_literals.hpp"
#include "voxmerin/text_insertion/text_formatter.hpp"

namespace {

using namespace voxmerin;

std::vector<std::string> default_ids() {
  return {"default-period",
          "default-comma",
          "default-colon",
          "default-semicolon",
          "default-question-mark",
          "default-question-mark-alt",
          "default-exclamation-mark",
          "default-exclamation-mark-alt",
          "default-dash",
          "default-minus",
          "default-minus-alt",
          "default-open-paren",
          "default-open-paren-alt",
          "default-close-paren",
          "default-close-paren-alt",
          "default-open-quote",
          "default-open-quote-alt",
          "default-close-quote",
          "default-close-quote-alt",
          "default-space",
          "default-newline",
          "default-paragraph",
          "default-paragraph-alt"};
}

// The count comes from the two size checks, not from fixed loop lengths: phrase rules fill the
// list to 80, regular expressions to 100. If each of the 23 ids yields one rule, that makes 57
// phrase rules and 20 expressions, and dropping an id adds a phrase rule instead of shrinking the
// total.
TextFormattingOptions hundred_rules() {
  TextFormattingOptions o;
  o.smartInsertion = false;
  o.convertNumbers = true;
  o.rules = default_punctuation_rule_by_id(default_ids(), true);
  for (int i = 0; o.rules.size() < 80; ++i) {
    o.rules.push_back({"p" + std::to_string(i), true, ReplacementKind::Phrase,
                       "фраза номер " + std::to_string(i) + "|вариант " + std::to_string(i),
                       "замена " + std::to_string(i), ""});
  }
  // The braces in ${w} mark where the group name ends, since letters follow it directly.
  const std::vector<std::pair<std::string, std::string>> regexps = {
      {"(\\d+) руб(?:лей|ля|ль)?", "$1 ₽"}, {"\\bкг\\b", "кг"}, {"ё", "е"},
      {"(?P<w>\\w+)ся\\b", "${w}сь"},         {"\\s+,", ","},     {"т\\.е\\.", "то есть"},
  };
  for (int i = 0; o.rules.size() < 100; ++i) {
    const auto& [pattern, replacement] = regexps[static_cast<std::size_t>(i) % regexps.size()];
    // Twenty rules over six patterns give the first two patterns four copies and the others three.
    // As six is even, a pattern keeps the same flags in each copy: the rouble pattern has "g", the
    // next one "gi".
    o.rules.push_back(
        {"x" + std::to_string(i), true, ReplacementKind::Regexp, pattern, replacement, i % 2 == 0 ? "g" : "gi"});
  }
  return o;
}

std::string dictation() {
  const std::vector<std::string> words = {
      "сегодня", "мы",       "обсудили", "план",        "работы",      "запятая", "и",     "решили",
      "что",     "двадцать", "пять",     "тысяч",       "рублей",      "хватит",  "точка", "новая",
      "строка",  "адрес",    "сайта",    "example.com", "открывающая", "скобка",  "да",    "закрывающая",
      "скобка",  "вариант",  "7",        "знак",        "вопроса",     "всё",     "ещё",   "учится"};
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    if (i) out += ' ';
    // Steps of 7, plus one more after every fifth word, walk the 32 words: i = 4 takes index 28, i
    // = 5 takes 36 % 32 = 4. The sequence repeats after 40 words and uses the whole list, so 2,000
    // words are 50 equal rounds.
    out += words[static_cast<std::size_t>(i * 7 + i / 5) % words.size()];
  }
  return out;
}

void BM_FormatDictation(benchmark::State& state) {
  // Rules and text are built before the loop, so the time covers only the formatting call.
  const auto options = hundred_rules();
  const auto text = dictation();
  for (auto _ : state) {
    auto out = format_transcript(text, std::nullopt, options);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatDictation)->Unit(benchmark::kMillisecond);

// Rules an attacker could put in an imported profile, each as three copies:
// 0 an empty-matching global rule inserting at every position (its output
// masked again after each rule), 1 a rule tripling what the marker of its
// output stands for, 2 a capital put in at every word (a marker each),
// 3 a pattern that back-tracks at every position before it matches;
// 4 all of them, twelve rules.
TextFormattingOptions hostile_rules(int kind) {
  TextFormattingOptions o;
  o.smartInsertion = false;
  // The recursion ends after one level, because it asks only for kinds 0 to 3. Only their rules
  // are taken over.
  if (kind == 4) {
    for (int k = 0; k < 4; ++k) {
      auto more = hostile_rules(k).rules;
      o.rules.insert(o.rules.end(), more.begin(), more.end());
    }
    return o;
  }
  for (int i = 0; i < 3; ++i) {
    switch (kind) {
      case 0: o.rules.push_back({"s", true, ReplacementKind::Regexp, "\\s*", " /", "g"}); break;
      // Each copy turns n bytes into 3n + 7, so three in a row would give 27n + 91 if nothing
      // limits them.
      case 1: o.rules.push_back({"t", true, ReplacementKind::Regexp, "^(.+)$", "http://$1$1$1", "gs"}); break;
      case 2: o.rules.push_back({"c", true, ReplacementKind::Phrase, "и|мы|что|да", "И", ""}); break;
      // The dictation holds no #, so the first alternative fails after trying its splits, and only
      // the whitespace one can match.
      default: o.rules.push_back({"b", true, ReplacementKind::Regexp, "(?:.{0,10}){5}#|\\s", "_", "g"}); break;
    }
  }
  return o;
}

void BM_FormatDictationHostileRules(benchmark::State& state) {
  const auto options = hostile_rules(static_cast<int>(state.range(0)));
  const auto text = dictation();
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = format_transcript(text, std::nullopt, options);
    // Kept outside the loop for the counter below; each pass formats the same input.
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["input_bytes"] = static_cast<double>(text.size());
  state.counters["output_bytes"] = static_cast<double>(size);
}
// One run for each kind; a new kind needs a wider range here.
BENCHMARK(BM_FormatDictationHostileRules)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// Restoring a text with many markers, some nested in the literals of others.
void BM_RestoreProtectedLiterals(benchmark::State& state) {
  ProtectedLiteralList list;
  std::string text;
  for (int i = 0; i < state.range(0); ++i) {
    std::string literal = "/путь/" + std::to_string(i);
    // Every third literal starts with the marker before it: i = 2 wraps marker 1, which also
    // stands in the text itself. Entry i - 1 is never nested, so nesting stays one level deep. The
    // index relies on each call below adding exactly one list entry.
    if (i % 3 == 2) literal = list[static_cast<std::size_t>(i - 1)].marker + literal;
    text += make_protected_literal_marker(list, literal) + " ";
  }
  for (auto _ : state) {
    auto out = restore_protected_literals(text, list);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RestoreProtectedLiterals)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
