/*
 * Checks the TypeScript writer against small sample tables. The sample types get their JSON
 * descriptions through template specialisations, shape_of turns them into shapes, and the command,
 * event and default tables refer to those shapes. Each test passes tables to the writer and looks
 * for exact fragments of the text, so a change in spacing or order within a fragment fails it,
 * while text around the fragments is free to change. Failed searches print the whole output.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "typescript_contract.hpp"

#include "voxmerin/hotkey_listener/hotkey_text.hpp"

namespace voxmerin {

// The fields cover the ways a value can be absent or empty; the record description below decides
// how each one appears in TypeScript.
struct SampleItem {
  std::string id;
  std::optional<std::string> note;
  std::vector<HotkeyMode> modes;
  std::optional<std::uint64_t> size;
};

struct OtherSampleItem {
  std::string id;
};

template <>
struct json::Record<SampleItem> {
  using T = SampleItem;
  static constexpr std::string_view name = "SampleItem";
  // The kind of field shapes the output: omitted_when_absent gives "note?: string | null",
  // defaulted gives a plain "modes: HotkeyMode[]", and a required optional gives "size: number |
  // null". The order here is also the order expected in the defaults test.
  static constexpr auto fields = std::tuple{json::required("id", &T::id), json::omitted_when_absent("note", &T::note),
                                            json::defaulted("modes", &T::modes), json::required("size", &T::size)};
};

// A second record that claims the first one's name.
template <>
struct json::Record<OtherSampleItem> {
  using T = OtherSampleItem;
  static constexpr std::string_view name = "SampleItem";
  static constexpr auto fields = std::tuple{json::required("id", &T::id)};
};

struct SampleDone {
  std::string path;
};
// Has no fields, so its union member is expected to consist of the tag alone.
struct SampleCancelled {};
using SampleOutcome = std::variant<SampleDone, SampleCancelled>;

template <>
struct json::Record<SampleDone> {
  static constexpr std::string_view name = "SampleDone";
  static constexpr auto fields = std::tuple{json::required("path", &SampleDone::path)};
};

template <>
struct json::Record<SampleCancelled> {
  static constexpr std::string_view name = "SampleCancelled";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Union<SampleOutcome> {
  static constexpr std::string_view name = "SampleOutcome";
  // The tag becomes a property beside the alternative's own fields, as in { status: 'done'; path:
  // string }.
  static constexpr std::string_view tag = "status";
  // Listed in the order of the variant's alternatives: "done" goes with SampleDone, "cancelled"
  // with SampleCancelled.
  static constexpr std::array<std::string_view, 2> tags{"done", "cancelled"};
};

namespace devtool {
namespace {

using namespace frontend_contract;

// Only the widget page has a fallback window label, so the tests can see a filled list.
const std::vector<SurfaceSpec> kPages = {{Surface::main, "main", "main", {}},
                                         {Surface::widget, "widget", "widget", {"widget-retry"}}};

// Between them the commands cover a list result, arguments with a channel, an optional result of a
// declared type, and a command with neither arguments nor a result.
std::vector<CommandSpec> sample_commands() {
  return {
      {"sample_get", CommandRoute::synchronous, Surface::main, "getSample", {}, &shape_of<std::vector<SampleItem>>()},
      {"sample_put",
       CommandRoute::asynchronous,
       Surface::main,
       "putSample",
       {{"item", &shape_of<SampleItem>()}, {"level", &shape_of<ChannelOf<float>>()}},
       &shape_of<std::optional<Declared<"SampleAnswer">>>()},
      {"sample_ping", CommandRoute::synchronous, Surface::widget, "ping", {}, &shape_of<void>(), true},
  };
}

// A refusal is recorded as a test failure and gives an empty string, so the caller's searches fail
// too instead of reading a missing value.
std::string written(const std::vector<CommandSpec>& commands, const std::vector<DefaultValue>& defaults = {}) {
  auto text = write_typescript_contract({kPages, commands, {}, defaults});
  EXPECT_TRUE(text) << text.error();
  return text ? *text : std::string();
}

TEST(TypescriptContract, WritesTheTypesTheCommandsReach) {
  const std::string text = written(sample_commands());
  // A Declared type is imported by name and not written out.
  EXPECT_NE(text.find("import type {\n  SampleAnswer\n} from './declared';\n"), std::string::npos) << text;
  // No command names HotkeyMode directly; the writer reaches it through the modes field of
  // SampleItem.
  EXPECT_NE(text.find("export type HotkeyMode = 'hold' | 'toggle';\n"), std::string::npos) << text;
  EXPECT_NE(text.find("export interface SampleItem {\n"
                      "  id: string;\n"
                      "  note?: string | null;\n"
                      "  modes: HotkeyMode[];\n"
                      "  size: number | null;\n"
                      "}\n"),
            std::string::npos)
      << text;
}

TEST(TypescriptContract, WritesEachPagesCommandsWithTheirNamesKeysAndWindows) {
  const std::string text = written(sample_commands());
  EXPECT_NE(
      text.find("export interface MainCommands {\n"
                "  getSample: Cmd<'sample_get', undefined, SampleItem[]>;\n"
                "  putSample: Cmd<'sample_put', { item: SampleItem; level: Channel<number> }, SampleAnswer | null>;\n"
                "}\n"),
      std::string::npos)
      << text;
  // A command without arguments takes undefined, and a void result is written as null.
  EXPECT_NE(text.find("export interface WidgetCommands {\n  ping: Cmd<'sample_ping', undefined, null>;\n}\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  widget: {\n"
                      "    windowLabel: 'widget',\n"
                      "    fallbackWindowLabels: ['widget-retry'],\n"
                      "    commands: {\n"
                      "      ping: 'sample_ping'\n"
                      "    },\n"
                      "    arguments: {\n"
                      "      ping: []\n"
                      "    }\n"
                      "  }\n"),
            std::string::npos)
      << text;
  // The argument names are listed in the order the command declares them.
  EXPECT_NE(text.find("      putSample: ['item', 'level']\n"), std::string::npos) << text;
}

TEST(TypescriptContract, WritesEachPagesEventsAndTheTaggedUnionsTheyCarry) {
  const std::vector<EventSpec> events = {
      {"sample-changed", Surface::widget, "sampleChanged", &shape_of<SampleOutcome>()}};
  auto text = write_typescript_contract({kPages, sample_commands(), events, {}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("export type SampleOutcome = { status: 'done'; path: string } | { status: 'cancelled' };\n"),
            std::string::npos)
      << *text;
  // A page without events still gets its interface, and an empty entry in the map checked below.
  EXPECT_NE(text->find("export interface MainEvents {\n}\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("export interface WidgetEvents {\n  sampleChanged: Ev<'sample-changed', SampleOutcome>;\n}\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("  main: {},\n  widget: {\n    sampleChanged: 'sample-changed'\n  }\n};\n"), std::string::npos)
      << *text;
}

TEST(TypescriptContract, WritesDefaultsAsFunctionsInFieldOrder) {
  // The JSON has its keys in reverse order and no note. The output must follow the record's order,
  // id, modes, size, and leave note out. In the raw string \n is a JSON escape, so the id holds a
  // real newline that has to be escaped again.
  const std::vector<DefaultValue> defaults = {
      {"defaultSamples", &shape_of<std::vector<SampleItem>>(), R"([{"size":null,"modes":["toggle"],"id":"it's\n"}])"}};
  const std::string text = written(sample_commands(), defaults);
  EXPECT_NE(text.find("export function defaultSamples(): SampleItem[] {\n"
                      "  return [\n"
                      "    {\n"
                      "      id: 'it\\'s\\n',\n"
                      "      modes: [\n"
                      "        'toggle'\n"
                      "      ],\n"
                      "      size: null\n"
                      "    }\n"
                      "  ];\n"
                      "}\n"),
            std::string::npos)
      << text;
}

TEST(TypescriptContract, RefusesTablesItCannotWrite) {
  // The added command returns a second type that is also named SampleItem. Writing both would give
  // two declarations of one name, so the whole table is refused.
  auto commands = sample_commands();
  commands.push_back(
      {"sample_other", CommandRoute::synchronous, Surface::main, "other", {}, &shape_of<OtherSampleItem>()});
  auto clash = write_typescript_contract({kPages, commands, {}, {}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "two types are named SampleItem");

  // The three texts fail for different reasons: the required id is missing, size is a string
  // instead of a number, and the JSON breaks off.
  for (const char* json : {R"([{"modes":[],"size":1}])", R"([{"id":"a","modes":[],"size":"1"}])", "[1"}) {
    const std::vector<DefaultValue> defaults = {{"defaultSamples", &shape_of<std::vector<SampleItem>>(), json}};
    EXPECT_FALSE(write_typescript_contract({kPages, sample_commands(), {}, defaults})) << json;
  }
}

TEST(TypescriptContract, StringLiteralsEscapeWhatEndsOrBreaksThem) {
  EXPECT_EQ(typescript_string("Ctrl+Space"), "'Ctrl+Space'");
  EXPECT_EQ(typescript_string("a'b\\c"), R"('a\'b\\c')");
  EXPECT_EQ(typescript_string("\n\n"), R"('\n\n')");
  // A control character without a short escape takes the four-digit form, while a tab has its own.
  EXPECT_EQ(typescript_string(std::string("\x01\t", 2)), R"('\u0001\t')");
  // Cyrillic letters pass through unchanged, but U+2028 is a line separator and is escaped.
  EXPECT_EQ(typescript_string("новая строка\u2028"), "'новая строка\\u2028'");
}

}  // namespace
}  // namespace devtool
}  // namespace voxmerin
