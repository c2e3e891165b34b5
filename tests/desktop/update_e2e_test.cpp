// The update flow of the desktop program against the harness's HTTPS
// fixture: the start-up check finds a newer signed release, downloads it
// differentially into the update cache and verifies it; the install command
// starts the (test) installer detached and the program exits 0. Variants:
// a bad signature, a release without our platform, a policy that requires
// the update, a server that fails mid-download and then recovers, a
// dictation in progress when the installation is asked for, and one in
// progress when a check finds the update required.

#include <gtest/gtest.h>

#include <fstream>

#include "fixture_server.hpp"
#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/minisign_signer.hpp"
#include "voxmerin/testing/update_fixtures.hpp"
// Last: the X headers they bring define macros (Bool, None, …).
#include "dictation_rig.hpp"
#include "voxmerin/testing/dictation_driver.hpp"
#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;
namespace fx = voxmerin::app_update::fixtures;

constexpr std::string_view kNewVersion = "2025.1203.8";
constexpr std::size_t kChunk = 65'536;

// A runnable installer: a shell script that records its arguments, padded
// with bytes of `seed` after its exit so that it spans many block-map chunks.
std::string script_installer(std::size_t size, unsigned seed) {
  std::string head = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$VOXMERIN_TEST_INSTALLER_RECORD\"\nexit 0\n";
  std::string padding = fx::installer_bytes(size - head.size(), seed);
  return head + padding;
}

std::string field_text(const json::Value& record, std::string_view key) {
  const json::Value* fields = record.find("fields");
  const json::Value* value = fields != nullptr ? fields->find(key) : nullptr;
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERIN_NEED_ENV("DISPLAY");
    VOXMERIN_NEED_ENV("DBUS_SESSION_BUS_ADDRESS");
    VOXMERIN_NEED_ENV("VOXMERIN_TEST_HTTPS_URL");
    old_installer_ = script_installer(16 * kChunk, 1);
    new_installer_ = old_installer_;
    // Two chunks change: only they travel.
    new_installer_.replace(5 * kChunk + 10, 100, std::string(100, 'x'));
    new_installer_.replace(11 * kChunk + 10, 100, std::string(100, 'y'));
    name_ = "Voxmerin-" + std::string(kNewVersion) + "-linux-x86_64.run";
  }

  std::filesystem::path cache() const { return sandbox_.data() / "ru.voxmerin.desktop" / "app-update"; }
  std::filesystem::path record_file() const { return sandbox_.root() / "installer-args.txt"; }

  // The cache of the running version: the base of a differential download.
  void seed_current_cache() {
    const auto folder = cache() / "current";
    std::filesystem::create_directories(folder);
    const std::string map = fx::block_map_for(old_installer_, kChunk);
    std::ofstream(folder / "installer.run", std::ios::binary) << old_installer_;
    std::ofstream(folder / "installer.blockmap", std::ios::binary) << map;
    const std::string sig = key_.signature_text(old_installer_, identity_comment("Voxmerin-0.1.0-linux-x86_64.run"));
    std::ofstream(folder / "manifest.json") << R"({"version":"0.1.0","signature":")" << sig << R"(","installerSize":)"
                                            << old_installer_.size() << R"(,"blockmapSize":)" << map.size() << "}";
  }

  struct Release {
    std::string platform = "linux-x86_64";
    std::string policy = R"({"requiredBelowVersion":null})";
    bool bad_signature = false;
    std::map<std::string, std::string> installer_options{{"ranges", "1"}};
  };

  void publish(const Release& r) {
    const std::string map = fx::block_map_for(new_installer_, kChunk);
    const std::string signed_bytes = r.bad_signature ? old_installer_ : new_installer_;
    const std::string sig = key_.signature_text(signed_bytes, identity_comment(name_));
    const std::string doc = R"({"version":")" + std::string(kNewVersion) +
                            R"(","notes":"Исправления","pub_date":"2025-12-03T10:00:00Z","platforms":{")" + r.platform +
                            R"(":{"url":")" + server_.url(name_) + R"(","signature":")" + sig + R"(","size":)" +
                            std::to_string(new_installer_.size()) + R"(,"blockmapSize":)" + std::to_string(map.size()) +
                            "}}}";
    server_.script("latest.json", {200, doc, {"Content-Type:application/json"}, {}});
    server_.script("update-policy.json", {200, r.policy, {}, {}});
    server_.script("generate_204", {204, "", {}, {}});
    server_.script(name_ + ".blockmap", {200, map, {}, {}});
    server_.script(name_, {200, new_installer_, {}, r.installer_options});
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> environment() const {
    return {{"VOXMERIN_UPDATE_POLICY_URL", server_.url("update-policy.json")},
            {"VOXMERIN_UPDATE_STABLE_URL", server_.url("latest.json")},
            {"VOXMERIN_CONNECTIVITY_PROBE_URL", server_.url("generate_204")},
            {"VOXMERIN_UPDATE_CA_FILE", server_.ca_file()},
            {"VOXMERIN_TEST_INSTALLER_RECORD", record_file().string()}};
  }

  // The completion line of the first action `operation`.
  static std::optional<json::Value> completed(const DesktopProcess& app, std::string_view operation) {
    for (auto& r : app.records_of("app_update_action")) {
      if (r.find("message")->as_string() == "update action completed" && field_text(r, "operation") == operation)
        return r;
    }
    return std::nullopt;
  }
  static std::optional<json::Value> wait_completed(const DesktopProcess& app, std::string_view operation) {
    std::optional<json::Value> found;
    (void)eventually([&] { return (found = completed(app, operation)).has_value(); }, 60s);
    return found;
  }
  static json::Value update_snapshot(const DesktopProcess& app) {
    auto reply = app.command("main", "desktop_get_update", "{}");
    EXPECT_TRUE(reply && reply->find("ok")->as_bool());
    return reply ? *reply->find("value") : json::Value();
  }
  static void expect_clean_exit(DesktopProcess& app) {
    app.terminate();
    auto exit = app.wait_exit(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
  }
  // The position of the first record of `event` (with `message` when given) in the log.
  static std::optional<std::size_t> position_of(const DesktopProcess& app, std::string_view event,
                                                std::string_view message = {}) {
    const auto records = app.log_records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].find("event")->as_string() != event) continue;
      if (message.empty() || records[i].find("message")->as_string() == message) return i;
    }
    return std::nullopt;
  }
  static std::string status_of(const json::Value& snapshot) {
    const json::Value* s = snapshot.find("status");
    return s != nullptr && s->is_string() ? s->as_string() : std::string();
  }

  DesktopSandbox sandbox_;
  fx::FixtureServer server_;
  TestSigningKey key_ = TestSigningKey::load();
  std::string old_installer_, new_installer_, name_;
};

TEST_F(UpdateFlow, DownloadsDifferentiallyVerifiesAndInstallsThroughTheDetachedInstaller) {
  seed_current_cache();
  publish({});
  DesktopProcess app(sandbox_, {"--hidden"}, environment());
  ASSERT_TRUE(app.wait_for_event("app_ready"));
  auto done = wait_completed(app, "download");
  ASSERT_TRUE(done) << app.standard_error();
  EXPECT_EQ(field_text(*done, "outcome"), "completed");
  EXPECT_EQ(field_text(*done, "method"), "differential");

  // Only the two changed chunks were asked for, by range; never the whole file.
  const auto requests = server_.requests(name_);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    const json::Value* range = r.find("headers")->find("Range");
    ASSERT_NE(range, nullptr);
  }
  EXPECT_EQ(requests[0].find("headers")->find("Range")->as_string(),
            "bytes=" + std::to_string(5 * kChunk) + "-" + std::to_string(6 * kChunk - 1));

  const json::Value snapshot = update_snapshot(app);
  EXPECT_EQ(status_of(snapshot), "downloaded");
  EXPECT_EQ(snapshot.find("availableVersion")->as_string(), kNewVersion);
  EXPECT_EQ(read_text_file(cache() / "pending" / "installer.run"), new_installer_);
  // The requests ran in the HTTP helper laid out beside the program: the
  // program itself holds no HTTP client or TLS library.
  const std::string maps = read_text_file("/proc/" + std::to_string(app.pid()) + "/maps");
  for (const char* library : {"/libcurl", "/libssl", "/libcrypto.so", "/libgnutls"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library;
  }
  // The notice says so (the hidden main window does not open the dialog).
  EXPECT_TRUE(eventually([&] {
    for (auto& r : app.records_of("desktop_notice_shown")) {
      if (r.find("message")->as_string() == "Обновление скачано и готово к установке.") return true;
    }
    return false;
  })) << read_text_file(sandbox_.app_log());

  (void)app.command("main", "desktop_install_update", "{}");  // the program ends while answering
  auto exit = app.wait_exit(30s);
  ASSERT_TRUE(exit) << read_text_file(sandbox_.app_log());
  EXPECT_EQ(exit->code, 0);
  ASSERT_TRUE(eventually([&] { return !read_text_file(record_file()).empty(); }));
  EXPECT_EQ(read_text_file(record_file()), "--passive\n--restart\n--update\n--args\n--hidden\n");
  bool launched = false;
  for (auto& r : app.records_of("app_update_action")) {
    launched = launched || (r.find("message")->as_string() == "update installer launched" &&
                            field_text(r, "outcome") == "launched");
  }
  EXPECT_TRUE(launched);
}

TEST_F(UpdateFlow, AnInstallerWhoseSignatureDoesNotVerifyIsNotKept) {
  seed_current_cache();
  Release release;
  release.bad_signature = true;
  publish(release);
  DesktopProcess app(sandbox_, {"--hidden"}, environment());
  ASSERT_TRUE(app.wait_for_event("app_ready"));
  auto done = wait_completed(app, "download");
  ASSERT_TRUE(done);
  EXPECT_EQ(field_text(*done, "outcome"), "failed");
  EXPECT_EQ(field_text(*done, "failure_kind"), "update_download_failed");
  const json::Value snapshot = update_snapshot(app);
  EXPECT_EQ(status_of(snapshot), "error");
  EXPECT_EQ(snapshot.find("error")->find("code")->as_string(), "update_download_failed");
  EXPECT_FALSE(std::filesystem::exists(cache() / "pending"));
  EXPECT_FALSE(app.records_of("update_download_failed").empty());
  // The differential attempt failed first and the whole file was tried too.
  EXPECT_FALSE(app.records_of("differential_update_failed").empty());
  expect_clean_exit(app);
}

TEST_F(UpdateFlow, AReleaseWithoutOurPlatformFailsTheCheck) {
  Release release;
  release.platform = "windows-x86_64-nsis";
  publish(release);
  DesktopProcess app(sandbox_, {"--hidden"}, environment());
  ASSERT_TRUE(app.wait_for_event("app_ready"));
  // The background check fails quietly: idle, logged.
  auto done = wait_completed(app, "check");
  ASSERT_TRUE(done);
  EXPECT_EQ(field_text(*done, "failure_kind"), "invalid_manifest");
  EXPECT_TRUE(eventually([&] { return !app.records_of("background_update_check_failed").empty(); }));
  EXPECT_EQ(status_of(update_snapshot(app)), "idle");
  // The user's check shows the error.
  auto reply = app.command("main", "desktop_check_for_update", "{}");
  ASSERT_TRUE(reply && reply->find("ok")->as_bool());
  EXPECT_EQ(status_of(*reply->find("value")), "error");
  EXPECT_EQ(reply->find("value")->find("error")->find("code")->as_string(), "update_check_failed");
  EXPECT_TRUE(server_.requests(name_).empty());
  expect_clean_exit(app);
}

TEST_F(UpdateFlow, APolicyThatRequiresTheReleaseClosesTheRecordingGate) {
  Release release;
  release.policy = R"({"requiredBelowVersion":"2025.1203.8"})";
  publish(release);
  DesktopProcess app(sandbox_, {"--hidden"}, environment());
  ASSERT_TRUE(app.wait_for_event("app_ready"));
  ASSERT_TRUE(wait_completed(app, "download"));
  const json::Value snapshot = update_snapshot(app);
  EXPECT_EQ(status_of(snapshot), "downloaded");
  EXPECT_TRUE(snapshot.find("requiredGate")->as_bool());
  auto check = completed(app, "check");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->find("fields")->find("required")->as_bool());
  expect_clean_exit(app);
}

TEST_F(UpdateFlow, AServerThatFailsMidDownloadIsRetriedUntilTheInstallerIsWhole) {
  // No cache of the running version: the whole installer, whose first answer breaks off.
  Release release;
  release.installer_options = {{"truncate", "100000"}, {"repeat", "1"}};
  publish(release);
  server_.script(name_, {200, new_installer_, {}, {}});
  DesktopProcess app(sandbox_, {"--hidden"}, environment());
  ASSERT_TRUE(app.wait_for_event("app_ready"));
  auto done = wait_completed(app, "download");
  ASSERT_TRUE(done);
  EXPECT_EQ(field_text(*done, "outcome"), "completed");
  EXPECT_EQ(field_text(*done, "method"), "full");
  EXPECT_EQ(server_.requests(name_).size(), 2u);
  EXPECT_EQ(status_of(update_snapshot(app)), "downloaded");
  EXPECT_EQ(read_text_file(cache() / "pending" / "installer.run"), new_installer_);
  expect_clean_exit(app);
}

TEST_F(UpdateFlow, ADictationInProgressIsEndedForTheUpdateBeforeTheInstallerStarts) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  seed_current_cache();
  publish({});
  DesktopProcess app(sandbox_, {"--hidden"}, environment());
  ASSERT_TRUE(app.wait_for_event("app_ready"));
  auto done = wait_completed(app, "download");
  ASSERT_TRUE(done);
  ASSERT_EQ(field_text(*done, "outcome"), "completed");

  Tone tone(sandbox_.root(), 20);
  HotkeyKeyboard keys;
  keys.press();
  ASSERT_TRUE(app.wait_for_event("recording_start_finished", 10s)) << read_text_file(sandbox_.app_log());

  // Asked while the hotkey is still held: the update gate ends the recording
  // (its audio is dropped), the installation waits until the dictation, the
  // microphone and the model runner have stopped, then starts the installer.
  (void)app.command("main", "desktop_install_update", "{}");
  auto exit = app.wait_exit(40s);
  ASSERT_TRUE(exit) << read_text_file(sandbox_.app_log());
  EXPECT_EQ(exit->code, 0);
  keys.release();
  ASSERT_TRUE(eventually([&] { return !read_text_file(record_file()).empty(); }));

  bool gate_stop = false;
  for (auto& r : app.records_of("recording_stop_requested")) {
    gate_stop = gate_stop || (field_text(r, "source") == "update_gate" && field_text(r, "outcome") == "accepted");
  }
  EXPECT_TRUE(gate_stop) << "the update gate did not stop the recording";
  auto finished = app.records_of("recording_stop_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(field_text(finished[0], "outcome"), "discarded");
  EXPECT_TRUE(app.records_of("recognition_job_received").empty());

  const auto install_started = position_of(app, "app_update_action", "update action started");
  const auto stopped = position_of(app, "recording_stop_finished");
  const auto released = position_of(app, "recording_microphone_release_completed");
  const auto launched = position_of(app, "app_update_action", "update installer launched");
  ASSERT_TRUE(install_started && stopped && released && launched) << read_text_file(sandbox_.app_log());
  EXPECT_LT(*stopped, *launched);
  EXPECT_LT(*released, *launched);
  // No installation failure on the way: the preparation did not time out.
  EXPECT_TRUE(app.records_of("update_install_failed").empty());
}

// A required update found while the user speaks keeps the speech: the
// recording runs on to the release and its text is pasted; only then does
// the gate refuse the next start, offering the update in the main window.
TEST_F(UpdateFlow, ARequiredUpdateFoundWhileDictatingKeepsTheSpeechAndRefusesTheNextStart) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  // A newer release; the policy requires it from its second reading on.
  server_.script("update-policy.json", {200, R"({"requiredBelowVersion":null})", {}, {{"repeat", "1"}}});
  Release release;
  release.policy = R"({"requiredBelowVersion":"2025.1203.8"})";
  publish(release);
  DictationRig::Setup setup;
  setup.env = environment();
  setup.settings = {{"autoDownloadUpdate", json::Value(false)}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  DesktopProcess& app = *rig.app;
  ASSERT_TRUE(wait_completed(app, "check"));
  ASSERT_FALSE(update_snapshot(app).find("requiredGate")->as_bool());
  ASSERT_EQ(rig.window.command("set "), "ok");

  // While the hotkey is held a check finds the release required.
  std::atomic<bool> found_required{false};
  std::thread check([&] {
    if (!within(10s, [&] { return !app.records_of("recording_capture_started").empty(); })) return;
    auto reply = app.command("main", "desktop_check_for_update", "{}");
    found_required = reply && reply->find("value") && reply->find("value")->find("requiredGate")->as_bool();
  });
  const std::vector<double> words = {kToneDa, kToneNet, kTonePri, kToneVet, kToneMir, kToneTest, kToneDa, kToneNet};
  const auto dictation = rig.dictate(words);
  check.join();
  ASSERT_TRUE(found_required) << read_text_file(rig.sandbox.app_log());
  // Found before the release.
  std::optional<std::size_t> required_at, released_at;
  const auto records = app.log_records();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string event = records[i].find("event")->as_string();
    const json::Value* fields = records[i].find("fields");
    const json::Value* required = fields != nullptr ? fields->find("required") : nullptr;
    if (!required_at && event == "app_update_action" && required != nullptr && required->as_bool()) required_at = i;
    if (!released_at && event == "recording_stop_decided") released_at = i;
  }
  ASSERT_TRUE(required_at && released_at) << read_text_file(rig.sandbox.app_log());
  EXPECT_LT(*required_at, *released_at) << "the check ended after the release";

  ASSERT_TRUE(dictation.completed) << read_text_file(rig.sandbox.app_log());
  EXPECT_EQ(field_text(*dictation.completed, "outcome"), "success");
  EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == "Да нет привет мир тест да нет. "; }))
      << rig.window.text();
  auto finished = app.records_of("recording_stop_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(field_text(finished[0], "outcome"), "queued");
  for (auto& r : app.records_of("recording_stop_requested")) {
    EXPECT_NE(field_text(r, "source"), "update_gate") << "the gate stopped the recording";
  }

  // The next start is refused, and the update is offered in the main window.
  ASSERT_TRUE(within(30s, [&] { return !app.records_of("recording_job_finished").empty(); }));
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE(viewable_windows_of(display, app.pid()).empty());
  rig.keys.press();
  const bool refused = within(10s, [&] {
    for (auto& r : app.records_of("recording_start_decided")) {
      if (field_text(r, "outcome") == "update_blocked") return true;
    }
    return false;
  });
  rig.keys.release();
  EXPECT_TRUE(refused) << read_text_file(rig.sandbox.app_log());
  EXPECT_TRUE(within(20s, [&] { return viewable_windows_of(display, app.pid()).size() == 1; }))
      << "the main window offers the required update";
  XCloseDisplay(display);
  EXPECT_EQ(app.records_of("recording_capture_started").size(), 1u);
}

}  // namespace
}  // namespace voxmerin::testing
