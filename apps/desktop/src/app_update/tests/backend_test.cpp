// The backend's own rules, with a host that records what it is told and a
// feed on a closed port (every check fails at once): the action slot, the
// automatic-check hour, failed checks by trigger, the channel switch and the
// preconditions of download and install.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "voxmerin/app_update/backend.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_update {
namespace {

using namespace std::chrono_literals;

class RecordingHost final : public UpdateBackendHost {
 public:
  const AppLogHandle* log() override { return nullptr; }
  Result<void, std::string> emit_update_changed(const std::string& payload) override {
    std::lock_guard lock(mutex);
    payloads.push_back(*json::parse(payload));
    return Ok{};
  }
  void report_failure(std::string_view, std::string_view) override {}
  void set_recording_gate(bool closed) override { gate = closed; }
  bool auto_download_enabled() override { return false; }
  bool preview_updates_enabled() override {
    if (hold) hold->wait();
    return preview;
  }
  Result<bool, std::string> toggle_preview_updates() override {
    if (save_error) return Err(*save_error);
    preview = !preview;
    return preview.load();
  }
  void show_update_notice(const std::string&, bool, bool) override {}
  void withdraw_update_notice() override { ++withdrawn; }
  Result<void, std::string> prepare_install(std::chrono::milliseconds) override { return Ok{}; }
  void resume_after_failed_install() override {}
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
  std::atomic<bool> gate{false}, preview{false};
  std::atomic<int> withdrawn{0};
  std::optional<std::string> save_error;
  std::shared_future<void> const* hold = nullptr;
};

class Backend : public ::testing::Test {
 protected:
  Backend() {
    UpdateBackendOptions options;
    options.sources = UpdateSources{*Url::parse("https://127.0.0.1:9/releases/update-policy.json"),
                                    *Url::parse("https://127.0.0.1:9/releases/latest.json"),
                                    *Url::parse("https://127.0.0.1:9/releases/preview/latest.json"), "key"};
    options.cache_root = folder_.path() / "app-update";
    options.current_version = "2025.1203.7";
    options.network.probe = [] { return false; };
    options.retry_pause = 1ms;
    options.clock = [this] { return now_; };
    backend_ = std::make_unique<UpdateBackend>(std::move(options), host_);
  }

  voxmerin::testing::TempFolder folder_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::chrono::steady_clock::time_point now_{};
  std::unique_ptr<UpdateBackend> backend_;
};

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
  EXPECT_EQ(manual->revision, 5u);
  EXPECT_FALSE(host_->gate);
  EXPECT_GE(host_->withdrawn, 2);
}

TEST_F(Backend, AutomaticChecksRunAtMostOncePerHourAndManualOnesDoNotMoveIt) {
  ASSERT_TRUE(backend_->check(UpdateCheckTrigger::Startup));
  const std::size_t after_first = host_->payloads.size();
  now_ += 3599s;
  ASSERT_TRUE(backend_->check(UpdateCheckTrigger::Recognition));
  EXPECT_EQ(host_->payloads.size(), after_first);  // throttled: nothing ran
  ASSERT_TRUE(backend_->check(UpdateCheckTrigger::Manual));
  const std::size_t after_manual = host_->payloads.size();
  EXPECT_GT(after_manual, after_first);
  now_ += 1s;
  ASSERT_TRUE(backend_->check(UpdateCheckTrigger::Recognition));
  EXPECT_GT(host_->payloads.size(), after_manual);
}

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
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(host_->statuses(), (std::vector<std::string>{"checking", "error"}));
}

TEST_F(Backend, AChannelSwitchClearsTheReleaseAndRemovesThePendingDownload) {
  std::filesystem::create_directories(folder_.path() / "app-update" / "pending");
  auto switched = backend_->switch_channel();
  ASSERT_TRUE(switched);
  EXPECT_TRUE(*switched);
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "app-update" / "pending"));
  const AppUpdateSnapshot s = backend_->snapshot();
  EXPECT_EQ(s.status, AppUpdateStatus::Checking);
  EXPECT_EQ(s.revision, 2u);

  host_->save_error = "disk full";
  auto failed = backend_->switch_channel();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "save update channel: disk full");
  EXPECT_EQ(backend_->snapshot().revision, 2u);  // nothing changed
}

TEST_F(Backend, DownloadAndInstallNeedACheckedRelease) {
  auto download = backend_->download();
  ASSERT_FALSE(download);
  EXPECT_EQ(download.error(), "fresh updater metadata is unavailable");
  auto install = backend_->install();
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), kInstallPreconditionText);
  EXPECT_FALSE(backend_->installing());
  EXPECT_EQ(backend_->snapshot().revision, 1u);
}

}  // namespace
}  // namespace voxmerin::app_update
