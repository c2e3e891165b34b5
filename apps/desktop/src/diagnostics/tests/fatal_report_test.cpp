/*
 * Checks what a user and the logs get when start-up fails or code panics: the number of dialogs,
 * their exact text, and the lines kept in memory and in startup.log. A recording presenter takes
 * the place of the native dialog, and a panic hook leads to the start-up handler of one
 * diagnostics object. A typical test builds that object with make, hooks it up, provokes a
 * failure, then compares the recorded dialogs with ring_lines. The recorded list outlives a single
 * test, so SetUp has to empty it first.
 */
#include "voxmerin/diagnostics/fatal_report.hpp"

#include <gtest/gtest.h>

#include "startup_fixture.hpp"
#include "voxmerin/common/named_thread.hpp"

namespace voxmerin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Owns its strings, because the presenter receives only views and the checks run after it has
// returned.
struct Shown {
  std::string title, report, details;
};

class FatalTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    // The list is static and keeps its entries between tests in one process. Without the clear,
    // the dialog counts would include those of earlier tests.
    shown().clear();
    set_native_error_dialog_presenter([](std::string_view title, std::string_view report, std::string_view details) {
      shown().push_back({std::string(title), std::string(report), std::string(details)});
    });
  }
  // Static, so the presenter lambda can reach it without capturing a fixture object that is
  // destroyed after each test.
  static std::vector<Shown>& shown() {
    static std::vector<Shown> list;
    return list;
  }
  // The start-up hook of `d` alone (no earlier test's hook behind it).
  static void hook_to(const SharedStartupDiagnostics& d) {
    // The hook holds its own copy of the shared handle, so the diagnostics object stays alive as
    // long as the hook is installed.
    set_panic_hook([d](const PanicInfo& info) { handle_startup_panic(*d, info, nullptr); });
  }
  // Counts lines, not occurrences. The spaces around the name matter: a search for "panic" matches
  // the event field but not "; panic=payload=" later in the same line.
  static std::size_t count_events(StartupDiagnostics& d, std::string_view event) {
    std::size_t n = 0;
    for (const auto& line : d.ring_lines()) n += line.find(" " + std::string(event) + " ") != std::string::npos;
    return n;
  }
};

TEST_F(FatalTest, PanicsBeforeReadyShowOneStartupDialogAndAfterReadyOneRuntimeDialog) {
  auto d = make();
  hook_to(d);
  record_startup_line(*d, "process_entry", "x");
  EXPECT_THROW(panic("first"), PanicError);
  EXPECT_THROW(panic("second"), PanicError);
  // Both panics are recorded, though only the first one raises a dialog.
  EXPECT_EQ(count_events(*d, "panic"), 2u);
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].title, "Voxmerin: ошибка запуска");
  EXPECT_TRUE(
      shown()[0].report.starts_with("Voxmerin не удалось запустить.\n"
                                    "Перезапустите Voxmerin. Если ошибка повторится, обратитесь в поддержку.\n"
                                    "Код операции: startup_fatal\n"
                                    "Этап: panic"));
  // The pending lines went to disk at the first panic.
  EXPECT_EQ(d->mode(), StartupLogMode::PreBuildFailure);
  EXPECT_NE(read_file(primary_file()).find(" panic identifier="), std::string::npos);

  // Once the application is ready, a panic counts as a runtime failure. The start-up dialog
  // already shown does not hold back this one, so the total goes from one to two.
  log_app_ready(*d);
  EXPECT_THROW(panic("third"), PanicError);
  ASSERT_EQ(shown().size(), 2u);
  EXPECT_EQ(shown()[1].title, "Voxmerin: непредвиденная ошибка");
  EXPECT_NE(shown()[1].report.find("Код операции: runtime_fatal"), std::string::npos);
}

TEST_F(FatalTest, ThreadsPanickingTogetherRaiseOneDialog) {
  auto d = make();
  hook_to(d);
  std::vector<NamedThread> threads;
  for (int i = 0; i < 8; ++i) {
    auto t = NamedThread::spawn("voxmerin-test-" + std::to_string(i), [] { panic("together"); });
    ASSERT_TRUE(t);
    threads.push_back(std::move(*t));
  }
  // The panic ends only its own thread and comes back as the outcome of join. Joining all eight
  // also makes sure every line is written before the counts are read.
  for (auto& t : threads) EXPECT_EQ(t.join().outcome, JoinOutcome::panicked);
  EXPECT_EQ(count_events(*d, "panic"), 8u);
  EXPECT_EQ(shown().size(), 1u);
  // Any of the threads may have written last, so only the common part of their names is compared.
  EXPECT_NE(d->ring_lines().back().find("; thread=voxmerin-test-"), std::string::npos);
}

TEST_F(FatalTest, PanicLineNamesThreadPayloadLocationAndBacktrace) {
  auto d = make();
  hook_to(d);
  int line = 0;
  try {
    // This must stay directly above the panic call: __LINE__ + 1 is the line the panic is expected
    // to report.
    line = __LINE__ + 1;
    panic_without_text();
  } catch (const PanicError& e) {
    EXPECT_EQ(panic_payload_text(std::current_exception()), "non-string panic payload");
  }
  const std::string panic_line = d->ring_lines().back();
  // Fixes the order of the fields. The text stops at "#0 " because the frames themselves differ
  // between builds.
  const std::string expected = " panic " + format_startup_identity_line(*d) +
                               "; thread=unnamed; panic=payload=non-string panic payload; location=" + __FILE__ + ":" +
                               std::to_string(line) + "; backtrace=#0 ";
  EXPECT_NE(panic_line.find(expected), std::string::npos) << panic_line;
  // A backtrace has many frames, but a log record must stay on one line.
  EXPECT_EQ(panic_line.find('\n'), std::string::npos);
  EXPECT_EQ(panic_line.find("sentry_event_id"), std::string::npos);
}

TEST_F(FatalTest, APanicInAGuardedPhaseIsReportedOnceAndPassedOn) {
  auto d = make();
  hook_to(d);
  try {
    // The callable never returns, so the guard has to pass the panic on. FAIL is reached only if
    // the guard swallows it.
    guard_app_build_phase(*d, "shell_build", []() -> int { panic("no display"); });
    FAIL() << "the panic did not reach the caller";
  } catch (const PanicError& e) {
    EXPECT_EQ(e.info().payload, "no display");
  }
  // The hook has already shown a dialog for this panic, so the guard must add its own event line
  // but no second dialog.
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_EQ(count_events(*d, "shell_build_failed"), 1u);
  EXPECT_EQ(stderr_, "shell_build_failed: " + format_startup_identity_line(*d) + "; error=no display\n");
  // A plain exception takes the same path, with the guard's own report.
  auto other = make();
  // Throwing an int does not go through panic, so the hook is not involved and the guard raises
  // the dialog itself. The value must reach the caller with its type intact, hence the check for
  // int.
  EXPECT_THROW(guard_context_prepare_phase(*other, "context_prepare", []() -> int { throw 42; }), int);
  ASSERT_EQ(shown().size(), 2u);
  EXPECT_NE(shown()[1].report.find("Этап: context_prepare"), std::string::npos);
  EXPECT_TRUE(other->ring_lines().back().ends_with("; error=non-string panic payload"));
  // When nothing fails, the guard simply hands back the result of the callable.
  EXPECT_EQ(guard_event_loop_phase(*other, "event_loop_enter", [] { return 7; }), 7);
}

TEST_F(FatalTest, HookStaysClearOfLocksItsThreadHolds) {
  auto d = make();
  hook_to(d);
  // The injected function runs inside the log's own file operations, which lets the test panic at
  // a point where the writer is busy.
  auto log = open_app_log(folder_ / "app", folder_ / "app-temp", {d->session_id(), "0.1.0"},
                          {&clock_,
                           {[](LogFileOp op, const fs::path&) -> int {
                             if (op == LogFileOp::write) panic("inside the writer");
                             return 0;
                           }},
                           {}});
  // The write panics while the writer's lock is held.
  EXPECT_THROW(log_app_session_started(*d, log), PanicError);
  // Reaching this line is part of the check: a hook that waited for the lock held by its own
  // thread would hang here.
  EXPECT_EQ(shown().size(), 1u);
  EXPECT_EQ(count_events(*d, "panic"), 1u);
  // The log whose lock this thread holds is left out of the report.
  EXPECT_NE(shown()[0].details.find("startup.log: "), std::string::npos);
  EXPECT_EQ(shown()[0].details.find("voxmerin.jsonl"), std::string::npos);
}

TEST_F(FatalTest, PanicWhileWritingTheStartupLogDoesNotWaitForItself) {
  // The same situation as with the application log, but now the panic comes from the writer of
  // startup.log, which the hook itself would normally use.
  fault_ = [](LogFileOp op, const fs::path&) -> int {
    if (op == LogFileOp::write) panic("inside startup.log");
    return 0;
  };
  auto d = make();
  hook_to(d);
  // Gives the commit something to write, so that the injected panic is reached.
  record_startup_line(*d, "process_entry", "x");
  EXPECT_THROW((void)commit_startup_diagnostics(*d), PanicError);
  ASSERT_EQ(shown().size(), 1u);
  // startup.log is in use by this thread, so its state is left out of the details instead of being
  // waited for.
  EXPECT_EQ(shown()[0].details.find("startup.log: "), std::string::npos);
}

TEST_F(FatalTest, StepFailureReportCarriesTheEventNameAndTheMemoryReport) {
  // Creating a folder fails for every path, so both the primary and the temporary log are lost and
  // the report has to come from memory.
  fault_ = [](LogFileOp op, const fs::path&) { return op == LogFileOp::create_folder ? EACCES : 0; };
  auto d = make();
  record_startup_line(*d, "process_entry", "one");
  (void)commit_startup_diagnostics(*d);
  report_startup_fatal_once(*d, "webview_data_check", std::string("0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10"));
  // A second report of the same failure must not open another dialog, even though it comes without
  // an event id.
  report_startup_fatal_once(*d, "webview_data_check", std::nullopt);
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].report,
            "Voxmerin не удалось запустить.\n"
            "Перезапустите Voxmerin. Если ошибка повторится, обратитесь в поддержку.\n"
            "Код операции: startup_fatal\n"
            "Этап: webview_data_check\n"
            "Причина недоступна: string_reporting_boundary\n"
            "ID события Sentry: 0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10");
  const auto ring = d->ring_lines();
  EXPECT_TRUE(ring.back().ends_with(
      " sentry_event_captured event=webview_data_check; sentry_event_id=0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10"));
  // Both places that were tried are listed in order, primary first, each with its path and the
  // system error. The lines from memory follow, since they exist nowhere on disk.
  EXPECT_EQ(shown()[0].details, "Session ID: " + d->session_id() + "\n" +
                                    "startup.log: Не удалось сохранить журнал; запись подтверждена: false\n"
                                    "startup.log: Primary/reset; путь: " +
                                    primary_file().string() +
                                    "; PermissionDenied; код ОС: Some(13)\n"
                                    "startup.log: Temp/reset; путь: " +
                                    fallback_file().string() +
                                    "; PermissionDenied; код ОС: Some(13)\n"
                                    "voxmerin.jsonl: журнал не инициализирован\n"
                                    "Отчёт запуска из памяти; обрезка: false\n" +
                                    ring[0] + "\n" + ring[1]);
}

TEST_F(FatalTest, FailureReportLines) {
  EXPECT_EQ(
      format_startup_failure_report(app_error_with_recovery(
          expected_app_error("settings_import_failed", "Не удалось импортировать настройки."), "Попробуйте ещё раз.")),
      "Не удалось импортировать настройки.\nПопробуйте ещё раз.\nКод операции: settings_import_failed");
  AppError expected = expected_app_error("x", "m");
  // An expected error does not show its event id, so the report below has no line for it.
  expected.eventId = "id";
  EXPECT_EQ(format_startup_failure_report(expected), "m\nКод операции: x");
  // An id or body made only of white space counts as absent and adds no line.
  EXPECT_EQ(format_startup_failure_report(unexpected_app_error("x", "m", std::string("   ")), std::nullopt,
                                          std::string_view(" \n ")),
            "m\nКод операции: x");
  // Surrounding spaces are trimmed, so " abc " is shown as abc. The order is fixed: id, HTTP
  // status, body.
  EXPECT_EQ(format_startup_failure_report(unexpected_app_error("x", "m", std::string(" abc ")), 502,
                                          std::string_view("body text")),
            "m\nКод операции: x\nID события Sentry: abc\nHTTP: 502\nbody text");
  const std::vector<std::int32_t> numbers{10, -3};
  EXPECT_EQ(format_numbers_as_strings(std::span<const std::int32_t>(numbers)), (std::vector<std::string>{"10", "-3"}));
}

TEST_F(FatalTest, InstalledHookCallsTheOneBeforeIt) {
  int earlier = 0;
  set_panic_hook([&earlier](const PanicInfo&) { ++earlier; });
  auto d = make();
  install_startup_panic_hook(d);
  // Both hooks must run: the counter shows the earlier one was called, and the ring shows the new
  // one was too.
  EXPECT_THROW(panic("x"), PanicError);
  EXPECT_EQ(earlier, 1);
  EXPECT_EQ(count_events(*d, "panic"), 1u);
  // The first hook refers to the local counter, so the chain has to be removed before this
  // function ends.
  set_panic_hook(nullptr);
}

}  // namespace
}  // namespace voxmerin

namespace voxmerin {
namespace {

// Builds a context whose attempts alternate, starting with transparent. With five attempts,
// numbers 1, 3 and 5 are transparent and 2 and 4 are opaque. All of them failed, whatever the
// outcome says.
StartupContext widget_context(std::size_t attempts) {
  StartupContext c;
  c.outcome = StartupOutcome::Recovered;
  for (std::size_t i = 0; i < attempts; ++i) {
    WidgetAttempt a;
    a.mode = i % 2 ? WidgetMode::Opaque : WidgetMode::Transparent;
    a.result = AttemptResult::Failed;
    a.stage = AttemptStage::NativeHandle;
    a.capture = CaptureState::NoMessage;
    a.cleanup = CleanupState::Destroyed;
    c.attempts.push_back(a);
  }
  c.build = {0, 1, 0};
  return c;
}

TEST_F(FatalTest, StartupContextIsFilledKeptAndShownInTheFatalReport) {
  // Only the primary log folder fails, so the log moves to the temporary one and keeps a single
  // failure entry.
  fault_ = [this](LogFileOp op, const fs::path& path) {
    return op == LogFileOp::create_folder && path == primary_file().parent_path() ? EACCES : 0;
  };
  // LOCALAPPDATA points away from the known folder, which is what sets environment_differs further
  // down.
  auto d = make(true, true, "/elsewhere");
  record_startup_line(*d, "process_entry", "x");
  (void)commit_startup_diagnostics(*d);
  Diagnostic widget = new_diagnostic("widget_create", {});
  widget.startup = widget_context(5);
  // Fills in the log and system parts of the context and keeps it together with the text, for a
  // failure that is captured later.
  attach_startup_context(*d, widget, "widget failed: no display");
  ASSERT_TRUE(widget.startup->startup_log);
  EXPECT_EQ(widget.startup->startup_log->sink, LogSink::Temp);
  ASSERT_EQ(widget.startup->startup_log->failures.size(), 1u);
  EXPECT_EQ(widget.startup->startup_log->failures[0],
            (LogFailure{LogSink::Primary, LogStage::Reset, EACCES, IoKind::PermissionDenied}));
  // No application log was opened in this test, so there is no state to record for it.
  EXPECT_FALSE(widget.startup->jsonl_log);
  ASSERT_TRUE(widget.startup->log_root);
  EXPECT_TRUE(widget.startup->log_root->environment_differs);
  EXPECT_EQ(widget.startup->windows_version.reason, MetadataState::Available);

  // The failure captured later takes that context and shows it.
  (void)capture_startup_failure(*d, "setup", IoError::from_errno(ENOENT));
  // The event name is setup_failed, yet the report shows the stage setup, which comes from the
  // failure captured just before.
  report_startup_fatal_once(*d, "setup_failed", std::nullopt);
  ASSERT_EQ(shown().size(), 1u);
  const std::string& report = shown()[0].report;
  const std::vector<std::string> lines = lines_of(report);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Этап: setup"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Результат запуска виджета: Recovered"), lines.end());
  // Attempt 3 is index 2, an even one and so transparent. Attempt 4 must be missing, although the
  // context holds five.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Попытка 3 — Прозрачный виджет: Failed; этап: NativeHandle"),
            lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "Попытка 4 — Непрозрачный виджет: Failed; этап: NativeHandle"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Захват причины: NoMessage; обрезка: false; очистка: Destroyed"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "startup.log: Temp; запись подтверждена: true"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "startup.log: Primary/Reset; PermissionDenied; код ОС: Some(13)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Обнаруженный WebView2: Unavailable"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Сборка: 0.1.0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Каталог журналов: KnownFolder; отличается от окружения: true"),
            lines.end());
  // The memory report ends with the kept record's text.
  EXPECT_TRUE(shown()[0].details.ends_with("\nwidget failed: no display"));
}

TEST_F(FatalTest, ReportListsTheFirstEightCausesAndTheNotificationBlock) {
  Diagnostic many = new_diagnostic("x", {});
  // Nine causes with codes -1 to -9. The expected text is built from the first eight, so -9 must
  // not appear.
  for (int i = 0; i < 9; ++i) many.causes.push_back(Cause::hresult(-i - 1));
  const auto eight = collect_cause_descriptions(CauseList(many.causes.begin(), many.causes.begin() + 8));
  const std::string report =
      format_startup_failure_report(app_error_with_diagnostic(expected_app_error("c", "m"), many));
  std::string expected = "m\nКод операции: c\nЭтап: x";
  for (const auto& line : eight) expected += "\n" + line;
  EXPECT_EQ(report, expected);

  Diagnostic n = new_diagnostic("notification_recovery", {});
  NotificationRecoveryContext c;
  c.primary.stage = NotificationStage::ReadyTimeout;
  c.primary.runtime_capture = CaptureState::LoggerUnavailable;
  c.cleanup_state = NotificationCleanupState::NotStarted;
  c.outcome = NotificationRecoveryOutcome::Failed;
  NotificationAttempt a;
  a.mode = WidgetMode::Opaque;
  a.result = NotificationAttemptResult::Failed;
  a.cleanup_state = NotificationCleanupState::Destroyed;
  // The attempt repeats the primary failure, so the same stage is printed twice: as ReadyTimeout
  // for the attempt and as ready_timeout for the primary error.
  a.failure = c.primary;
  c.attempts = {a};
  n.notification = c;
  const auto lines =
      lines_of(format_startup_failure_report(app_error_with_diagnostic(expected_app_error("c", "m"), n)));
  // Skips the message, the operation code and the stage, which come before the notification block.
  const std::vector<std::string> tail(lines.begin() + 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Восстановление уведомления: failed",
                                            "Попытка 1: Opaque; Failed; очистка: Destroyed",
                                            "Этап попытки: ReadyTimeout", "Runtime: LoggerUnavailable; обрезано: false",
                                            "Очистка окна: not_started", "Первичная ошибка: ready_timeout",
                                            "Runtime: logger_unavailable; обрезано: false"}));
}

}  // namespace
}  // namespace voxmerin
