// The autoreplacement section's commands sent to the running program through
// its control socket: the rules read, checked, saved and reset under the
// import generation, their failures as the page receives them, the log and
// the data file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands_app.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::testing {
namespace {

std::string rule(std::string_view id, std::string_view kind, std::string_view trigger, std::string_view replacement,
                 std::string_view flags = "giu", bool enabled = true) {
  json::Value r;
  r.set("id", id);
  r.set("enabled", enabled);
  r.set("kind", kind);
  r.set("trigger", trigger);
  r.set("replacement", replacement);
  r.set("flags", flags);
  return compact(r);
}

std::string snapshot(bool enabled, const std::vector<std::string>& rules) {
  std::string items;
  for (const std::string& r : rules) items += (items.empty() ? "" : ",") + r;
  return std::string("{\"enabled\":") + (enabled ? "true" : "false") + ",\"items\":[" + items + "]}";
}

std::string save_args(const std::string& snapshot, std::string_view generation) {
  return "{\"snapshot\":" + snapshot + ",\"expectedImportGeneration\":" + std::string(generation) + "}";
}

std::string log_message(const DesktopProcess& app, std::string_view event) {
  auto records = app.records_of(event);
  return records.empty() ? "<not logged>" : std::string(records.back().find("message")->as_string());
}

TEST(ReplacementCommands, RulesAreCheckedSavedRefusedAndReset) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommandsApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();

  // A fresh program: the switch on and the built-in rules.
  const json::Value initial = a.value("desktop_get_replacements");
  EXPECT_EQ(initial.find("importGeneration")->as_u64(), 0u);
  const json::Value& defaults = *initial.find("replacements");
  EXPECT_TRUE(defaults.find("enabled")->as_bool());
  ASSERT_FALSE(defaults.find("items")->as_array().empty());
  for (const json::Value& r : defaults.find("items")->as_array()) {
    EXPECT_TRUE(r.find("id")->as_string().starts_with("default-")) << compact(r);
  }

  // Checking an unsaved list: only regexp rules with a trigger are judged,
  // whatever the switches say; the first faulty field of each, in order.
  const std::string broken = rule("broken", "regexp", "(", "x", "g", false);
  struct Check {
    std::string snapshot;
    std::string issues;
  } checks[] = {
      {snapshot(true, {rule("p", "phrase", "([", "x")}), "[]"},
      {snapshot(true, {rule("empty", "regexp", "", "$&", "zz")}), "[]"},
      {snapshot(false, {broken}), R"([{"ruleId":"broken","kind":"pattern"}])"},
      {snapshot(true, {rule("ok", "regexp", "a+", "b"), rule("f", "regexp", "a", "b", "gg"),
                       rule("r", "regexp", "a", "$&", "g")}),
       R"([{"ruleId":"f","kind":"flags"},{"ruleId":"r","kind":"replacement"}])"},
  };
  for (const Check& c : checks) {
    EXPECT_EQ(compact(a.value("desktop_validate_replacements", "{\"snapshot\":" + c.snapshot + "}")),
              same_form(c.issues))
        << c.snapshot;
  }
  EXPECT_EQ(a.rejection("desktop_validate_replacements", "{}").as_string(),
            "invalid args `snapshot` for command `desktop_validate_replacements`: command "
            "desktop_validate_replacements missing required key snapshot");

  // A good save answers what is stored, and the data file holds it.
  const std::string mine =
      snapshot(true, {rule("r1", "phrase", "Воксмерин", "Voxmerin"), rule("r2", "regexp", "(\\d+) руб", "$1 ₽")});
  EXPECT_EQ(compact(a.value("desktop_save_replacements", save_args(mine, "0"))),
            same_form("{\"replacements\":" + mine + ",\"importGeneration\":0}"));
  EXPECT_EQ(compact(*a.data().find("replacements")), same_form(mine));

  // Refusals and failures before any write: the file stays as it is.
  const std::string file_before = a.data_file();
  struct Failure {
    std::string command, args, code, message, log_event, log_text;
  } failures[] = {
      {"desktop_save_replacements", save_args(mine, "7"), "configuration_changed", "Правила автозамены изменились",
       "replacements_generation_conflict", "import generation conflict: expected 7, actual 0"},
      // Validation comes before the generation check.
      {"desktop_save_replacements", save_args(snapshot(true, {rule("bad", "regexp", "(", "x", "g")}), "7"),
       "replacements_invalid", "Не удалось сохранить автозамены: проверьте правила.", "replacements_validation_failed",
       "replacement regex pattern is unsupported"},
      {"desktop_save_replacements",
       save_args(snapshot(true, {rule("same", "phrase", "a", "b"), rule("same", "phrase", "c", "d")}), "0"),
       "replacements_invalid", "Не удалось сохранить автозамены: проверьте правила.", "replacements_validation_failed",
       "replacement rules are structurally invalid"},
      {"desktop_reset_replacements", "{\"expectedImportGeneration\":3}", "configuration_changed",
       "Правила автозамены изменились", "replacements_generation_conflict",
       "import generation conflict: expected 3, actual 0"},
  };
  for (const Failure& f : failures) {
    const json::Value error = a.rejection(f.command, f.args);
    expect_app_error(error, f.code, "expected", f.message);
    if (f.code == "configuration_changed") {
      EXPECT_EQ(error.find("recovery")->as_string(),
                "После открытия раздела был импортирован другой профиль. При загрузке актуальных правил "
                "несохранённые изменения будут потеряны.");
    }
    EXPECT_TRUE(eventually([&] { return log_message(*a.app, f.log_event).starts_with(f.log_text); }))
        << f.log_event << ": " << log_message(*a.app, f.log_event);
  }
  EXPECT_EQ(a.rejection("desktop_save_replacements", "{\"snapshot\":" + mine + "}").as_string(),
            "invalid args `expectedImportGeneration` for command `desktop_save_replacements`: command "
            "desktop_save_replacements missing required key expectedImportGeneration");
  EXPECT_EQ(a.data_file(), file_before);

  // With the switch off a broken regexp rule is stored unjudged, and the check still names it.
  const std::string off = snapshot(false, {broken});
  EXPECT_EQ(compact(*a.value("desktop_save_replacements", save_args(off, "0")).find("replacements")), same_form(off));
  EXPECT_EQ(compact(a.value("desktop_validate_replacements", "{\"snapshot\":" + off + "}")),
            same_form(R"([{"ruleId":"broken","kind":"pattern"}])"));

  // Reset: the built-in rules again, the switch as stored.
  ASSERT_TRUE(a.value("desktop_save_replacements", save_args(mine, "0")).is_object());
  EXPECT_EQ(compact(a.value("desktop_reset_replacements", "{\"expectedImportGeneration\":0}")), compact(initial));
  EXPECT_EQ(compact(*a.data().find("replacements")), compact(defaults));

  // A data file that cannot be written: the unexpected failures; the rules stay.
  ASSERT_TRUE(a.value("desktop_save_replacements", save_args(mine, "0")).is_object());
  const std::filesystem::path file = a.sandbox.data_file();
  const std::filesystem::path aside = file.string() + ".aside";
  std::filesystem::rename(file, aside);
  std::filesystem::create_directories(file / "blocked");  // a rename cannot replace a folder that holds something
  const json::Value save_failed = a.rejection("desktop_save_replacements", save_args(off, "0"));
  expect_app_error(save_failed, "replacements_save_failed", "unexpected", "Не удалось сохранить автозамены.");
  EXPECT_EQ(save_failed.find("recovery")->as_string(), "Попробуйте ещё раз.");
  const json::Value reset_failed = a.rejection("desktop_reset_replacements", "{\"expectedImportGeneration\":0}");
  expect_app_error(reset_failed, "replacements_reset_failed", "unexpected", "Не удалось сбросить автозамены.");
  EXPECT_EQ(reset_failed.find("recovery")->as_string(), "Попробуйте ещё раз.");
  EXPECT_TRUE(eventually([&] { return !a.app->records_of("replacements_reset_failed").empty(); }));
  std::filesystem::remove_all(file);
  std::filesystem::rename(aside, file);
  EXPECT_EQ(compact(*a.value("desktop_get_replacements").find("replacements")), same_form(mine));
}

}  // namespace
}  // namespace voxmerin::testing
