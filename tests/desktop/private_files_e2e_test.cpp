// What the program writes of the user's speech and pages is the user's only,
// from its creation and whatever the umask it was started with: the
// recognition archive (folders 0700, audio.wav and session.log 0600, beside
// the data file where «Открыть архив» looks), the decoded audio of a file
// transcription (audio.pcm 0600, as FFmpeg leaves it) and the web views'
// storage (folders 0700, files 0600).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "voxmerin/testing/desktop_process.hpp"
#include "voxmerin/testing/dictation_driver.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/status_notifier.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every entry under `root` (itself included) whose mode is not 0700 for a
// folder or 0600 for a file, with its mode.
std::vector<std::string> not_private(const fs::path& root) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    const unsigned mode = info.st_mode & 07777;
    if ((S_ISDIR(info.st_mode) && mode != 0700) || (S_ISREG(info.st_mode) && mode != 0600)) {
      char text[16];
      std::snprintf(text, sizeof text, "%04o", mode);
      out.push_back(path.string() + " " + text);
    }
  };
  check(root);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    check(it->path());
  }
  return out;
}

// The program's log, for a failure's message.
std::string log_lines(const DesktopProcess& app) {
  std::string out;
  for (const json::Value& r : app.log_records()) {
    out += r.find("event")->as_string() + " " + r.find("message")->as_string() + "\n";
  }
  return out;
}

// The umask a user's session commonly has, for the program's whole run.
class CommonUmask {
 public:
  CommonUmask() : before_(::umask(022)) {}
  ~CommonUmask() { ::umask(before_); }

 private:
  mode_t before_;
};

TEST(PrivateFiles, TheArchiveTheDecodedAudioAndThePageStorageAreTheUsersOnly) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  CommonUmask umask;
  FakeWatcher watcher;
  DesktopSandbox sandbox;
  // FFmpeg behind a stand-in that notes the mode of the file it wrote.
  const fs::path pcm_mode = sandbox.root() / "pcm-mode";
  const fs::path ffmpeg = sandbox.root() / "ffmpeg-noting-mode";
  std::ofstream(ffmpeg) << "#!/bin/sh\nfor output; do :; done\nffmpeg \"$@\"\nstatus=$?\n"
                           "stat -c %a \"$output\" > '"
                        << pcm_mode.string() << ".part' && mv '" << pcm_mode.string() << ".part' '" << pcm_mode.string()
                        << "'\nexit $status\n";
  fs::permissions(ffmpeg, fs::perms::owner_all);
  const fs::path media = sandbox.root() / "speech.wav";
  write_pcm16_wav(media, tone_words({1200, 2000, 3200}), 48000);

  DesktopProcess app(sandbox, {}, {{"VOXMERIN_FFMPEG_PATH", ffmpeg.string()}});  // with its main window
  ASSERT_TRUE(app.wait_for_event("app_ready")) << app.standard_error();

  // The archive on: one recording from the tray leaves its folder.
  auto reply = app.command("main", "desktop_get_settings", "{}");
  ASSERT_TRUE(reply && reply->find("ok")->as_bool());
  json::Value settings = *reply->find("value")->find("settings");
  settings.set("recognitionArchiveEnabled", true);
  reply = app.command("main", "desktop_save_settings",
                      "{\"settings\":" + *json::to_compact(settings) + ",\"expectedImportGeneration\":0}");
  ASSERT_TRUE(reply && reply->find("ok")->as_bool()) << json::to_compact(*reply).value_or("");
  ASSERT_TRUE(watcher.wait_for_item(30s));
  std::vector<MenuEntry> menu;
  ASSERT_TRUE(pumped_within(30s, [&] { return (menu = read_tray_menu(watcher)).size() == 9 && menu[2].enabled; }));
  ASSERT_TRUE(click_tray_entry(watcher, menu[2].id));  // «Начать запись»
  ASSERT_TRUE(pumped_within(30s, [&] { return !app.records_of("recording_start_finished").empty(); }))
      << log_lines(app);
  ASSERT_TRUE(click_tray_entry(watcher, menu[3].id));  // «Остановить запись»
  const fs::path archive = sandbox.config() / "ru.voxmerin.desktop" / "recognition-archive";
  auto session_logged = [&] {
    std::error_code ec;
    for (auto it = fs::directory_iterator(archive, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (fs::exists(it->path() / "session.log")) return true;
    }
    return false;
  };
  ASSERT_TRUE(pumped_within(60s, session_logged)) << "no archived recording under " << archive;

  // A file transcription: FFmpeg writes into the file the program made.
  reply = app.command("main", "desktop_add_files", "{\"paths\":[" + json_text(media.string()) + "]}");
  ASSERT_TRUE(reply && reply->find("ok")->as_bool()) << json::to_compact(*reply).value_or("");
  ASSERT_TRUE(eventually([&] { return fs::exists(pcm_mode); }, 120s)) << "FFmpeg did not run";
  EXPECT_EQ(read_text_file(pcm_mode), "600\n");

  // The pages' own storage, written long after the start (the sidebar keeps
  // the day of its support hint there).
  ASSERT_TRUE(eventually(
      [&] {
        return app.evaluate(
                   "main",
                   "if (!location.href.startsWith('voxmerin://')) return null; "
                   "localStorage.setItem('voxmerin-test', 'x'); return localStorage.getItem('voxmerin-test')") ==
               json::Value("x");
      },
      60s));
  // The web views' storage, once the program has ended and written it all.
  app.terminate();
  ASSERT_TRUE(app.wait_exit(30s));
  EXPECT_EQ(not_private(archive), std::vector<std::string>{});
  const fs::path webview = sandbox.data() / "ru.voxmerin.desktop" / "webview";
  ASSERT_TRUE(fs::is_directory(webview));
  EXPECT_EQ(not_private(webview), std::vector<std::string>{});
}

}  // namespace
}  // namespace voxmerin::testing
