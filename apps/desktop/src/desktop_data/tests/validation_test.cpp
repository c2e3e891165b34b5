// Checks of settings, replacement rules and voice commands, and the text
// form of command arguments.

#include <voxmerin/testing/temp_folder.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "voxmerin/desktop_data/validation.hpp"

namespace voxmerin {
namespace {

// Turns the validation result into plain text, with an empty string standing for success, so a
// table row can expect acceptance and rejection through the same string comparison.
std::string settings_error(const DesktopSettings& s) {
  auto r = validate_desktop_settings(s);
  return r.ok() ? "" : r.error().message;
}

TEST(ValidationTest, Settings) {
  struct Case {
    std::string hotkey;
    std::optional<std::string> quick, repeat;
    std::uint64_t delay;
    std::string key;
    std::string error;
  };
  const std::string conflict = "hotkey bindings must differ and cannot have a modifier-only prefix";
  // The delay rows sit on both sides of each limit: 99 and 5001 are refused, 100 is accepted, and
  // the 5000 row is refused only for its key. "enter" passes while "Enter" does not, so key names
  // are matched with their case. In the conflict rows "Ctrl" fails because it is a modifier-only
  // prefix of Ctrl+Space, and two equal optional hotkeys clash even when both differ from the main
  // one.
  const Case cases[] = {
      {"Ctrl+Space", {}, {}, 500, "none", ""},
      {"Ctrl+Space", {}, {}, 99, "none", "clipboard restore delay must be between 100 and 5000 ms"},
      {"Ctrl+Space", {}, {}, 5001, "none", "clipboard restore delay must be between 100 and 5000 ms"},
      {"Ctrl+Space", {}, {}, 100, "enter", ""},
      {"Ctrl+Space", {}, {}, 5000, "Enter", "unsupported post-recognition key"},
      {"Ctrl+Space", "Ctrl+C", {}, 500, "none", "Ctrl+C cannot be used for quick autoreplace"},
      {"Ctrl+Space", "Ctrl+Shift+C", {}, 500, "none", ""},
      {"Ctrl+Space", "Ctrl", {}, 500, "none", conflict},
      {"Ctrl+Space", {}, "Ctrl+Space", 500, "none", conflict},
      {"Ctrl+Space", "Alt+Q", "Alt+Q", 500, "none", conflict},
      {"Ctrl+Space", "Alt+Q", "Alt+W", 500, "ctrl_enter", ""},
  };
  for (const Case& c : cases) {
    // The trace names only the three hotkeys, so the first five rows share the text "Ctrl+Space -
    // -"; the compared messages tell those apart.
    SCOPED_TRACE(c.hotkey + " " + c.quick.value_or("-") + " " + c.repeat.value_or("-"));
    // Each row starts from fresh defaults, so a value set by one row cannot leak into the next.
    DesktopSettings s = default_desktop_settings();
    s.hotkey = c.hotkey;
    s.quickAddReplacementHotkey = c.quick;
    s.repeatLastDictationHotkey = c.repeat;
    s.clipboardRestoreDelayMs = c.delay;
    s.postRecognitionKey = c.key;
    EXPECT_EQ(settings_error(s), c.error);
    // The conflict is told by its reason, not by its message.
    auto checked = check_desktop_settings(s);
    // Both sides are booleans, so this checks two directions: a conflict row must carry the
    // hotkey_conflict reason, and a row with another error or none must not. The ok() test comes
    // first because error() is read only on a failed result.
    EXPECT_EQ(!checked.ok() && checked.error().reason == SettingsRejection::Reason::hotkey_conflict,
              c.error == conflict);
  }
  DesktopSettings bad = default_desktop_settings();
  bad.hotkey = "A+B";
  // rfind with position 0 can match only at the start, so this is a prefix test; the wording after
  // "InvalidHotkey: " is left open and is printed on failure.
  EXPECT_EQ(settings_error(bad).rfind("InvalidHotkey: ", 0), 0u) << settings_error(bad);
}

// The parameters are ordered by how often the rows vary them, not by member order: the struct
// takes enabled second and trigger before replacement. Swapping two string arguments here would
// still compile.
ReplacementRule rule(std::string id, ReplacementKind kind, std::string replacement, bool enabled = true,
                     std::string trigger = "t", std::string flags = "") {
  return ReplacementRule{std::move(id), enabled, kind, std::move(trigger), std::move(replacement), std::move(flags)};
}

TEST(ValidationTest, ReplacementRules) {
  using K = ReplacementKind;
  struct Case {
    std::vector<ReplacementRule> rules;
    std::string error;
  };
  // IDs are compared as written, so "a" and "a " may coexist, yet an ID of only spaces counts as
  // empty. Punctuation is checked even on a disabled rule, and " " is allowed while " ?" is not.
  // The last row has the broken pattern "(" and still passes, because this check covers structure
  // and leaves patterns to the save check.
  const Case cases[] = {
      {{rule("a", K::Phrase, "x"), rule("a ", K::Phrase, "y")}, ""},
      {{rule("a", K::Phrase, "x"), rule("a", K::Phrase, "y")}, "replacement IDs must be unique"},
      {{rule(" ", K::Phrase, "x")}, "replacement ID cannot be empty"},
      {{rule("p", K::Punctuation, "!!", false)}, "unsupported punctuation replacement"},
      {{rule("p", K::Punctuation, " ?")}, "unsupported punctuation replacement"},
      {{rule("p", K::Punctuation, "open_quote"), rule("q", K::Punctuation, "\u2014"), rule("r", K::Punctuation, " ")},
       ""},
      {{rule("x", K::Regexp, "(", true, "(")}, ""},
  };
  for (const Case& c : cases) {
    auto r = validate_replacement_rules(c.rules);
    EXPECT_EQ(r.ok() ? "" : r.error().message, c.error);
  }
}

// Follows one broken pattern through the save check. It blocks only when both the snapshot switch
// and the rule are on; a disabled rule is passed over, so {off, flags} reports the flags of the
// second rule. Two copies of the broken rule give the structural message, which shows that the
// duplicate ID is reported ahead of the pattern.
TEST(ValidationTest, SaveCheckBlocksOnlyEnabledRegexpRulesWhileSwitchedOn) {
  const ReplacementRule broken = rule("re", ReplacementKind::Regexp, "x", true, "(", "g");
  const ReplacementRule off = rule("re", ReplacementKind::Regexp, "x", false, "(", "g");
  const ReplacementRule flags = rule("fl", ReplacementKind::Regexp, "x", true, "a", "q");
  auto check = [](ReplacementsSnapshot s) {
    auto r = validate_replacement_rules_for_save(s);
    return r.ok() ? std::string() : r.error();
  };
  EXPECT_EQ(check({false, {broken}}), "");
  EXPECT_EQ(check({true, {broken}}), "replacement regex pattern is unsupported");
  EXPECT_EQ(check({true, {off}}), "");
  EXPECT_EQ(check({true, {off, flags}}), "replacement regex flags are unsupported");
  EXPECT_EQ(check({true, {broken, broken}}), "replacement rules are structurally invalid");
  // Unlike the save check, this one also reports the disabled rule. The third rule has an empty
  // trigger and yields no problem despite its flags "zz", hence two entries, in rule order.
  auto problems = check_replacement_patterns({off, flags, rule("e", ReplacementKind::Regexp, "", true, "", "zz")});
  // ASSERT stops the test here on a wrong size, as the lines below index the vector directly.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], (std::pair<std::string, RegexpRuleProblem>{"re", RegexpRuleProblem::pattern}));
  EXPECT_EQ(problems[1], (std::pair<std::string, RegexpRuleProblem>{"fl", RegexpRuleProblem::flags}));
}

// Builds an enabled command with the phrase "t", so that only the ID, target, arguments or folder
// can decide a row.
VoiceCommand command(std::string id, CommandKind kind, std::string target, std::string arguments = "",
                     std::optional<std::string> dir = std::nullopt) {
  return VoiceCommand{std::move(id), true, kind, "t", std::move(target), std::move(arguments), std::move(dir)};
}

TEST(ValidationTest, VoiceCommandIds) {
  CommandsSnapshot c;
  // Here "a " collides with "a", so command IDs are compared without outer spaces, unlike
  // replacement rule IDs. The index in the message counts from zero and points at the later
  // duplicate.
  c.items = {command("a", CommandKind::Keys, "enter"), command("a ", CommandKind::Keys, "enter")};
  auto r = validate_voice_commands(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "command[1]: command IDs must be unique");
  c.items = {command("a", CommandKind::Keys, "enter"), command("b", CommandKind::Keys, "enter"),
             command(" ", CommandKind::Keys, "enter")};
  r = validate_voice_commands(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "command[2]: command ID cannot be empty");
}

TEST(ValidationTest, VoiceCommandTargets) {
  testing::TempFolder temp("voxmerin-targets");
  const auto folder = temp.path();
  const std::string sh = (folder / "run.SH").string();
  const std::string tool = (folder / "tool").string();
  const std::string script = (folder / "script").string();
  const std::string notes = (folder / "notes.txt").string();
  std::ofstream(sh) << "echo";
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the E of "ELF" would become part of the escape. The temporary stream closes at the end
  // of the statement, so the bytes are on disk before the checks run.
  std::ofstream(tool) << "\x7f"
                         "ELF";
  std::ofstream(script) << "#!/bin/sh\n";
  std::ofstream(notes) << "x";
  // Only the two files without an extension get the execute bit; run.SH is accepted below without
  // it.
  for (const auto& f : {tool, script}) {
    std::filesystem::permissions(f, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
  }
  const std::string dir = folder.string();
  struct Case {
    VoiceCommand command;
    std::string error;
  };
  const Case cases[] = {
      {command("k", CommandKind::Keys, "  CTRL+ENTER "), ""},
      {command("k", CommandKind::Keys, "ctrl+shift+a"), "unsupported key command"},
      {command("k", CommandKind::Keys, "enter", "", dir),
       "working directory is supported only for PowerShell commands"},
      {command("k", CommandKind::Keys, " "), "command target cannot be empty"},
      {command(" ", CommandKind::Keys, "enter"), "command[0]: command ID cannot be empty"},
      {command("p", CommandKind::Program, sh, "say \"hi\""), ""},
      {command("p", CommandKind::Program, tool), ""},
      {command("p", CommandKind::Program, script), ""},
      {command("p", CommandKind::Program, notes), "program target must be a supported file"},
      {command("p", CommandKind::Program, (folder / "gone.desktop").string()),
       "program target must be an existing supported file"},
      {command("p", CommandKind::Program, (folder / "gone").string()),
       "program target must be an existing supported file"},
      {command("p", CommandKind::Program, tool, "", dir),
       "working directory is supported only for PowerShell commands"},
      {command("d", CommandKind::Directory, dir, "", dir),
       "working directory is supported only for PowerShell commands"},
      {command("d", CommandKind::Directory, dir + "/nope"), "directory target must be an existing directory"},
      {command("d", CommandKind::Directory, dir), ""},
      {command("s", CommandKind::Shell, "Get-Date", "", dir), ""},
      {command("s", CommandKind::Shell, "Get-Date", "", dir + "/nope"),
       "shell working directory must be an existing directory"},
  };
  // Each text comes with its problem, which decides what the user is told.
  using P = VoiceCommandTargetProblem;
  // at() throws for a text that has no entry, so a new expected error in the table above needs its
  // problem added here too.
  const std::map<std::string, P> problems = {
      {"unsupported key command", P::unsupported_key},
      {"working directory is supported only for PowerShell commands", P::working_directory_not_supported},
      {"command target cannot be empty", P::empty_target},
      {"command[0]: command ID cannot be empty", P::invalid_command},
      {"program target must be a supported file", P::unsupported_program_type},
      {"program target must be an existing supported file", P::program_missing},
      {"directory target must be an existing directory", P::directory_missing},
      {"shell working directory must be an existing directory", P::working_directory_missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.target);
    auto r = validate_voice_command_target(c.command);
    EXPECT_EQ(r.ok() ? "" : r.error().error.message, c.error);
    if (!r.ok()) {
      EXPECT_EQ(r.error().problem, problems.at(c.error));
    }
  }
  // The extension decides first and ignores case: app.Desktop is recognised although no such file
  // was created. The files without an extension are told apart by their content, ELF bytes against
  // "#!". A text file and a folder have no kind.
  EXPECT_EQ(program_target_kind(sh), ProgramTargetKind::ShellScript);
  EXPECT_EQ(program_target_kind(folder / "app.Desktop"), ProgramTargetKind::DesktopEntry);
  EXPECT_EQ(program_target_kind(tool), ProgramTargetKind::Executable);
  EXPECT_EQ(program_target_kind(script), ProgramTargetKind::Script);
  EXPECT_EQ(program_target_kind(notes), std::nullopt);
  EXPECT_EQ(program_target_kind(dir), std::nullopt);
  std::filesystem::remove_all(folder);
}

TEST(ValidationTest, ArgumentText) {
  // Each line is one argument: outer blanks and the carriage return go, empty lines vanish, and
  // the space inside "two words" stays.
  EXPECT_EQ(split_command_arguments("one  \r\n\n  two words \n"), (std::vector<std::string>{"one", "two words"}));
  EXPECT_EQ(split_command_arguments(""), std::vector<std::string>{});
  EXPECT_EQ(join_argument_lines({" a ", "", "b"}), "a\nb");
}

}  // namespace
}  // namespace voxmerin
