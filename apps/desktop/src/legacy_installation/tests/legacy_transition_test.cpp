// The start-up transition: the logged stages of a first start and the
// quiet reconciliation of later starts.

#include "legacy_fixture.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/legacy_installation/legacy_transition.hpp"

namespace voxmerin::legacy_installation {
namespace {

// Counts the manager's calls; `failure` makes every call fail.
struct CountingAutostart : platform::Autostart {
  // Not owned. It must be set before the first call, and tests may point it at another manager.
  platform::Autostart* inner = nullptr;
  int queries = 0, writes = 0;
  std::string failure;
  Result<bool, std::string> is_enabled() override {
    // Counted before the failure check, here and in the writes below, so failed calls are
    // included.
    ++queries;
    if (!failure.empty()) return Err(failure);
    return inner->is_enabled();
  }
  Result<void, std::string> enable() override {
    ++writes;
    if (!failure.empty()) return Err(failure);
    return inner->enable();
  }
  Result<void, std::string> disable() override {
    ++writes;
    if (!failure.empty()) return Err(failure);
    return inner->disable();
  }
};

class TransitionTest : public LegacyFixture, public LegacyTransitionHost {
 protected:
  void SetUp() override {
    LegacyFixture::SetUp();
    exe_ = folder_ / "new" / "Voxmerin";
    testing::write_file(exe_, "ELF");
    auto fake = std::make_unique<platform::FakeAutostart>();
    // The raw pointer is taken before the move, which leaves `fake` empty. Tests use it to see and
    // preset the state behind the Run key manager.
    mirror_ = fake.get();
    run_key_ = platform::make_run_key_autostart(registry, std::move(fake), exe_, {"--hidden"});
    // Calls from the transition pass the counter first, then the Run key manager, which was given
    // the fake.
    autostart_.inner = run_key_.get();
  }

  bool auto_launch_setting() override { return auto_launch_; }
  platform::Autostart& autostart() override { return autostart_; }
  Result<std::filesystem::path, IoError> current_executable() override {
    if (executable_error_) return Err(*executable_error_);
    return exe_;
  }
  void startup_step_begin(std::string_view step) override { steps_.push_back("begin " + std::string(step)); }
  void startup_step_ok(std::string_view step) override { steps_.push_back("ok " + std::string(step)); }
  void startup_step_failed(std::string_view step, std::string_view error) override {
    steps_.push_back("failed " + std::string(step) + ": " + std::string(error));
  }
  void report_setup_io_error(std::string_view event, const IoError& error) override {
    // The number of log lines so far is stored with the report; "after 0 lines" therefore proves
    // that the report came before the log entry.
    reports_.push_back(std::string(event) + ": " + error.display() + " (after " + std::to_string(core_.logs.size()) +
                       " lines)");
  }

  Result<void, IoError> run(LegacyImportOutcome outcome) {
    return run_legacy_transition(*this, core_, *registry, outcome);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : core_.logs) {
      // One line per record in the form "level event message", so tests can compare text, for
      // example "info legacy_transition_stage_completed stage=...".
      out.push_back(std::string(app_log_level_name(r.level)) + " " + r.event + " " + r.message);
    }
    return out;
  }
  // Sets up a complete earlier installation: files, registration in the 64-bit view, and a Run
  // entry that starts the old executable.
  void register_old() {
    old_ = install();
    register_in(RegistryHive::local_machine_64, old_);
    run_entry("Voxmerin", "\"" + (old_ / kLegacyExecutableName).string() + "\" --autostart");
  }

  testing::FakeCoreServices core_;
  std::filesystem::path exe_, old_;
  platform::FakeAutostart* mirror_ = nullptr;
  std::unique_ptr<platform::Autostart> run_key_;
  CountingAutostart autostart_;
  bool auto_launch_ = true;
  std::optional<IoError> executable_error_;
  std::vector<std::string> steps_, reports_;
};

using Lines = std::vector<std::string>;
const Lines kStepOk = {"begin sync_autolaunch", "ok sync_autolaunch"};

TEST_F(TransitionTest, FirstStartWithoutAnEarlierInstallation) {
  for (auto outcome : {LegacyImportOutcome::imported, LegacyImportOutcome::skipped}) {
    core_.logs.clear();
    // Reset for each outcome, so the second pass proves that autostart is enabled anew and not
    // left over from the first.
    mirror_->enabled = false;
    ASSERT_TRUE(run(outcome));
    EXPECT_EQ(lines(), (Lines{"info legacy_transition_stage_completed stage=detection; outcome=not_applicable",
                              "info legacy_transition_stage_completed stage=autolaunch; outcome=applied"}));
    EXPECT_TRUE(mirror_->enabled);
  }
}

TEST_F(TransitionTest, FirstStartHandsOverFromAnEarlierInstallation) {
  register_old();
  ASSERT_TRUE(run(LegacyImportOutcome::imported));
  // No detection line appears when an installation is found; "not_applicable" is logged just when
  // there is none.
  EXPECT_EQ(lines(), Lines{"info legacy_transition_stage_completed stage=autolaunch; outcome=applied"});
  // The value keeps its name while its command changes from the old executable with --autostart to
  // the new one with --hidden.
  EXPECT_EQ(value_of(RegistryHive::current_user, platform::kRunKeyPath, "Voxmerin"),
            string_value("\"" + exe_.string() + "\" --hidden"));
  EXPECT_EQ(steps_, kStepOk);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(TransitionTest, FirstStartAfterAFailedImportTouchesNothing) {
  register_old();
  // A copy of the whole hive, so that a change to any key or value of the user would show, not
  // just one to the Run entry.
  const auto before = storage->hive(RegistryHive::current_user);
  ASSERT_TRUE(run(LegacyImportOutcome::failed));
  EXPECT_EQ(lines(), Lines{"warning legacy_transition_stopped stage=settings; outcome=failed; electron=preserved"});
  EXPECT_EQ(storage->hive(RegistryHive::current_user), before);
  // Neither counter can be negative, so a sum of zero means that the manager was not called at
  // all.
  EXPECT_EQ(autostart_.queries + autostart_.writes, 0);
  // The step ends as ok although the transition stopped: a failed import does not count as a
  // failure of this start-up step.
  EXPECT_EQ(steps_, kStepOk);
}

TEST_F(TransitionTest, FirstStartFailuresAreReportedThenLogged) {
  // Detection fails: the views disagree.
  register_old();
  // The 32-bit view now names a different folder from the 64-bit one, and the detection refuses to
  // choose between them.
  register_in(RegistryHive::local_machine_32, install("other"));
  // The run still returns success, because on a first start these failures are reported and logged
  // instead of being passed to the caller.
  ASSERT_TRUE(run(LegacyImportOutcome::skipped));
  EXPECT_EQ(reports_, Lines{"legacy_detection_failed: multiple legacy installations disagree (after 0 lines)"});
  EXPECT_EQ(lines(), Lines{"error legacy_transition_stage_failed stage=Detection; "
                           "detail=multiple legacy installations disagree; best_effort=true"});
  EXPECT_EQ(autostart_.queries + autostart_.writes, 0);
  EXPECT_EQ(steps_, kStepOk);

  // The hand-over's verification finds no own entry.
  storage->hive(RegistryHive::local_machine_32) = {};
  core_.logs.clear();
  reports_.clear();
  // Enabling now reaches the fake directly and succeeds without writing to the registry, so the
  // check that follows finds no entry for the new program.
  autostart_.inner = mirror_;  // writes no Run value
  ASSERT_TRUE(run(LegacyImportOutcome::imported));
  EXPECT_EQ(reports_, Lines{"legacy_autolaunch_failed: app autolaunch is missing (after 0 lines)"});
  EXPECT_EQ(lines(), Lines{"error legacy_transition_stage_failed stage=Autolaunch; detail=app autolaunch is missing; "
                           "best_effort=true"});

  // The program's own path is unknown.
  core_.logs.clear();
  reports_.clear();
  executable_error_ = IoError::from_errno(ENOENT);
  ASSERT_TRUE(run(LegacyImportOutcome::imported));
  EXPECT_EQ(reports_, Lines{"legacy_executable_failed: No such file or directory (os error 2) (after 0 lines)"});

  // No earlier installation, but the manager fails.
  storage->hive(RegistryHive::local_machine_64) = {};
  // executable_error_ stays set from the step before, yet the expected reports do not mention it:
  // without an earlier installation the program's own path is not needed.
  core_.logs.clear();
  reports_.clear();
  autostart_.failure = "no autostart folder";
  ASSERT_TRUE(run(LegacyImportOutcome::skipped));
  EXPECT_EQ(reports_, Lines{"legacy_autolaunch_failed: no autostart folder (after 0 lines)"});
  // Detection had already completed with its own line, so the failure adds a second one for the
  // autolaunch stage.
  EXPECT_EQ(lines(), (Lines{"info legacy_transition_stage_completed stage=detection; outcome=not_applicable",
                            "error legacy_transition_stage_failed stage=Autolaunch; detail=no autostart folder; "
                            "best_effort=true"}));
}

TEST_F(TransitionTest, LaterStartsOnlyReconcile) {
  const struct {
    // A row gives the state before the start, then the expected number of writes and the manager's
    // state afterwards.
    const char* name;
    bool registered, setting, enabled_before;
    int writes;
    bool enabled_after;
  } cases[] = {
      {"earlier installation still registered", true, true, false, 0, false},
      {"off and already disabled", false, false, false, 0, false},
      {"off and enabled", false, false, true, 1, false},
      {"on", false, true, false, 1, true},
      {"on and enabled: written again", false, true, true, 1, true},
  };
  for (const auto& c : cases) {
    storage->hive(RegistryHive::local_machine_64) = {};
    if (c.registered) register_old();
    // Must follow register_old(), which also writes a Run entry; clearing here leaves each row
    // with an empty user hive.
    storage->hive(RegistryHive::current_user) = {};
    mirror_->enabled = c.enabled_before;
    auto_launch_ = c.setting;
    // The counters add up over calls, so they start again from zero for each row.
    autostart_.queries = autostart_.writes = 0;
    steps_.clear();
    ASSERT_TRUE(run(LegacyImportOutcome::existing_data)) << c.name;
    EXPECT_TRUE(core_.logs.empty()) << c.name;
    // While the earlier installation is registered the manager is not even asked. Otherwise it is
    // queried once.
    EXPECT_EQ(autostart_.queries, c.registered ? 0 : 1) << c.name;
    // With the setting off, a write happens just when autostart was enabled. With it on there is
    // one write in either state, so an enabled entry is still written again.
    EXPECT_EQ(autostart_.writes, c.writes) << c.name;
    EXPECT_EQ(mirror_->enabled, c.enabled_after) << c.name;
    EXPECT_EQ(steps_, kStepOk) << c.name;
  }
}

TEST_F(TransitionTest, LaterStartFailuresAreReturned) {
  autostart_.failure = "query failed";
  // Unlike a first start, a later start hands the failure back to its caller: the manager's text
  // becomes an IoError of kind Other, and nothing is logged.
  auto failed = run(LegacyImportOutcome::existing_data);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), IoError::custom(IoErrorKind::Other, "query failed"));
  EXPECT_EQ(steps_, (Lines{"begin sync_autolaunch", "failed sync_autolaunch: query failed"}));
  EXPECT_TRUE(core_.logs.empty());

  autostart_.failure.clear();
  steps_.clear();
  register_old();
  // A detection failure on a later start is returned in the same way and marks the step as failed,
  // without going through report_setup_io_error.
  register_in(RegistryHive::local_machine_32, install("other"));
  EXPECT_EQ(run(LegacyImportOutcome::existing_data).error().message, "multiple legacy installations disagree");
  EXPECT_EQ(steps_.back(), "failed sync_autolaunch: multiple legacy installations disagree");
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
}  // namespace voxmerin::legacy_installation
