/*
 * Tests the handoff in which a running program gives way to an elevated copy of itself, with a
 * small decision file as the only channel between the two. The first tests check the parts alone:
 * how file content is read, which writer wins, and how the token is taken from the arguments. The
 * child tests join folder and token into the file's path, and the parent tests run real shell
 * scripts that write or watch that same file. Each test works in its own temporary folder, so
 * leftover decision files can't leak between tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "admin_handoff.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_core {
namespace {

using Case = AdminRestartError::Case;
using namespace std::chrono_literals;

// Binary mode keeps the bytes exact, which matters because a single trailing newline turns a valid
// decision into an invalid one.
void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// A file that can't be opened reads as an empty string, so comparing the result with "ready" also
// fails when the file is absent.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A beginning of either word counts as pending, because a reader may look while the other process
// is still writing: "rea" can still become "ready". Content that can no longer grow into one of
// the two words, such as "xy" or "ready\n", is an error at once.
TEST(HandoffDecisionFile, ContentDecidesTheDecision) {
  voxmerin::testing::TempFolder dir;
  struct Case2 {
    std::optional<std::string> content;       // none: no file
    std::optional<HandoffDecision> decision;  // none: InvalidDecision
  } cases[] = {
      {std::nullopt, HandoffDecision::pending},
      {"", HandoffDecision::pending},
      {"rea", HandoffDecision::pending},
      {"ab", HandoffDecision::pending},
      {"ready", HandoffDecision::ready},
      {"abort", HandoffDecision::abort},
      {"Ready", std::nullopt},
      {"readyabort", std::nullopt},
      {"ready\n", std::nullopt},
      {"xy", std::nullopt},
  };
  // The counter gives each case its own file name, so the first case, which writes nothing, really
  // finds no file at t0.decision.
  int n = 0;
  for (auto& c : cases) {
    const auto path = dir / ("t" + std::to_string(n++) + ".decision");
    if (c.content) write_file(path, *c.content);
    auto read = read_handoff_decision(path);
    if (c.decision) {
      ASSERT_TRUE(read) << c.content.value_or("<none>");
      EXPECT_EQ(*read, *c.decision) << c.content.value_or("<none>");
    } else {
      // Reading the content here without a check holds because the one case without a file expects
      // a decision and takes the other branch.
      ASSERT_FALSE(read) << *c.content;
      EXPECT_EQ(read.error().which, Case::InvalidDecision);
    }
  }
  // A missing folder reads like a missing file: pending, not an error.
  EXPECT_EQ(*read_handoff_decision(dir / "missing-folder" / "x.decision"), HandoffDecision::pending);
}

TEST(HandoffDecisionFile, OnlyTheFirstWriterWins) {
  voxmerin::testing::TempFolder dir;
  const auto path = dir / "a.decision";
  EXPECT_EQ(*write_handoff_decision(path, "ready"), DecisionWrite::written);
  EXPECT_EQ(read_file(path), "ready");
  // The losing writer succeeds as a call, but learns which word was there first, and the file
  // keeps it.
  EXPECT_EQ(*write_handoff_decision(path, "abort"), DecisionWrite::found_ready);
  EXPECT_EQ(read_file(path), "ready");

  // "abo" could still become "abort", so the second writer can't tell yet who won. It waits up to
  // collision_wait for the word to be completed and then gives up with an error. The 30 ms keep
  // that wait short here.
  const auto half = dir / "b.decision";
  write_file(half, "abo");
  HandoffTimings fast;
  fast.collision_wait = 30ms;
  auto stuck = write_handoff_decision(half, "ready", fast);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().which, Case::InvalidDecision) << "still pending after the collision wait";

  // Writing doesn't create the folder, so the caller has to make it first. The rfind at position 0
  // matches only a prefix, which leaves the system's own wording after the colon open.
  auto no_folder = write_handoff_decision(dir / "none" / "c.decision", "ready");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().operation, "decision_create");
  EXPECT_EQ(admin_restart_error_text(no_folder.error())
                .rfind("administrator restart handoff decision_create failed (NotFound): ", 0),
            0u)
      << admin_restart_error_text(no_folder.error());
}

// The accepted spellings all come back as the one lower-case form with hyphens. That matters
// because the token becomes part of the file name, and both processes must arrive at the same
// name. The flag itself is compared exactly, so "--ADMIN-handoff-token" is ignored together with
// its bad value, while a flag without a value or given twice is an error, even when both values
// agree.
TEST(HandoffToken, ParsesEveryUuidFormAndRefusesTheRest) {
  const std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case2 {
    std::vector<std::string> args;
    std::optional<std::string> token;
    bool invalid;
  } cases[] = {
      {{"Voxmerin"}, std::nullopt, false},
      {{"Voxmerin", "--admin-handoff-token", lower}, lower, false},
      {{"Voxmerin", "--admin-handoff-token", "0F8FAD5B-D9CB-469F-A165-70867728950E"}, lower, false},
      {{"Voxmerin", "--admin-handoff-token", "0f8fad5bd9cb469fa16570867728950e"}, lower, false},
      {{"Voxmerin", "--admin-handoff-token", "{0f8fad5b-d9cb-469f-a165-70867728950e}"}, lower, false},
      {{"Voxmerin", "--admin-handoff-token", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}, lower, false},
      {{"Voxmerin", "--ADMIN-handoff-token", "x"}, std::nullopt, false},
      {{"Voxmerin", "--admin-handoff-token"}, std::nullopt, true},
      {{"Voxmerin", "--admin-handoff-token", "not-a-uuid"}, std::nullopt, true},
      {{"Voxmerin", "--admin-handoff-token", lower, "--admin-handoff-token", lower}, std::nullopt, true},
  };
  for (auto& c : cases) {
    auto parsed = parse_admin_handoff_token(c.args);
    if (c.invalid) {
      ASSERT_FALSE(parsed) << c.args.back();
      EXPECT_EQ(parsed.error().which, Case::InvalidToken);
    } else {
      ASSERT_TRUE(parsed) << c.args.back();
      // This compares optionals, so an absent flag has to give an empty token and not just a
      // successful parse.
      EXPECT_EQ(*parsed, c.token) << c.args.back();
    }
  }
}

TEST(HandoffChild, ChecksAndReadyRecordFollowTheFile) {
  voxmerin::testing::TempFolder dir;
  const std::string token = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<std::string> args{"Voxmerin", "--show", "--admin-handoff-token", token};
  // The star takes the value out of the result, so this expects a successful "no abort". The bare
  // EXPECT_FALSE further down expects the call itself to fail, because its flag has no value.
  EXPECT_EQ(*read_admin_handoff_abort({"Voxmerin"}, dir.path()), false);
  EXPECT_EQ(*record_admin_handoff_ready({"Voxmerin"}, dir.path()), HandoffReady::no_handoff);
  EXPECT_EQ(*read_admin_handoff_abort(args, dir.path()), false) << "a removed decision file is pending";
  EXPECT_FALSE(read_admin_handoff_abort({"Voxmerin", "--admin-handoff-token"}, dir.path()));

  EXPECT_EQ(*record_admin_handoff_ready(args, dir.path()), HandoffReady::recorded);
  EXPECT_EQ(read_file(dir / (token + ".decision")), "ready");

  // From here the file says what a parent that gave up would leave behind: the child sees the
  // abort, and its attempt to record ready loses.
  std::filesystem::remove(dir / (token + ".decision"));
  write_file(dir / (token + ".decision"), "abort");
  EXPECT_EQ(*read_admin_handoff_abort(args, dir.path()), true);
  EXPECT_EQ(*record_admin_handoff_ready(args, dir.path()), HandoffReady::abort_won);
}

// The parent side with a stand-in for the elevated program: a shell script
// started through a launcher that runs its command directly.
class AdminRestartTest : public ::testing::Test {
 protected:
  // The script always goes to the same child.sh, so a second call replaces the program of an
  // earlier launch; finish one run before preparing the next. The five-second deadlines only bound
  // a run that goes wrong, and tests that want a timeout shorten them.
  AdminLaunch launch_with(const std::string& child_script, std::vector<std::string> launcher = {"/usr/bin/env"}) {
    const auto script = dir / "child.sh";
    write_file(script, "#!/bin/sh\n" + child_script + "\n");
    ::chmod(script.c_str(), 0755);
    AdminLaunch launch;
    launch.launcher = std::move(launcher);
    launch.program = script;
    launch.handoff_directory = dir / "handoff";
    launch.passed_variables = {};
    launch.timings.ready_deadline = 5s;
    launch.timings.abort_exit_deadline = 5s;
    return launch;
  }
  // Returns the content of each file in the handoff folder. With the error code a missing folder
  // gives an empty list instead of an exception.
  std::vector<std::string> decision_files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir / "handoff", ec)) out.push_back(read_file(e.path()));
    return out;
  }
  // The pointer refers into the outcome, so the outcome must outlive it. Outcomes that carry no
  // error, such as HandedOff, give null.
  static const AdminRestartError* error_of(const AdminRestartOutcome& outcome) {
    if (auto* f = std::get_if<AdminRestartFailed>(&outcome)) return &f->error;
    if (auto* b = std::get_if<AdminRestartBlocked>(&outcome)) return &b->error;
    return nullptr;
  }

  voxmerin::testing::TempFolder dir;
};

TEST_F(AdminRestartTest, NotRequestedOrAlreadyAdministratorDoesNothing) {
  auto launch = launch_with("exit 0");
  EXPECT_TRUE(std::holds_alternative<NotAttempted>(run_admin_restart(false, true, launch)));
  launch.already_administrator = true;
  EXPECT_TRUE(std::holds_alternative<NotAttempted>(run_admin_restart(true, true, launch)));
  EXPECT_FALSE(std::filesystem::exists(dir / "handoff")) << "no folder created";
}

TEST_F(AdminRestartTest, ReadyChildTakesOver) {
  // The script sees "--show" as its first argument and the token as its third, from which it
  // builds the file name. A wrong first argument would end it with 3 before it is ready. The
  // closing sleep keeps it alive for a moment after writing.
  auto launch = launch_with(R"(test "$1" = --show || exit 3
printf ready > "$VOXMERIN_ADMIN_HANDOFF_DIR/$3.decision"
sleep 0.2)");
  auto outcome = run_admin_restart(true, true, launch);
  EXPECT_TRUE(std::holds_alternative<HandedOff>(outcome))
      << (error_of(outcome) ? admin_restart_error_text(*error_of(outcome)) : "");
  EXPECT_TRUE(decision_files().empty()) << "the parent removes the file";
}

TEST_F(AdminRestartTest, DeclinedPromptAndEarlyExitFail) {
  // In the first row the child script never runs: sh executes only "exit 126" and takes the
  // remaining words as parameters, and that status is read as a declined prompt. In the second the
  // child ends with 0 but without a decision, which is still a failure.
  struct Case2 {
    std::string script;
    std::vector<std::string> launcher;
    Case expected;
  } cases[] = {
      {"exit 0", {"/bin/sh", "-c", "exit 126"}, Case::UacCancelled},
      {"exit 0", {"/usr/bin/env"}, Case::ChildExitedBeforeReady},
      {"exit 0", {"/nonexistent/pkexec"}, Case::LaunchFailed},
  };
  for (auto& c : cases) {
    auto outcome = run_admin_restart(true, false, launch_with(c.script, c.launcher));
    ASSERT_TRUE(std::holds_alternative<AdminRestartFailed>(outcome));
    EXPECT_EQ(error_of(outcome)->which, c.expected);
    EXPECT_TRUE(decision_files().empty());
  }
}

TEST_F(AdminRestartTest, SilentChildGetsAbortAndLeaves) {
  // The child never reports ready and only polls for the abort. After 200 ms the parent writes it,
  // the loop ends, and the child leaves well inside the five seconds it is given, so the file can
  // be removed.
  auto launch = launch_with(R"sh(f="$VOXMERIN_ADMIN_HANDOFF_DIR/$3.decision"
while [ "$(cat "$f" 2>/dev/null)" != abort ]; do sleep 0.01; done)sh");
  launch.timings.ready_deadline = 200ms;
  auto outcome = run_admin_restart(true, false, launch);
  ASSERT_TRUE(std::holds_alternative<AdminRestartFailed>(outcome));
  EXPECT_EQ(error_of(outcome)->which, Case::StartupTimedOut);
  EXPECT_TRUE(decision_files().empty());
}

TEST_F(AdminRestartTest, ChildThatStaysAfterAbortBlocksAndKeepsTheFile) {
  // The child sleeps for 2 s, past both deadlines together (200 + 300 = 500 ms). The abort file
  // has to stay, because a missing file reads as pending and a late child could then still record
  // itself as ready.
  auto launch = launch_with("sleep 2");
  launch.timings.ready_deadline = 200ms;
  launch.timings.abort_exit_deadline = 300ms;
  auto outcome = run_admin_restart(true, false, launch);
  ASSERT_TRUE(std::holds_alternative<AdminRestartBlocked>(outcome));
  EXPECT_EQ(error_of(outcome)->which, Case::AbortCleanupTimedOut);
  EXPECT_EQ(decision_files(), (std::vector<std::string>{"abort"}));
}

TEST(AdminRestartErrors, DisplayTexts) {
  EXPECT_EQ(admin_restart_error_text(admin_error(Case::LaunchFailed, 5)),
            "administrator restart launch failed with Win32 error 5");
  EXPECT_EQ(admin_restart_error_text(admin_error(Case::StartupTimedOut)),
            "elevated child did not report ready within 30 seconds");
  EXPECT_EQ(admin_restart_error_debug(admin_error(Case::UacCancelled)), "UacCancelled");
}

TEST(EarlyAdminRestart, OnlyTheExactValueRequestsAndTheVariableIsRemoved) {
  voxmerin::testing::TempFolder dir;
  AdminLaunch launch;
  // This launcher ends with 126 at once, so a requested restart shows up as a failure and can be
  // told apart from NotAttempted without any elevated program.
  launch.launcher = {"/bin/sh", "-c", "exit 126"};
  launch.program = "/bin/true";
  launch.handoff_directory = dir / "handoff";
  // "1 " shows that the value isn't trimmed. The variable is gone after each call, even when it
  // asked for nothing, so processes started later don't inherit it.
  for (const char* value : {"true", "1 ", "0"}) {
    ::setenv("VOXMERIN_RESTART_AS_ADMIN", value, 1);
    EXPECT_TRUE(std::holds_alternative<NotAttempted>(early_admin_restart(true, launch))) << value;
    EXPECT_EQ(std::getenv("VOXMERIN_RESTART_AS_ADMIN"), nullptr);
  }
  ::setenv("VOXMERIN_RESTART_AS_ADMIN", "1", 1);
  EXPECT_TRUE(std::holds_alternative<AdminRestartFailed>(early_admin_restart(true, launch)));
  EXPECT_EQ(std::getenv("VOXMERIN_RESTART_AS_ADMIN"), nullptr);
}

}  // namespace
}  // namespace voxmerin::app_core
