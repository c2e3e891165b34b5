// The backend's own rules, with a host that records what it is told and a
// feed on a closed port (every check fails at once): the action slot, the
// automatic-check hour, failed checks by trigger, the channel switch, the
// preconditions of download and install, the update notice with its dialog,
// the background checks and the cancellation at exit.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "voxmerin/app_update/backend.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_update {
namespace {

using namespace std::chrono_literals;

// Stands in for the application around the backend. The lists are guarded by the mutex because
// checks may run on other threads; tests read them directly once no check is running. Answers such
// as window, preview and save_error are set by the test beforehand.
class RecordingHost final : public UpdateBackendHost {
 public:
  const AppLogHandle* log() override { return nullptr; }
  Result<void, std::string> emit_update_changed(const std::string& payload) override {
    std::lock_guard lock(mutex);
    payloads.push_back(*json::parse(payload));
    return Ok{};
  }
  void report_failure(std::string_view operation, std::string_view detail) override {
    std::lock_guard lock(mutex);
    reports.push_back(std::string(operation) + ": " + std::string(detail));
  }
  // Folds both reasons into one flag, so a test can tell that the gate is closed but not why.
  void set_recording_gate(bool required, bool installing) override { gate = required || installing; }
  bool auto_download_enabled() override { return false; }
  bool preview_updates_enabled() override {
    // Blocks a running check at this question until the test releases the future, which makes
    // overlapping checks reproducible.
    if (hold) hold->wait();
    return preview;
  }
  Result<bool, std::string> toggle_preview_updates() override {
    // A failed save returns before the flip, so preview keeps its old value.
    if (save_error) return Err(*save_error);
    preview = !preview;
    return preview.load();
  }
  std::optional<MainWindowState> main_window_state() override { return window; }
  Result<void, std::string> open_update_dialog(const std::string& version) override {
    std::lock_guard lock(mutex);
    dialogs.push_back(version);
    return Ok{};
  }
  std::optional<std::string> show_notification(const UpdateNoticeText& notice,
                                               std::function<void(const std::string&, bool)> ended) override {
    std::lock_guard lock(mutex);
    // An empty result stands for a desktop without notifications; nothing is recorded and the
    // callback is dropped.
    if (!notifications_available) return std::nullopt;
    shown.push_back(notice);
    ends.push_back(std::move(ended));
    // Ids count from 1 while the lists count from 0: "notification-2" belongs to shown[1] and
    // ends[1].
    return "notification-" + std::to_string(shown.size());
  }
  Result<void, std::string> hide_notification(const std::string& id) override {
    std::lock_guard lock(mutex);
    hidden.push_back(id);
    return Ok{};
  }
  Result<void, std::string> prepare_install(std::chrono::milliseconds) override { return Ok{}; }
  Result<void, std::string> recover_after_failed_install() override { return Ok{}; }
  std::vector<std::string> startup_arguments() override { return {}; }
  void exit_after_install() override {}

  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& p : payloads) out.push_back(p.find("status")->as_string());
    return out;
  }

  std::mutex mutex;
  std::vector<json::Value> payloads;
  std::vector<std::string> reports, dialogs, hidden;
  std::vector<UpdateNoticeText> shown;
  std::vector<std::function<void(const std::string&, bool)>> ends;
  std::optional<MainWindowState> window;
  bool notifications_available = true;
  std::atomic<bool> gate{false}, preview{false};
  std::optional<std::string> save_error;
  // Not owned. Null means that checks run through without stopping.
  std::shared_future<void> const* hold = nullptr;
};

// Builds a backend whose steady clock and calendar date are members of the fixture, so a test
// moves time by assigning now_ or today_ instead of waiting. The two are separate: advancing now_
// past the hour does not change the day.
class Backend : public ::testing::Test {
 protected:
  // The pause of 1 ms keeps the retries of a failing check from slowing the tests down.
  Backend() { backend_ = make_backend("https://127.0.0.1:9", 1ms); }

  std::shared_ptr<UpdateBackend> make_backend(const std::string& origin, std::chrono::milliseconds retry_pause) {
    UpdateBackendOptions options;
    options.sources = UpdateSources{*Url::parse(origin + "/releases/update-policy.json"),
                                    *Url::parse(origin + "/releases/latest.json"),
                                    *Url::parse(origin + "/releases/preview/latest.json"), "key"};
    options.cache_root = folder_.path() / "app-update";
    options.current_version = "2025.1203.7";
    // With the probe answering false, a failed manual check carries the code
    // update_connectivity_unconfirmed.
    options.network.probe = [] { return false; };
    options.retry_pause = retry_pause;
    // The lambdas capture the fixture, not a copy of the time, so later changes to now_ and today_
    // reach a backend that already exists.
    options.clock = [this] { return now_; };
    options.today = [this] { return today_; };
    return std::make_shared<UpdateBackend>(std::move(options), host_);
  }

  voxmerin::testing::TempFolder folder_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::chrono::steady_clock::time_point now_{};
  std::chrono::year_month_day today_{std::chrono::year(2026), std::chrono::December, std::chrono::day(16)};
  std::shared_ptr<UpdateBackend> backend_;
};

// The same failure ends in two ways: a startup check goes back to idle without an error, a manual
// one keeps the error in the snapshot.
TEST_F(Backend, AFailedCheckShowsItsErrorOnlyWhenTheUserAsked) {
  auto background = backend_->check(UpdateCheckTrigger::Startup);
  ASSERT_TRUE(background);
  EXPECT_EQ(background->status, AppUpdateStatus::Idle);
  EXPECT_FALSE(background->error);
  EXPECT_EQ(host_->statuses(), (std::vector<std::string>{"checking", "idle"}));

  auto manual = backend_->check(UpdateCheckTrigger::Manual);
  ASSERT_TRUE(manual);
  EXPECT_EQ(manual->status, AppUpdateStatus::Error);
  ASSERT_TRUE(manual->error);
  EXPECT_EQ(manual->error->code, "update_connectivity_unconfirmed");
  // A new backend starts at revision 1 and each check publishes twice: the startup check leads to
  // 2 and 3, the manual one to 4 and 5.
  EXPECT_EQ(manual->revision, 5u);
  EXPECT_FALSE(host_->gate);
}

// Counts published payloads to tell whether a check ran, since a throttled call also returns a
// successful result.
TEST_F(Backend, AutomaticChecksRunAtMostOncePerHourAndManualOnesDoNotMoveIt) {
  ASSERT_TRUE(backend_->check(UpdateCheckTrigger::Startup));
  const std::size_t after_first = host_->payloads.size();
  // One second short of the hour since the startup check.
  now_ += 3599s;
  ASSERT_TRUE(backend_->check(UpdateCheckTrigger::Recognition));
  EXPECT_EQ(host_->payloads.size(), after_first);  // throttled: nothing ran
  ASSERT_TRUE(backend_->check(UpdateCheckTrigger::Manual));
  const std::size_t after_manual = host_->payloads.size();
  EXPECT_GT(after_manual, after_first);
  // Now exactly 3600 s after the startup check but only 1 s after the manual one. Had the manual
  // check restarted the hour, the next call would be throttled.
  now_ += 1s;
  ASSERT_TRUE(backend_->check(UpdateCheckTrigger::Recognition));
  EXPECT_GT(host_->payloads.size(), after_manual);
}

// Holds the first check inside its body, starts a second of the same kind and then lets both go.
TEST_F(Backend, ConcurrentChecksOfOneKindShareOneRun) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  host_->hold = &gate;
  auto first = std::async(std::launch::async, [&] { return backend_->check(UpdateCheckTrigger::Manual); });
  std::this_thread::sleep_for(100ms);  // the first is inside its body
  auto second = std::async(std::launch::async, [&] { return backend_->check(UpdateCheckTrigger::Manual); });
  std::this_thread::sleep_for(100ms);  // the second waits on the slot
  release.set_value();
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  // Equal snapshots include equal revisions, and the single pair of statuses below shows that the
  // second caller got the first run's result instead of starting its own.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(host_->statuses(), (std::vector<std::string>{"checking", "error"}));
}

// Covers a switch that is saved and one whose save fails; only the saved one may touch the
// snapshot.
TEST_F(Backend, AChannelSwitchClearsTheReleaseAndRemovesThePendingDownload) {
  std::filesystem::create_directories(folder_.path() / "app-update" / "pending");
  auto switched = backend_->switch_channel();
  ASSERT_TRUE(switched);
  // The result is the new preview setting, which starts as false in the host.
  EXPECT_TRUE(*switched);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "app-update" / "pending"));
  const AppUpdateSnapshot s = backend_->snapshot();
  EXPECT_EQ(s.status, AppUpdateStatus::Checking);
  // One step above the initial revision 1, so the whole switch counts as a single change.
  EXPECT_EQ(s.revision, 2u);

  host_->save_error = "disk full";
  auto failed = backend_->switch_channel();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "save update channel: disk full");
  EXPECT_EQ(backend_->snapshot().revision, 2u);  // nothing changed
}

// The two calls refuse differently: download() returns an error and leaves the snapshot alone,
// while install() returns a snapshot whose status is the error.
TEST_F(Backend, DownloadAndInstallNeedACheckedRelease) {
  auto download = backend_->download();
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "fresh updater metadata is unavailable");
  EXPECT_EQ(backend_->snapshot().revision, 1u);

  // An installation without a checked release fails before anything stops,
  // and the download it cannot vouch for is removed.
  std::filesystem::create_directories(folder_.path() / "app-update" / "pending");
  // Leaves a pending notice behind so that the test can see the failed installation withdraw it.
  backend_->show_update_notice("V", true, false);
  auto install = backend_->install();
  ASSERT_TRUE(install);
  EXPECT_EQ(install->status, AppUpdateStatus::Error);
  ASSERT_TRUE(install->error);
  EXPECT_EQ(install->error->code, "update_install_failed");
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "app-update" / "pending"));
  EXPECT_FALSE(backend_->notices().pending());
  EXPECT_FALSE(backend_->installing());
  EXPECT_FALSE(host_->gate);
  // A single payload also proves that showing the notice published no status of its own.
  EXPECT_EQ(host_->statuses(), std::vector<std::string>{"error"}) << "never installing";
}

// ---- the notice and the dialog

TEST(UpdateNoticeText, MessageAndSeverityFollowRequiredAndReady) {
  // The rows list required before ready, but update_notice_text() takes ready first. Both are
  // bool, so a swap would compile; the two middle rows would catch it.
  struct Case {
    bool required, ready;
    std::string_view message;
  };
  const Case cases[] = {
      {true, true, "Обязательное обновление готово. Установите его, чтобы продолжить диктовку."},
      {true, false, "Требуется обновить Voxmerin, чтобы продолжить диктовку."},
      {false, true, "Обновление скачано и готово к установке."},
      {false, false, "Доступно обновление Voxmerin."},
  };
  for (const Case& c : cases) {
    const UpdateNoticeText text = update_notice_text("2026.1216.1", c.ready, c.required);
    EXPECT_EQ(text.message, c.message);
    EXPECT_EQ(text.version, "2026.1216.1");
    EXPECT_EQ(text.warning, c.required);
  }
}

// Follows one board through two days: a notice recorded, shown and dismissed on day1, its
// successor on day2 that never appeared, and a third that is withdrawn before its item gets an id.
TEST(UpdateNoticeBoardTest, OneNoticeAtATimeAndNoneForTheRestOfTheDayOneWasShown) {
  using namespace std::chrono;
  const year_month_day day1{year(2026), December, day(16)}, day2{year(2026), December, day(17)};
  UpdateNoticeBoard board;
  auto first = board.record("V", false, day1);
  ASSERT_TRUE(first);
  // Neither the other version nor the other ready flag helps: any notice not yet dismissed blocks
  // a new one.
  EXPECT_FALSE(board.record("W", true, day1)) << "recorded, not shown yet";
  ASSERT_TRUE(board.attach(first->sequence, "V", false, "n-1"));
  EXPECT_FALSE(board.record("V", false, day1)) << "on screen";

  // Outcomes of another item or an older notice change nothing.
  board.ended(first->sequence, "n-0", true, day1);
  board.ended(first->sequence - 1, "n-1", true, day1);
  EXPECT_FALSE(board.pending()->dismissed);

  board.ended(first->sequence, "n-1", true, day1);
  EXPECT_TRUE(board.pending()->dismissed);
  EXPECT_EQ(board.dismissed_on(), day1);
  // The notice is already dismissed, so a repeated outcome does not move the date. If it did, day2
  // would be blocked further down.
  board.ended(first->sequence, "n-1", true, day2);
  EXPECT_EQ(board.dismissed_on(), day1) << "the first day stays";
  EXPECT_FALSE(board.record("V", false, day1));

  auto next_day = board.record("V", true, day2);
  ASSERT_TRUE(next_day);
  EXPECT_GT(next_day->sequence, first->sequence);
  // The dismissed notice of day1 was still held, so its id is handed over for removal.
  EXPECT_EQ(next_day->replaced_id, "n-1");

  // Gone before it was shown (failed, replaced, closed): dropped, so the
  // same day may notify again.
  ASSERT_TRUE(board.attach(next_day->sequence, "V", true, "n-2"));
  // With shown false the notice is removed and the dismissal date stays day1, which is what lets
  // day2 record again.
  board.ended(next_day->sequence, "n-2", false, day2);
  EXPECT_FALSE(board.pending());
  auto again = board.record("V", true, day2);
  ASSERT_TRUE(again) << "the notice of the day before does not count";

  // Withdrawn while its item was being shown: the late item is refused.
  EXPECT_FALSE(board.withdraw());
  EXPECT_FALSE(board.attach(again->sequence, "V", true, "n-3"));
}

// Runs one notice per row and looks at two independent results: whether the dialog opened, and
// that the notification was shown whatever the window state.
TEST_F(Backend, TheNoticeOpensTheDialogOnlyInAFocusedWindowThatDoesNotShowItAlready) {
  using State = UpdateBackendHost::MainWindowState;
  // A State holds focus first and visibility second, and either may be an error. A failed focus
  // query counts as not focused, so no dialog opens. A failed visibility query counts as not
  // visible, so the dialog opens even though the flag says it already is.
  struct Case {
    std::optional<State> window;
    bool dialog_open;
    bool opens;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false, {}},
      {State{true, true}, false, true, {}},
      {State{true, true}, true, false, {}},
      {State{true, false}, true, true, {}},  // hidden: the flag is stale
      {State{false, true}, false, false, {}},
      {State{Err(std::string("gone")), true}, false, false, {"update_window_focus_query_failed: gone"}},
      {State{true, Err(std::string("gone"))}, true, true, {"update_window_visibility_query_failed: gone"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh host and backend per row, because a notice left from the previous row would block
    // the next one.
    host_ = std::make_shared<RecordingHost>();
    host_->window = cases[i].window;
    backend_ = make_backend("https://127.0.0.1:9", 1ms);
    backend_->set_update_dialog_open(cases[i].dialog_open);
    backend_->show_update_notice("2026.1216.1", false, false);
    EXPECT_EQ(host_->dialogs, cases[i].opens ? std::vector<std::string>{"2026.1216.1"} : std::vector<std::string>{});
    EXPECT_EQ(host_->reports, cases[i].reports);
    ASSERT_EQ(host_->shown.size(), 1u) << "the notification is shown as well";
    EXPECT_EQ(backend_->notices().pending()->notification_id, "notification-1");
  }
}

// Takes the board's rules through the backend, including the calls that hide items which no longer
// count.
TEST_F(Backend, AShownNoticeBlocksTheDayAndAFailedCheckWithdrawsTheNext) {
  backend_->show_update_notice("V", false, true);
  backend_->show_update_notice("V", true, true);
  ASSERT_EQ(host_->shown.size(), 1u) << "one notice at a time";
  EXPECT_EQ(host_->shown[0], update_notice_text("V", false, true));

  // Plays the part of the notification service reporting its item as shown, which marks the notice
  // dismissed for today_.
  host_->ends[0]("notification-1", true);  // its page reported it shown
  backend_->show_update_notice("V", true, true);
  EXPECT_EQ(host_->shown.size(), 1u) << "not again today";

  today_ = std::chrono::year_month_day{std::chrono::year(2026), std::chrono::December, std::chrono::day(17)};
  backend_->show_update_notice("V", true, true);
  ASSERT_EQ(host_->shown.size(), 2u);
  // The first item is hidden only now, when the notice of the next day replaces it.
  EXPECT_EQ(host_->hidden, std::vector<std::string>{"notification-1"});

  // A check that fails takes the notice away and hides its item.
  ASSERT_TRUE(backend_->check(UpdateCheckTrigger::Manual));
  EXPECT_FALSE(backend_->notices().pending());
  EXPECT_EQ(host_->hidden.back(), "notification-2");
  EXPECT_TRUE(backend_->notices().dismissed_on().has_value()) << "the day stays";
  // By now the board holds no notice, so the outcome must be ignored and must not bring one back.
  host_->ends[1]("notification-2", false);  // the late end of the hidden item
  EXPECT_FALSE(backend_->notices().pending());
}

// If the notice stayed pending without an item on screen, it would block later ones with nothing
// left to end it.
TEST_F(Backend, WithoutNotificationsTheNoticeIsNotKeptAndTheDialogNeedsAnOfferedVersion) {
  host_->notifications_available = false;
  backend_->show_update_notice("V", false, false);
  EXPECT_FALSE(backend_->notices().pending());

  // Showing a notice does not put a version on offer in the snapshot, so there is nothing to open
  // a dialog for.
  auto opened = backend_->open_available_update_dialog();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no update is currently available");
  EXPECT_TRUE(host_->dialogs.empty());
}

// ---- background checks and cancellation

TEST_F(Backend, BackgroundChecksAfterDictationsRunOnceAnHourAndNoneAfterStop) {
  {
    BackgroundUpdateChecks checks(backend_);
    checks.spawn(UpdateCheckTrigger::Recognition);
    checks.spawn(UpdateCheckTrigger::Recognition);
    // The deadline uses the real clock, not now_, because stop() has to wait for real work. The
    // statuses can be read afterwards without racing a running check.
    checks.stop(std::chrono::steady_clock::now() + 20s);
    // Two spawns but one run: the second either joins the first or falls within the same hour.
    EXPECT_EQ(host_->statuses(), (std::vector<std::string>{"checking", "idle"}));
    // Moves past the hour so that throttling cannot explain the missing check; only the stop can.
    now_ += 3600s;
    checks.spawn(UpdateCheckTrigger::Startup);
  }
  EXPECT_EQ(host_->statuses().size(), 2u) << "stopped: no further check";
}

// Needs a connection that opens and then stays silent, since the closed port of the other tests
// fails at once and leaves nothing to cancel.
TEST_F(Backend, CancellingEndsACheckWaitingOnASilentServerAtOnce) {
  // A server that accepts connections and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname() then reads back which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections for a listening socket by itself, so the test never has to
  // call accept().
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto backend = make_backend("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), 2s);

  // Uncancelled, three attempts of five seconds and pauses of 2 s and 4 s.
  const auto started = std::chrono::steady_clock::now();
  auto check = std::async(std::launch::async, [&] { return backend->check(UpdateCheckTrigger::Manual); });
  // Gives the check time to get into its first attempt, so that the cancel hits a wait already
  // under way.
  std::this_thread::sleep_for(300ms);
  backend->cancel();
  // Three seconds is less than a single attempt of five, so passing means that the attempt itself
  // was cut short and not merely the retries after it.
  ASSERT_EQ(check.wait_for(3s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  auto result = check.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, AppUpdateStatus::Error);
  // Nothing is sent any more.
  auto after = backend->check(UpdateCheckTrigger::Manual);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, AppUpdateStatus::Error);
  ::close(listener);
}

}  // namespace
}  // namespace voxmerin::app_update
