// Reading and writing a 5 MiB document shaped like desktop-data.json
// (settings, thousands of history items with Russian texts, commands,
// replacements), against RapidJSON (default parse flags, its DOM; Writer and
// PrettyWriter with a two-space indent), simdjson (DOM) and nlohmann::json on
// the same bytes in the same run.
//
//   build/bench/bench_json --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// After the table the run prints the ratios ours / peer of the median
// throughputs (above 1.0: ours is faster).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>

#include "voxmerin/hotkey_listener/hotkey_text.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/text_insertion/replacement_rule.hpp"
#include "voxmerin/text_insertion/trigger_matching.hpp"

namespace bench {

// make_document fills this by position, so todaySavedTimeMs, totalWords and totalDurationMs must
// keep their order: all three share one type, and a swap would compile and only move the numbers.
struct Totals {
  std::uint64_t todaySavedTimeMs = 0, totalWords = 0, totalDurationMs = 0;
};
// Built by position as id, text, createdAt. All three are strings, so the compiler would not
// notice a changed order.
struct HistoryItem {
  std::string id, text, createdAt;
};
struct History {
  bool enabled = true;
  std::vector<HistoryItem> items;
};
// The member order is the order of the braced lists in make_document. A new member in the middle
// shifts the values after it, and between two strings that goes unnoticed.
struct VoiceCommand {
  std::string id;
  bool enabled = true;
  voxmerin::CommandKind kind = voxmerin::CommandKind::Program;
  std::string trigger, target, arguments;
  std::optional<std::string> workingDirectory;
};
struct Ai {
  bool enabled = false;
  std::string baseUrl, apiKey, model, trigger, instruction, systemInstruction;
};
struct Commands {
  bool enabled = true;
  std::vector<VoiceCommand> items;
  Ai ai;
};
struct ReplacementRule {
  std::string id;
  bool enabled = true;
  voxmerin::ReplacementKind kind = voxmerin::ReplacementKind::Phrase;
  std::string trigger, replacement, flags;
};
struct Replacements {
  bool enabled = true;
  std::vector<ReplacementRule> items;
};
// make_document sets only microphoneId, so the initialisers here are the settings that end up in
// the measured text. Changing one changes the document's bytes.
struct Settings {
  std::string hotkey = "Ctrl+Space";
  voxmerin::HotkeyMode hotkeyMode = voxmerin::HotkeyMode::Hold;
  std::optional<std::string> microphoneId;
  std::string microphoneLabel = "Микрофон по умолчанию";
  voxmerin::TextInsertionMode textInsertionMode = voxmerin::TextInsertionMode::Clipboard;
  std::uint64_t clipboardRestoreDelayMs = 500;
  std::string postRecognitionKey = "none";
  bool autoLaunch = true, smartInsertion = true, punctuation = true, capitalize = true;
  bool trailingPeriod = true, numbersToDigits = true, soundsEnabled = true;
  float widgetScale = 1.0f;
};
// The root of the document. It holds its parts by value, so a copy is deep, and destroying a
// freshly read one frees every history string.
struct DataFile {
  Totals overview;
  std::optional<HistoryItem> lastDictation;
  History history;
  Commands commands;
  Replacements replacements;
  Settings settings;
  bool previewUpdatesEnabled = false;
  std::uint64_t importGeneration = 0;
  std::uint64_t overviewDay = 0;
  // An ordered map iterates by key, and the ISO-like keys with zero-padded days sort as the
  // calendar does.
  std::map<std::string, std::uint64_t> dailyWordCounts;
};

}  // namespace bench

namespace voxmerin {
using namespace bench;
namespace j = json;

// These specialisations tie each JSON key to a member pointer and hold no state of their own. They
// stand in voxmerin because a specialisation must be declared in a namespace that encloses its
// template, and they must come before the first code that instantiates them, which is Fixture
// further down.
template <>
struct json::Record<Totals> {
  static constexpr std::string_view name = "PersistedOverviewTotals";
  // The one record here that states a policy for unknown keys; the others leave the matter to the
  // library's default.
  static constexpr auto unknown_keys = j::UnknownKeys::Reject;
  static constexpr auto fields = std::tuple{j::required("todaySavedTimeMs", &Totals::todaySavedTimeMs),
                                            j::required("totalWords", &Totals::totalWords),
                                            j::required("totalDurationMs", &Totals::totalDurationMs)};
};
template <>
struct json::Record<HistoryItem> {
  static constexpr std::string_view name = "HistoryItem";
  static constexpr auto fields =
      std::tuple{j::required("id", &HistoryItem::id), j::required("text", &HistoryItem::text),
                 j::required("createdAt", &HistoryItem::createdAt)};
};
template <>
struct json::Record<History> {
  static constexpr std::string_view name = "HistorySnapshot";
  static constexpr auto fields =
      std::tuple{j::defaulted("enabled", &History::enabled), j::defaulted("items", &History::items)};
};
// The bench:: qualification picks the struct above. Names brought in by the using directive rank
// as global ones, so a type of the same name declared in voxmerin itself would hide it.
template <>
struct json::Record<bench::VoiceCommand> {
  static constexpr std::string_view name = "VoiceCommand";
  static constexpr auto fields = std::tuple{j::required("id", &bench::VoiceCommand::id),
                                            j::required("enabled", &bench::VoiceCommand::enabled),
                                            j::required("kind", &bench::VoiceCommand::kind),
                                            j::required("trigger", &bench::VoiceCommand::trigger),
                                            j::required("target", &bench::VoiceCommand::target),
                                            j::required("arguments", &bench::VoiceCommand::arguments),
                                            j::defaulted("workingDirectory", &bench::VoiceCommand::workingDirectory)};
};
template <>
struct json::Record<Ai> {
  static constexpr std::string_view name = "AiCommandSettings";
  static constexpr auto fields = std::tuple{j::defaulted("enabled", &Ai::enabled),
                                            j::defaulted("baseUrl", &Ai::baseUrl),
                                            j::defaulted("apiKey", &Ai::apiKey),
                                            j::defaulted("model", &Ai::model),
                                            j::defaulted("trigger", &Ai::trigger),
                                            j::defaulted("instruction", &Ai::instruction),
                                            j::defaulted("systemInstruction", &Ai::systemInstruction)};
};
template <>
struct json::Record<Commands> {
  static constexpr std::string_view name = "CommandsSnapshot";
  static constexpr auto fields = std::tuple{j::defaulted("enabled", &Commands::enabled),
                                            j::defaulted("items", &Commands::items), j::defaulted("ai", &Commands::ai)};
};
template <>
struct json::Record<bench::ReplacementRule> {
  static constexpr std::string_view name = "ReplacementRule";
  static constexpr auto fields = std::tuple{j::required("id", &bench::ReplacementRule::id),
                                            j::required("enabled", &bench::ReplacementRule::enabled),
                                            j::required("kind", &bench::ReplacementRule::kind),
                                            j::required("trigger", &bench::ReplacementRule::trigger),
                                            j::required("replacement", &bench::ReplacementRule::replacement),
                                            j::defaulted("flags", &bench::ReplacementRule::flags)};
};
template <>
struct json::Record<Replacements> {
  static constexpr std::string_view name = "ReplacementsSnapshot";
  static constexpr auto fields =
      std::tuple{j::defaulted("enabled", &Replacements::enabled), j::defaulted("items", &Replacements::items)};
};
template <>
struct json::Record<Settings> {
  static constexpr std::string_view name = "DesktopSettings";
  static constexpr auto fields = std::tuple{j::defaulted("hotkey", &Settings::hotkey),
                                            j::defaulted("hotkeyMode", &Settings::hotkeyMode),
                                            j::defaulted("microphoneId", &Settings::microphoneId),
                                            j::defaulted("microphoneLabel", &Settings::microphoneLabel),
                                            j::defaulted("textInsertionMode", &Settings::textInsertionMode),
                                            j::defaulted("clipboardRestoreDelayMs", &Settings::clipboardRestoreDelayMs),
                                            j::defaulted("postRecognitionKey", &Settings::postRecognitionKey),
                                            j::defaulted("autoLaunch", &Settings::autoLaunch),
                                            j::defaulted("smartInsertion", &Settings::smartInsertion),
                                            j::defaulted("punctuation", &Settings::punctuation),
                                            j::defaulted("capitalize", &Settings::capitalize),
                                            j::defaulted("trailingPeriod", &Settings::trailingPeriod),
                                            j::defaulted("numbersToDigits", &Settings::numbersToDigits),
                                            j::defaulted("soundsEnabled", &Settings::soundsEnabled),
                                            j::defaulted("widgetScale", &Settings::widgetScale)};
};
// The entry point for read_text<DataFile> and for writing a DataFile. Its struct-typed members
// lead on to the records above, so a new nested struct needs a record of its own as well as a line
// here.
template <>
struct json::Record<DataFile> {
  static constexpr std::string_view name = "DesktopDataFile";
  static constexpr auto fields = std::tuple{j::required("overview", &DataFile::overview),
                                            j::defaulted("lastDictation", &DataFile::lastDictation),
                                            j::required("history", &DataFile::history),
                                            j::required("commands", &DataFile::commands),
                                            j::required("replacements", &DataFile::replacements),
                                            j::required("settings", &DataFile::settings),
                                            j::defaulted("previewUpdatesEnabled", &DataFile::previewUpdatesEnabled),
                                            j::required("importGeneration", &DataFile::importGeneration),
                                            j::required("overviewDay", &DataFile::overviewDay),
                                            j::required("dailyWordCounts", &DataFile::dailyWordCounts)};
};

}  // namespace voxmerin

namespace {

using namespace bench;

// Mostly Cyrillic, which takes two bytes a letter in UTF-8. Only the last phrase holds characters
// that JSON must escape: the three backslashes of its path.
const char* const kPhrases[] = {
    "Добрый день, коллеги! Напоминаю, что встреча переносится на четверг.",
    "Пожалуйста, пришлите отчёт до конца недели, чтобы мы успели его обсудить.",
    "Сегодня в 15:30 созвон по проекту «Голосовой ввод», ссылка в календаре.",
    "Запятая точка новая строка — проверка пунктуации и «кавычек».",
    "Купить молоко, хлеб, яйца и 2 килограмма яблок; не забыть про кофе.",
    "Ошибка при сохранении файла: нет доступа к папке C:\\Users\\Иван\\Документы.",
};

// Builds the same document on every call, with no randomness or clock, so separate runs measure
// equal input. target_bytes must be above zero: the history needs at least one item for
// lastDictation.
DataFile make_document(std::size_t target_bytes) {
  DataFile file;
  file.overview = {123456, 98765, 4321000};
  file.importGeneration = 3;
  file.overviewDay = 20240131;
  file.settings.microphoneId = "{0.0.1.00000000}.{4f2a}";
  // Gives 28 keys from 2024-02-01 to 2024-02-28. For d = 5 the zero is put in front, the key is
  // 2024-02-05 and the count is 5 * 37 = 185.
  for (int d = 1; d <= 28; ++d) {
    file.dailyWordCounts["2024-02-" + std::string(d < 10 ? "0" : "") + std::to_string(d)] =
        static_cast<std::uint64_t>(d * 37);
  }
  // The remainders vary the items: those with i divisible by 3 are disabled (14 of 40), and the
  // odd ones have a working directory. The unchecked cast relies on CommandKind having enumerators
  // for 0 to 3. Backslashes and quotes in the values make the writers escape.
  for (int i = 0; i < 40; ++i) {
    file.commands.items.push_back(
        {"command-" + std::to_string(i), i % 3 != 0, static_cast<voxmerin::CommandKind>(i % 4),
         "открой браузер номер " + std::to_string(i), "C:\\Program Files\\App\\app.exe", "--new-window \"x\"",
         i % 2 ? std::optional<std::string>("C:\\Work") : std::nullopt});
  }
  // Listed in member order. The line breaks in the last text have to be escaped in JSON.
  file.commands.ai = {true,
                      "https://api.example.test/v1",
                      "",
                      "model-large",
                      "Нейросеть|Преобразовать|Выполни команду",
                      "Исправь ошибки в тексте.",
                      "Ты помощник.\nОтвечай кратко.\n\nНе добавляй пояснений."};
  // Goes through the values 0 to 4 of ReplacementKind twelve times; as with the commands, the cast
  // relies on those enumerators existing.
  for (int i = 0; i < 60; ++i) {
    file.replacements.items.push_back({"rule-" + std::to_string(i), true, static_cast<voxmerin::ReplacementKind>(i % 5),
                                       "тире " + std::to_string(i), "—", "giu"});
  }
  // An estimate, not the written size: it adds up the raw strings and a flat 80 per item. Escapes
  // and the other sections are not counted, and the last item may overshoot the target, so the
  // text comes out near target_bytes rather than exactly at it.
  std::size_t bytes = 0;
  for (std::size_t i = 0; bytes < target_bytes; ++i) {
    std::string text;
    // Three neighbouring phrases, wrapping at the end of the table: i = 4 takes phrases 4, 5 and
    // 0. The phrase with backslashes is thus in every second item on average, for i % 6 of 3, 4 or
    // 5.
    for (std::size_t k = 0; k < 3; ++k) {
      text += kPhrases[(i + k) % std::size(kPhrases)];
      text += ' ';
    }
    // Items lie one second apart: i = 2 gives createdAt 1718000002000. The ULL suffix keeps the
    // sum in 64 bits.
    HistoryItem item{"dictation-1718000000000-" + std::to_string(i), text, std::to_string(1718000000000ULL + i * 1000)};
    bytes += item.id.size() + item.text.size() + item.createdAt.size() + 80;
    // The move comes after the sizes were read, since a moved-from string has no dependable
    // length.
    file.history.items.push_back(std::move(item));
  }
  // A copy of the first item; front() needs a non-empty history.
  file.lastDictation = file.history.items.front();
  return file;
}

// Members are initialised in the order of declaration, and that order matters: text is written
// from file, and the trees and the padded copy are then made from text. Moving text below any of
// them would make them read a string that does not exist yet.
struct Fixture {
  DataFile file = make_document(5u << 20);
  std::string text = *voxmerin::json::to_pretty(file);
  nlohmann::json tree = nlohmann::json::parse(text);
  voxmerin::json::Value value = *voxmerin::json::parse(text);
  // The lambda runs during construction, when text is already complete. Parse with default flags
  // copies the strings into the document's own memory, so this tree does not point into text.
  rapidjson::Document rapid = [this] {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    return d;
  }();
  // simdjson reads a little past the end of its input and needs spare bytes there. Making the
  // padded copy once here keeps it out of the timings.
  simdjson::padded_string padded{text};
  // The writers get the size of the last text as the hint, as the data
  // store does with the file's size.
  std::size_t compact_size = voxmerin::json::to_compact(file)->size();
};

// Built on the first call and shared by all benchmarks after that. It is handed out as const, so
// no benchmark can change the input of the next one.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Runs `op` on the fixture each iteration; throughput counts the pretty
// document's bytes, so reading and writing lines compare directly.
template <class Op>
void run(benchmark::State& state, Op op) {
  // Fetched before the loop, where timing has not started; otherwise the first benchmark would pay
  // for building the document.
  const auto& f = fixture();
  for (auto _ : state) {
    // The result dies at the end of each iteration, so freeing a returned tree or string is part
    // of the measured time.
    auto result = op(f);
    benchmark::DoNotOptimize(result);
  }
  // Compact writers are credited with the pretty size too, so their MB/s is above what they really
  // emit. Ratios between them still hold, because both sides use the same byte count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
  state.counters["doc_bytes"] = static_cast<double>(f.text.size());
}

void BM_Read_Voxmerin_Record(benchmark::State& state) {
  // Captures state by reference so that a failed read can be reported. SkipWithError does not
  // leave a range-based loop: the remaining iterations still run, but the benchmark is shown as an
  // error.
  run(state, [&](const Fixture& f) {
    auto r = voxmerin::json::read_text<DataFile>(f.text);
    if (!r.ok()) state.SkipWithError(r.error().full_text().c_str());
    return r;
  });
  state.counters["items"] = static_cast<double>(fixture().file.history.items.size());
}
void BM_Parse_Voxmerin_Tree(benchmark::State& state) {
  run(state, [&](const Fixture& f) {
    auto r = voxmerin::json::parse(f.text);
    if (!r.ok()) state.SkipWithError(r.error().full_text().c_str());
    return r;
  });
}
void BM_Parse_RapidJSON_Tree(benchmark::State& state) {
  run(state, [&](const Fixture& f) {
    // A new document per iteration, so allocating and freeing its memory is timed, as it is for
    // the other trees that run() receives and destroys.
    auto d = std::make_unique<rapidjson::Document>();
    d->Parse(f.text.data(), f.text.size());
    if (d->HasParseError()) state.SkipWithError("RapidJSON parse error");
    return d;
  });
}
void BM_Parse_Simdjson_Tree(benchmark::State& state) {
  // Lives outside the loop and keeps its buffers, so later iterations reuse the memory of the
  // first. The parsed document belongs to the parser and is valid only until the next parse; that
  // is why the lambda returns just the error code.
  simdjson::dom::parser parser;
  run(state, [&](const Fixture& f) {
    auto r = parser.parse(f.padded);
    if (r.error()) state.SkipWithError("simdjson parse error");
    return r.error();
  });
}
void BM_Parse_Nlohmann_Tree(benchmark::State& state) {
  // No error check is needed: nlohmann's parse throws on malformed input.
  run(state, [](const Fixture& f) { return nlohmann::json::parse(f.text); });
}
void BM_Write_Voxmerin_Pretty(benchmark::State& state) {
  // The hint is exact here, since f.text came from writing the same file.
  run(state, [](const Fixture& f) { return voxmerin::json::to_pretty(f.file, f.text.size()); });
}
void BM_Write_Voxmerin_PrettyNoHint(benchmark::State& state) {
  // Differs from the benchmark above only in the missing hint, so the gap between the two is what
  // the hint saves.
  run(state, [](const Fixture& f) { return voxmerin::json::to_pretty(f.file); });
}
void BM_Write_Voxmerin_TreePretty(benchmark::State& state) {
  // Starts from the parsed tree instead of the structs, which is the closer match to RapidJSON and
  // nlohmann, as they write from a tree too.
  run(state, [](const Fixture& f) { return voxmerin::json::to_pretty(f.value, f.text.size()); });
}
// RapidJSON's text stays in its own buffer (no copy into a std::string).
template <template <class> class W>
std::size_t rapid_text(const rapidjson::Document& d) {
  // A fresh buffer per call, so its growth is part of the measured time.
  rapidjson::StringBuffer buffer;
  W<rapidjson::StringBuffer> writer(buffer);
  // SetIndent exists only in PrettyWriter, so the call must not be compiled for Writer. The
  // comparison sees through the aliases below. PrettyWriter indents by four spaces unless told
  // otherwise, which would make a larger text than the others write.
  if constexpr (std::is_same_v<W<rapidjson::StringBuffer>, rapidjson::PrettyWriter<rapidjson::StringBuffer>>) {
    writer.SetIndent(' ', 2);
  }
  d.Accept(writer);
  // Only the size is returned, so this keeps the compiler from treating the text itself as unused.
  benchmark::DoNotOptimize(buffer.GetString());
  return buffer.GetSize();
}
// Both RapidJSON writers have further template parameters with defaults; the aliases cut them down
// to the single one that rapid_text expects.
template <class OS>
using RapidPretty = rapidjson::PrettyWriter<OS>;
template <class OS>
using RapidCompact = rapidjson::Writer<OS>;
void BM_Write_RapidJSON_Pretty(benchmark::State& state) {
  run(state, [](const Fixture& f) { return rapid_text<RapidPretty>(f.rapid); });
}
void BM_Write_Nlohmann_Pretty(benchmark::State& state) {
  run(state, [](const Fixture& f) { return f.tree.dump(2); });
}
void BM_Write_Voxmerin_Compact(benchmark::State& state) {
  run(state, [](const Fixture& f) { return voxmerin::json::to_compact(f.file, f.compact_size); });
}
void BM_Write_Voxmerin_TreeCompact(benchmark::State& state) {
  run(state, [](const Fixture& f) { return voxmerin::json::to_compact(f.value, f.compact_size); });
}
void BM_Write_RapidJSON_Compact(benchmark::State& state) {
  run(state, [](const Fixture& f) { return rapid_text<RapidCompact>(f.rapid); });
}
void BM_Write_Nlohmann_Compact(benchmark::State& state) {
  run(state, [](const Fixture& f) { return f.tree.dump(); });
}

// The function names registered here are the keys by which print_ratios finds its figures, so a
// renamed benchmark must be renamed in its pairs too. Unit changes only how times are shown.
BENCHMARK(BM_Read_Voxmerin_Record)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Voxmerin_Tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJSON_Tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Simdjson_Tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann_Tree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Voxmerin_Pretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Voxmerin_PrettyNoHint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Voxmerin_TreePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RapidJSON_Pretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Nlohmann_Pretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Voxmerin_Compact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Voxmerin_TreeCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_RapidJSON_Compact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Nlohmann_Compact)->Unit(benchmark::kMillisecond);

// Keeps the median (or the single run) throughput of every benchmark so the
// ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // The library calls this with one batch of results after another, so figures are gathered while
  // the table is being printed.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With five repetitions the single runs report repetitions = 5 and are passed over, and the
      // aggregate named median is taken. Without repetitions there is no median, and the one run
      // counts itself.
      const bool usable = run.run_type == Run::RT_Iteration ? run.repetitions <= 1 : run.aggregate_name == "median";
      const auto it = run.counters.find("bytes_per_second");
      // The counter comes from SetBytesProcessed. function_name has no suffix for repetitions or
      // aggregates, so the key is the same in both modes; 500,000,000 bytes per second is stored
      // as 500.
      if (usable && it != run.counters.end()) mb_per_s_[run.run_name.function_name] = it->second / 1e6;
    }
    // The base class prints the table; without this call nothing would be shown before the ratios.
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    // Ours comes first, the peer second. The record reader is set against RapidJSON's tree parse,
    // although it also fills the structs.
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Parse_Voxmerin_Tree", "BM_Parse_RapidJSON_Tree"},
        {"BM_Parse_Voxmerin_Tree", "BM_Parse_Simdjson_Tree"},
        {"BM_Parse_Voxmerin_Tree", "BM_Parse_Nlohmann_Tree"},
        {"BM_Read_Voxmerin_Record", "BM_Parse_RapidJSON_Tree"},
        {"BM_Write_Voxmerin_Pretty", "BM_Write_RapidJSON_Pretty"},
        {"BM_Write_Voxmerin_PrettyNoHint", "BM_Write_RapidJSON_Pretty"},
        {"BM_Write_Voxmerin_TreePretty", "BM_Write_RapidJSON_Pretty"},
        {"BM_Write_Voxmerin_Pretty", "BM_Write_Nlohmann_Pretty"},
        {"BM_Write_Voxmerin_Compact", "BM_Write_RapidJSON_Compact"},
        {"BM_Write_Voxmerin_TreeCompact", "BM_Write_RapidJSON_Compact"},
        {"BM_Write_Voxmerin_Compact", "BM_Write_Nlohmann_Compact"},
    };
    std::printf("\nratio ours/peer (median MB/s)\n");
    for (const auto& [ours, peer] : pairs) {
      const auto o = mb_per_s_.find(ours);
      const auto p = mb_per_s_.find(peer);
      // A benchmark left out by a filter has no entry, and its pairs are passed over. The last
      // test keeps the division below away from zero.
      if (o == mb_per_s_.end() || p == mb_per_s_.end() || p->second <= 0) continue;
      // Adding 3 skips the BM_ prefix. With 900 MB/s for ours and 600 for the peer the ratio is
      // printed as 1.50.
      std::printf("  %-30s %8.0f  %-27s %8.0f  ratio %.2f\n", ours + 3, o->second, peer + 3, p->second,
                  o->second / p->second);
    }
  }

 private:
  // Function name to megabytes (10^6 bytes) per second; a later usable result of the same name
  // replaces the earlier one.
  std::map<std::string, double> mb_per_s_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv; anything left over is an error and ends
  // the program before the document is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The reporter passed in takes the place of the library's own console output.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Must follow the run, which fills the reporter's figures.
  reporter.print_ratios();
  return 0;
}
