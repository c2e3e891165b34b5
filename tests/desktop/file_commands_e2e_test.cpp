// The audio and video section's commands against the running program: files
// made from the tone words of the generated test model are added through the
// control socket, transcribed by the program's worker (real ffmpeg, real
// model runner), cancelled, retried, cleared and exported through the
// scripted save dialog; the main page's "desktop-files-changed" events and the
// end-of-batch feedback (a beep while the main window has the focus, the
// summary notice otherwise) are watched from outside.

#include <unistd.h>

#include "commands_app.hpp"
#include "test_audio.hpp"
// Xlib's macros come after the test framework's headers.
#include <X11/XKBlib.h>

#include "x11_windows.hpp"

namespace voxmerin::testing {
namespace {

namespace fs = std::filesystem;

// The JSON value may hold a number as unsigned, signed or floating, so the three forms are tried
// in turn: 100 and 100.0 both come out as 100.0. A value that is not a number gives -1, which is
// below the 0 that the progress check starts from and so fails it.
double number(const json::Value& value) {
  if (value.is_u64()) return static_cast<double>(value.as_u64());
  if (value.is_i64()) return static_cast<double>(value.as_i64());
  return value.is_f64() ? value.as_f64() : -1;
}

// The tone words "привет мир", `repeats` times, as a WAV file.
void write_tone_words(const fs::path& path, int repeats = 1) {
  std::vector<float> samples;
  for (int i = 0; i < repeats; ++i) {
    std::vector<float> words = privet_mir();
    samples.insert(samples.end(), words.begin(), words.end());
    // The gap follows the last repeat too, so neighbouring repeats never run together and the file
    // ends in silence.
    append_silence(samples, 0.6);
  }
  write_wav(path.string(), samples, 16000);
}

// Builds the argument object {"paths":[...]}. The list goes through the JSON writer rather than
// plain concatenation because a test's file name holds double quotes, which have to be escaped.
std::string paths_args(const std::vector<fs::path>& paths) {
  json::Array list;
  for (const fs::path& p : paths) list.emplace_back(p.string());
  return "{\"paths\":" + compact(json::Value(std::move(list))) + "}";
}
std::string id_args(std::string_view id) { return "{\"id\":" + compact(json::Value(id)) + "}"; }

// Adds to the running program a folder for the test's media and readers of its file queue. The
// queue readers ask the program anew on each call, so two calls in a row may see different states;
// take one snapshot when several fields must agree.
struct FilesApp : CommandsApp {
  using CommandsApp::CommandsApp;
  TempFolder media{"voxmerin-e2e-media"};

  // The result points into `snapshot`, which must outlive it.
  const json::Value& item(const json::Value& snapshot, std::size_t i = 0) {
    return snapshot.find("items")->as_array().at(i);
  }
  // Returns a copy, because the snapshot it is taken from is a temporary that ends with this
  // statement.
  json::Value current(std::size_t i = 0) { return item(value("desktop_get_files"), i); }
  std::string status(std::size_t i = 0) { return current(i).find("status")->as_string(); }
  // Polls for exactly the wanted status, so a state that passes between two polls is missed.
  // Waiting for a passing state such as "processing" needs a file long enough to stay in it.
  bool status_becomes(std::string_view wanted, std::size_t i = 0, std::chrono::milliseconds limit = 120s) {
    return eventually([&] { return status(i) == wanted; }, limit);
  }
  // The transcription folders the program's jobs left in its per-user temporary folder.
  std::vector<fs::path> job_folders() const {
    std::vector<fs::path> out;
    // The folder name ends in the effective user id, for example voxmerin-1000 for user 1000, so
    // the test has to run as the same user as the program.
    const fs::path user = sandbox.tmp() / ("voxmerin-" + std::to_string(::geteuid()));
    std::error_code ec;
    // The error-code forms keep a missing folder from throwing: the loop is then skipped and the
    // list is empty, which the tests read as nothing left behind.
    for (auto it = fs::directory_iterator(user, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with("voxmerin-transcription-")) out.push_back(it->path());
    }
    return out;
  }
  // The end-of-batch summaries shown as notices.
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    // The log is read from its start, so summaries of earlier batches stay in the list; other
    // notices are filtered out by how the message begins.
    for (const json::Value& r : app->records_of("desktop_notice_shown")) {
      const std::string& message = r.find("message")->as_string();
      if (message.starts_with("Обработка файлов") || message.starts_with("Не удалось распознать"))
        out.push_back(message);
    }
    return out;
  }
};

TEST(FileCommands, AFileIsTranscribedWithProgressEventsAndExportedAsTextAndSubtitles) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  FilesApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();
  // The page has to be listening before the file is added, or the first events would be lost.
  ASSERT_TRUE(a.main_page_listens("desktop-files-changed"));

  // A name a shell or ffmpeg's own option parser would misread.
  const fs::path wav = a.media.path() / "-запись с \"кавычками\" 'и' $HOME.wav";
  write_tone_words(wav);
  // The text file is left out without failing the call, so one item is expected from two paths.
  json::Value added = a.value("desktop_add_files", paths_args({wav, a.media.path() / "notes.txt"}));
  ASSERT_EQ(added.find("items")->as_array().size(), 1u);
  const json::Value& queued = a.item(added);
  const std::string id = queued.find("id")->as_string();
  EXPECT_EQ(queued.find("name")->as_string(), wav.filename().string());
  EXPECT_EQ(queued.find("path")->as_string(), wav.string());
  EXPECT_EQ(queued.find("status")->as_string(), "queued");
  EXPECT_EQ(added.find("revision")->as_u64(), 1u);

  ASSERT_TRUE(a.status_becomes("completed")) << a.app->standard_error();
  json::Value done = a.current();
  EXPECT_EQ(done.find("text")->as_string(), "привет мир");
  EXPECT_EQ(number(*done.find("progress")), 100.0);
  ASSERT_FALSE(done.find("subtitleSegments")->as_array().empty());

  // The page saw every change in order: rising revisions and progress, the
  // claim, then the finished item.
  ASSERT_TRUE(eventually([&] {
    // The queue's answer and the page's events arrive by separate ways, so a completed status does
    // not yet mean that the last event is here.
    auto events = a.main_payloads("desktop-files-changed");
    return !events.empty() && a.item(events.back()).find("status")->as_string() == "completed";
  }));
  const std::vector<json::Value> events = a.main_payloads("desktop-files-changed");
  ASSERT_GE(events.size(), 3u);
  // Starts from the revision the add command returned, so an event older than that answer fails.
  // Equal neighbours are allowed for both revision and progress; a step back is not.
  std::uint64_t revision = added.find("revision")->as_u64();
  double progress = 0;
  for (const json::Value& e : events) {
    EXPECT_GE(e.find("revision")->as_u64(), revision);
    revision = e.find("revision")->as_u64();
    const double p = number(*a.item(e).find("progress"));
    EXPECT_GE(p, progress) << compact(e);
    progress = p;
  }
  // The first event is expected to be the claim: the queued state reached the caller in the
  // command's answer instead.
  EXPECT_EQ(a.item(events.front()).find("status")->as_string(), "processing");
  EXPECT_TRUE(a.job_folders().empty());
  // The main window is hidden: the batch ends with the summary notice.
  ASSERT_TRUE(eventually([&] { return !a.summaries().empty(); }));
  EXPECT_EQ(a.summaries().back(), "Обработка файлов завершена.\nУспешно: 1.");

  // Export: the dialog closed (nothing written), then subtitles and text.
  const fs::path srt = a.media.path() / "out.srt", txt = a.media.path() / "out.txt";
  // The answers are used up in the order of the export calls: closed, out.srt, out.txt. Another
  // export placed between them would shift the rest.
  a.answer_dialogs({std::nullopt, srt.string(), txt.string()});
  const std::string srt_args = "{\"id\":" + compact(json::Value(id)) + ",\"format\":\"srt\"}";
  // A closed dialog and a written file both answer null, so success is proved further down by
  // reading the files.
  EXPECT_TRUE(a.value("desktop_export_file", srt_args).is_null());
  EXPECT_TRUE(a.value("desktop_export_file", srt_args).is_null());
  // The edit comes after the subtitles are written and before the text export, so out.srt holds
  // the recognised words and out.txt the edited ones, with the \r\n kept as it was.
  json::Value edited =
      a.value("desktop_update_file_text", "{\"id\":" + compact(json::Value(id)) + ",\"text\":\"Привет, мир!\\r\\n\"}");
  EXPECT_EQ(a.item(edited).find("text")->as_string(), "Привет, мир!\r\n");
  EXPECT_TRUE(a.value("desktop_export_file", "{\"id\":" + compact(json::Value(id)) + ",\"format\":\"txt\"}").is_null());
  const std::string subtitles = read_text_file(srt);
  EXPECT_TRUE(subtitles.starts_with("1\n00:00:00,")) << subtitles;
  EXPECT_TRUE(subtitles.ends_with("\nпривет мир\n\n")) << subtitles;
  EXPECT_EQ(read_text_file(txt), "Привет, мир!\r\n");
  const std::vector<json::Value> requests = read_json_lines(a.dialogs / "requests.jsonl");
  // The closed dialog counts as a request too, so index 0 is the closed one, 1 the subtitles and 2
  // the text.
  ASSERT_EQ(requests.size(), 3u);
  const std::string stem = wav.stem().string();
  EXPECT_EQ(requests[0].find("defaultPath")->as_string(), stem + ".srt");
  EXPECT_EQ(compact(*requests[0].find("filters")), same_form("[{\"name\":\"SRT\",\"patterns\":[\"*.srt\"]}]"));
  EXPECT_EQ(requests[2].find("defaultPath")->as_string(), stem + ".txt");

  expect_app_error(a.rejection("desktop_export_file", "{\"id\":\"gone\",\"format\":\"srt\"}"),
                   "file_export_unavailable", "expected", "Файл для экспорта больше недоступен.");
  // With no supported file at all the call is rejected, unlike the mixed list above.
  expect_app_error(a.rejection("desktop_add_files", paths_args({a.media.path() / "notes.txt"})), "file_selection_empty",
                   "expected", "Не выбраны поддерживаемые аудио- или видеофайлы.");
}

TEST(FileCommands, ACancelledFileStopsLeavesNoTemporaryFilesAndCanBeRetried) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  FilesApp a;
  ASSERT_TRUE(a.ready()) << a.app->standard_error();

  const fs::path long_file = a.media.path() / "long talk.wav";
  // 150 repeats keep the job busy long enough for the poll to see "processing" and for the cancel
  // to arrive before the end.
  write_tone_words(long_file, 150);
  json::Value added = a.value("desktop_add_files", paths_args({long_file}));
  const std::string id = a.item(added).find("id")->as_string();
  ASSERT_TRUE(a.status_becomes("processing"));
  json::Value cancelled = a.value("desktop_cancel_file", id_args(id));
  const json::Value& item = a.item(cancelled);
  EXPECT_EQ(item.find("status")->as_string(), "cancelled");
  // The cancel raises the attempt number to 2, and the retry below raises it again to 3.
  EXPECT_EQ(item.find("attempt")->as_u64(), 2u);
  EXPECT_TRUE(item.find("finishedAtMs")->is_u64());
  expect_app_error(a.rejection("desktop_cancel_file", id_args(id)), "file_cancel_unavailable", "expected",
                   "Обработку этого файла уже нельзя отменить.");
  EXPECT_TRUE(eventually([&] { return a.job_folders().empty(); }, 10s)) << "the stopped job removed its folder";
  // Gives a late result of the stopped run time to arrive, so that the next check would catch it.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.status(), "cancelled") << "the stopped run changes the item no more";

  // The retry runs the file again to its end.
  json::Value retried = a.value("desktop_retry_file", id_args(id));
  EXPECT_EQ(a.item(retried).find("attempt")->as_u64(), 3u);
  EXPECT_EQ(a.item(retried).find("text")->as_string(), "");
  ASSERT_TRUE(a.status_becomes("completed", 0, 240s));
  // The text holds many repeats, so its beginning alone is compared.
  EXPECT_TRUE(a.current().find("text")->as_string().starts_with("привет мир")) << compact(a.current());
  expect_app_error(a.rejection("desktop_retry_file", id_args(id)), "file_retry_unavailable", "expected",
                   "Этот файл сейчас нельзя обработать повторно.");

  json::Value cleared = a.value("desktop_clear_files");
  EXPECT_TRUE(cleared.find("items")->as_array().empty());
  // Clearing an empty list changes nothing and must leave the revision as it was.
  EXPECT_EQ(a.value("desktop_clear_files").find("revision")->as_u64(), cleared.find("revision")->as_u64());
}

// XKB bell notifications, the trace of the program's information sound.
class BellWatch {
 public:
  BellWatch() : display_(XOpenDisplay(nullptr)) {
    int opcode = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    // Without a display or the XKB extension nothing is selected. The test checks display() before
    // its first take(), which needs an open connection.
    if (!display_ || !XkbQueryExtension(display_, &opcode, &event_base_, &error_base, &major, &minor)) return;
    XkbSelectEvents(display_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    // Waits until the server has handled the selection, so bells rung after the constructor are
    // reported.
    XSync(display_, False);
  }
  ~BellWatch() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }
  // Bells rung since the last call.
  int take() {
    int bells = 0;
    // The round trip brings in the events the server has already sent; the loop then empties the
    // queue, so no bell is counted twice.
    XSync(display_, False);
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      // XKB events share one event code, the extension's base, and the kind of event is in
      // xkb_type.
      if (event.type == event_base_ && reinterpret_cast<XkbEvent*>(&event)->any.xkb_type == XkbBellNotify) ++bells;
    }
    return bells;
  }

 private:
  Display* display_;
  int event_base_ = -1;
};

TEST(FileCommands, TheBatchEndsWithABeepWhileTheMainWindowHasTheFocusAndANoticeOtherwise) {
  VOXMERIN_NEED_DESKTOP_HARNESS();
  BellWatch bells;
  ASSERT_TRUE(bells.display());
  FilesApp a({}, {});  // the main window shown
  ASSERT_TRUE(a.ready()) << a.app->standard_error();
  std::vector<Window> windows;
  // The window must be viewable before it is given the focus, as X refuses the focus to one that
  // is not. The assignment keeps the list that ended the wait.
  ASSERT_TRUE(eventually([&] { return !(windows = viewable_windows_of(bells.display(), a.app->pid())).empty(); }, 30s));
  XSetInputFocus(bells.display(), windows.front(), RevertToPointerRoot, CurrentTime);
  XSync(bells.display(), False);
  // Time for the program to notice the focus; the bells rung until then are thrown away.
  std::this_thread::sleep_for(300ms);
  (void)bells.take();

  const fs::path first = a.media.path() / "первый.wav", second = a.media.path() / "второй.wav";
  write_tone_words(first);
  write_tone_words(second);
  a.value("desktop_add_files", paths_args({first}));
  ASSERT_TRUE(a.status_becomes("completed", 0));
  ASSERT_TRUE(eventually([&] { return bells.take() > 0; }, 10s)) << "the information sound";
  // A notice shown wrongly beside the beep would have time to appear before the check.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(a.summaries().empty());

  // The focus elsewhere: the summary notice and no sound.
  XSetInputFocus(bells.display(), None, RevertToNone, CurrentTime);
  XSync(bells.display(), False);
  std::this_thread::sleep_for(300ms);
  a.value("desktop_add_files", paths_args({second}));
  // The first file stays in the list, so the second one is item 1.
  ASSERT_TRUE(a.status_becomes("completed", 1));
  ASSERT_TRUE(eventually([&] { return !a.summaries().empty(); }));
  // Still one success, though the list now holds two completed files: the summary counts the batch
  // that has just ended.
  EXPECT_EQ(a.summaries().back(), "Обработка файлов завершена.\nУспешно: 1.");
  // Checked after the notice has appeared, when the end-of-batch feedback has been given.
  EXPECT_EQ(bells.take(), 0);
}

}  // namespace
}  // namespace voxmerin::testing
