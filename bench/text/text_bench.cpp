// A 2,000-word dictation formatted through 100 enabled rules.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "voxmerin/text_insertion/autoreplace.hpp"
#include "voxmerin/text_insertion/text_formatter.hpp"

namespace {

using namespace voxmerin;

std::vector<std::string> default_ids() {
  return {"default-period", "default-comma", "default-colon", "default-semicolon",
          "default-question-mark", "default-question-mark-alt", "default-exclamation-mark",
          "default-exclamation-mark-alt", "default-dash", "default-minus", "default-minus-alt",
          "default-open-paren", "default-open-paren-alt", "default-close-paren",
          "default-close-paren-alt", "default-open-quote", "default-open-quote-alt",
          "default-close-quote", "default-close-quote-alt", "default-space", "default-newline",
          "default-paragraph", "default-paragraph-alt"};
}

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
  const std::vector<std::pair<std::string, std::string>> regexps = {
      {"(\\d+) руб(?:лей|ля|ль)?", "$1 ₽"}, {"\\bкг\\b", "кг"}, {"ё", "е"},
      {"(?P<w>\\w+)ся\\b", "${w}сь"},       {"\\s+,", ","},     {"т\\.е\\.", "то есть"},
  };
  for (int i = 0; o.rules.size() < 100; ++i) {
    const auto& [pattern, replacement] = regexps[static_cast<std::size_t>(i) % regexps.size()];
    o.rules.push_back({"x" + std::to_string(i), true, ReplacementKind::Regexp, pattern, replacement,
                       i % 2 == 0 ? "g" : "gi"});
  }
  return o;
}

std::string dictation() {
  const std::vector<std::string> words = {
      "сегодня", "мы",      "обсудили", "план",  "работы", "запятая", "и",     "решили",
      "что",     "двадцать", "пять",    "тысяч", "рублей", "хватит",  "точка", "новая",
      "строка",  "адрес",    "сайта",   "example.com", "открывающая", "скобка", "да",
      "закрывающая", "скобка", "вариант", "7", "знак", "вопроса", "всё", "ещё", "учится"};
  std::string out;
  for (int i = 0; i < 2000; ++i) {
    if (i) out += ' ';
    out += words[static_cast<std::size_t>(i * 7 + i / 5) % words.size()];
  }
  return out;
}

void BM_FormatDictation(benchmark::State& state) {
  const auto options = hundred_rules();
  const auto text = dictation();
  for (auto _ : state) {
    auto out = format_transcript(text, std::nullopt, options);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatDictation)->Unit(benchmark::kMillisecond);

}  // namespace
