// The dictation's path where users lose words or wait: a disk that takes
// long to flush (every fsync of the program slowed by a preloaded shim) and a
// stall of the whole program in the middle of a recording (SIGSTOP, SIGCONT)
// on a busy machine.
// The real program under the harness, the hotkey held through XTest while
// tone-burst words play into "voxmic", the text pasted into the GTK window.
// Each case runs twice in a row.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "dictation_rig.hpp"
#include "voxmerin/testing/cpu_load.hpp"
#include "voxmerin/testing/harness.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::testing {
namespace {

using namespace std::chrono_literals;

std::string log_of(const DictationRig& rig) { return read_text_file(rig.sandbox.app_log()); }

std::uint64_t stamp(const json::Value& record) { return record.find("timestamp_ms")->as_u64(); }

// The first record of `event` written at or after `since_ms` (Unix ms).
std::optional<json::Value> first_since(const DictationRig& rig, std::string_view event, std::uint64_t since_ms) {
  for (auto& r : rig.app->records_of(event)) {
    if (stamp(r) >= since_ms) return r;
  }
  return std::nullopt;
}

std::uint64_t unix_ms(std::chrono::steady_clock::time_point at) {
  const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - at);
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count());
}

// One flush the shim slowed: when it began and ended (Unix ms) and the file.
struct Flush {
  std::uint64_t start = 0, end = 0;
  std::string path;
};

std::vector<Flush> flushes_in(const std::filesystem::path& record) {
  std::vector<Flush> out;
  std::istringstream in(read_text_file(record));
  Flush f;
  while (in >> f.start >> f.end && std::getline(in >> std::ws, f.path)) out.push_back(f);
  return out;
}

// The words of a 5 s dictation and the text they make.
const std::vector<double> kWords = {kToneDa, kToneNet, kTonePri, kToneVet, kToneMir, kToneTest, kToneDa, kToneNet};
constexpr std::string_view kText = "Да нет привет мир тест да нет. ";

// A busy disk: every flush of the program takes 600 ms. The program's own
// records show that the recognition begins right after the release and that
// no flush begins between the release and the pasted text: the level
// profile and the recognition archive (switched on here) are written
// afterwards.
TEST(DictationPath, ASlowDiskHoldsUpNeitherTheRecognitionNorTheText) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  TempFolder scratch("voxmerin-slow-flush");
  const auto record = scratch.path() / "flushes.txt";
  DictationRig::Setup setup;
  setup.settings = {{"recognitionArchiveEnabled", json::Value(true)}};
  setup.env = {{"LD_PRELOAD", std::string(VOXMERIN_SLOW_FLUSH_PRELOAD)},
               {"VOXMERIN_TEST_SLOW_FLUSH_MS", std::string("600")},
               {"VOXMERIN_TEST_SLOW_FLUSH_RECORD", record.string()}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(rig.window.command("set "), "ok");
    // The previous job, its booking included, has ended: the next start is taken.
    const std::size_t finished = rig.app->records_of("recording_job_finished").size();
    const std::uint64_t pressed_ms = unix_ms(std::chrono::steady_clock::now());
    const auto dictation = rig.dictate(kWords);
    ASSERT_TRUE(dictation.completed) << log_of(rig);
    EXPECT_EQ(log_field(*dictation.completed, "outcome"), "success") << compact_json(*dictation.completed);
    EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == kText; })) << rig.window.text();

    // The program's release of the hotkey, its recognition start and its paste.
    std::optional<json::Value> released;
    for (auto& r : rig.app->records_of("recording_stop_requested")) {
      if (stamp(r) >= pressed_ms && log_field(r, "source") == "hotkey") released = r;
    }
    ASSERT_TRUE(released) << log_of(rig);
    const auto recognising = first_since(rig, "realtime_recognition_started", stamp(*released));
    const auto pasted = first_since(rig, "text_insertion_finished", stamp(*released));
    ASSERT_TRUE(recognising && pasted) << log_of(rig);
    // The goal is 50 ms (bench/dictation); the allowance holds on a busy
    // machine and is still half of one slowed flush.
    std::printf("round %d: recognition started %llu ms after the release\n", round,
                static_cast<unsigned long long>(stamp(*recognising) - stamp(*released)));
    EXPECT_LE(stamp(*recognising) - stamp(*released), 300u) << log_of(rig);
    for (const Flush& f : flushes_in(record)) {
      EXPECT_FALSE(f.start >= stamp(*released) && f.start < stamp(*pasted))
          << "a flush between the release and the text: " << f.path << " " << f.start << "–" << f.end << "\n"
          << log_of(rig);
    }
    ASSERT_TRUE(within(30s, [&] { return rig.app->records_of("recording_job_finished").size() > finished; }));
  }
  // The writes did happen, after the text: the booking of each dictation,
  // the recognition archive and (when the capture made an observation) the
  // level profile.
  std::size_t data_files = 0, archives = 0;
  for (const Flush& f : flushes_in(record)) {
    data_files += f.path.find("desktop-data.json") != std::string::npos;
    archives += f.path.find("audio.wav") != std::string::npos;
  }
  EXPECT_GE(data_files, 2u);
  EXPECT_EQ(archives, 2u);
}

// On the same slow disk: the program books a dictation (its save shows
// when) only once the window has taken the pasted text, so that on a busy
// machine the booking does not compete with the window. Each dictation is
// still booked once, with its statistics, and the main window's overview
// follows the pages' events.
TEST(DictationPath, TheBookingBeginsOnceTheWindowHasTakenTheText) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  TempFolder scratch("voxmerin-slow-flush");
  const auto record = scratch.path() / "flushes.txt";
  DictationRig::Setup setup;
  setup.env = {{"LD_PRELOAD", std::string(VOXMERIN_SLOW_FLUSH_PRELOAD)},
               {"VOXMERIN_TEST_SLOW_FLUSH_MS", std::string("600")},
               {"VOXMERIN_TEST_SLOW_FLUSH_RECORD", record.string()}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(rig.window.command("set "), "ok");
    const std::size_t finished = rig.app->records_of("recording_job_finished").size();
    const auto dictation = rig.dictate(kWords);
    ASSERT_TRUE(dictation.completed) << log_of(rig);
    EXPECT_EQ(log_field(*dictation.completed, "outcome"), "success") << compact_json(*dictation.completed);
    ASSERT_EQ(rig.window.text(), kText);
    const std::uint64_t arrived = rig.window.changed_ms();
    std::optional<Flush> saved;
    for (const Flush& f : flushes_in(record)) {
      if (!saved && f.start >= unix_ms(dictation.released) && f.path.find("desktop-data.json") != std::string::npos) {
        saved = f;
      }
    }
    ASSERT_TRUE(saved) << "no save of the data file after the release\n" << log_of(rig);
    EXPECT_GE(saved->start, arrived) << "the save began " << arrived - saved->start << " ms before the text arrived";
    const auto taken = first_since(rig, "text_insertion_taken", unix_ms(dictation.released));
    ASSERT_TRUE(taken) << log_of(rig);
    EXPECT_EQ(taken->find("message")->as_string().rfind("outcome=taken;", 0), 0u) << compact_json(*taken);
    ASSERT_TRUE(within(30s, [&] { return rig.app->records_of("recording_job_finished").size() > finished; }));
  }
  const json::Value data = rig.data_file();
  const json::Value& history = *data.find("history")->find("items");
  ASSERT_EQ(history.as_array().size(), 2u) << compact_json(data);
  for (const auto& item : history.as_array())
    EXPECT_EQ(item.find("text")->as_string(), "Да нет привет мир тест да нет.");
  EXPECT_EQ(data.find("overview")->find("totalWords")->as_u64(), 14u);
  // The overview of the (hidden) main window follows the pages' events.
  const std::string total_words = R"(return document.body.textContent.match(/Всего надиктовано\s*(\d+)/)?.[1] ?? null)";
  EXPECT_TRUE(within(20s, [&] { return rig.app->evaluate("main", total_words) == json::Value("14"); }))
      << compact_json(rig.app->evaluate("main", "return document.body.textContent"));
}

// The level observation of a dictation is written after its text; an exit
// right after the text, on the same slow disk, still writes it before the
// program ends, and books the dictation.
TEST(DictationPath, AnExitRightAfterTheTextStillWritesTheLevelObservation) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  TempFolder scratch("voxmerin-slow-flush");
  DictationRig::Setup setup;
  setup.env = {{"LD_PRELOAD", std::string(VOXMERIN_SLOW_FLUSH_PRELOAD)},
               {"VOXMERIN_TEST_SLOW_FLUSH_MS", std::string("600")},
               {"VOXMERIN_TEST_SLOW_FLUSH_RECORD", (scratch.path() / "flushes.txt").string()}};
  DictationRig rig(setup);
  ASSERT_TRUE(rig.ready()) << rig.error;
  ASSERT_EQ(rig.window.command("set "), "ok");
  (void)rig.speak(kWords);
  ASSERT_TRUE(rig.window.eventually([&] { return rig.window.text() == kText; })) << rig.window.text();
  rig.app->terminate();
  const auto exit = rig.app->wait_exit(20s);
  ASSERT_TRUE(exit) << log_of(rig);
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(rig.app->records_of("widget_audio_profile_observation_saved").size(), 1u) << log_of(rig);
  const auto profiles =
      json::parse(read_text_file(rig.sandbox.config() / "ru.voxmerin.desktop" / "widget-audio-profiles.json"));
  ASSERT_TRUE(profiles) << "no level profile file";
  EXPECT_NE(compact_json(*profiles).find("candidateLowDb"), std::string::npos) << compact_json(*profiles);
  const json::Value data = rig.data_file();
  const json::Value& history = *data.find("history")->find("items");
  ASSERT_EQ(history.as_array().size(), 1u) << compact_json(data);
  EXPECT_EQ(history.as_array()[0].find("text")->as_string(), "Да нет привет мир тест да нет.");
  EXPECT_EQ(data.find("overview")->find("totalWords")->as_u64(), 7u);
}

// The whole program stopped for 1.5 s in the middle of a recording, on a
// busy machine (its two CPUs shared with four busy loops each): the sound
// server keeps what the microphone captured meanwhile and hands it over in a
// burst once the program runs again, faster than the collector, which
// competes for the CPUs, takes it; the capture queue holds it all, and every
// word arrives.
TEST(DictationPath, AStallOfTheWholeProgramMidRecordingLosesNoWord) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  ASSERT_GT(pin_to_two_cpus(), 0);
  DictationRig rig;
  ASSERT_TRUE(rig.ready()) << rig.error;
  CpuLoad load;
  ASSERT_EQ(load.error(), "");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(rig.window.command("set "), "ok");
    const std::size_t started = rig.app->records_of("recording_capture_started").size();
    std::thread stall([&] {
      if (!within(10s, [&] { return rig.app->records_of("recording_capture_started").size() > started; })) return;
      std::this_thread::sleep_for(1500ms);  // the words are playing
      ::kill(rig.app->pid(), SIGSTOP);
      std::this_thread::sleep_for(1500ms);
      ::kill(rig.app->pid(), SIGCONT);
    });
    const auto dictation = rig.dictate(kWords);
    stall.join();
    ASSERT_TRUE(dictation.completed) << log_of(rig);
    EXPECT_EQ(log_field(*dictation.completed, "outcome"), "success") << compact_json(*dictation.completed);
    EXPECT_TRUE(rig.window.eventually([&] { return rig.window.text() == kText; })) << rig.window.text();
    ASSERT_TRUE(within(30s, [&] { return rig.app->records_of("recording_job_finished").size() > std::size_t(round); }));
  }
  EXPECT_TRUE(rig.app->records_of("recording_stop_failed").empty()) << log_of(rig);
}

}  // namespace
}  // namespace voxmerin::testing
