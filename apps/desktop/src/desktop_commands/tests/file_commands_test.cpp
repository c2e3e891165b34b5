// The file list commands against a real data store and application state
// with no file worker registered (the program's own worker is driven by the
// end-to-end tests): which paths become items, what each command answers
// and leaves in the list, and the export's checks, names and write.

#include <gtest/gtest.h>

#include <fstream>

#include "command_states.hpp"
#include "voxmerin/desktop_commands/file_commands.hpp"
#include "voxmerin/desktop_data/files.hpp"
#include "voxmerin/shell/dialogs.hpp"
#include "voxmerin/testing/files.hpp"

namespace voxmerin::desktop_commands {
namespace {

// The check works on the last path component after normalising: "/rec/take.wav/" and
// "/rec/take.wav/." both give "take.wav", while "/rec/take.wav/.." has no name left and is
// skipped. The extension is compared without regard to case and must follow a non-empty stem, so
// ".mp3" and "mp3" do not count, and "clip.mp3.txt" is judged by its "txt".
TEST(FileItems, OnlyPathsWithASupportedLastExtensionBecomeItems) {
  struct Case {
    std::string path;
    std::optional<std::string> name;  // none: skipped
  } cases[] = {
      {"/rec/Talk.MP3", "Talk.MP3"},
      {"/rec/clip.tar.ts", "clip.tar.ts"},
      {"/rec/Встреча с клиентом.m2ts", "Встреча с клиентом.m2ts"},
      {"relative/-dash.wav", "-dash.wav"},
      {"/rec/take.wav/", "take.wav"},
      {"/rec/take.wav/.", "take.wav"},
      {"/rec/clip.mp3.txt", std::nullopt},
      {"/rec/notes.txt", std::nullopt},
      {"/rec/folder/", std::nullopt},
      {"/rec/.mp3", std::nullopt},
      {"/rec/mp3", std::nullopt},
      {"/rec/talk.", std::nullopt},
      {"/rec/take.wav/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      // A backslash is part of a Linux file name, not a separator.
      {"C:\\Rec\\Talk.MP3", "C:\\Rec\\Talk.MP3"},
  };
  // Starting at 7 rather than 0 shows that ids take the caller's counter as it stands; the counter
  // runs on across the cases.
  std::atomic<std::uint64_t> sequence{7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::uint64_t before = sequence.load();
    auto item = file_item_from_path(c.path, 1700000000123, sequence);
    ASSERT_EQ(item.has_value(), c.name.has_value());
    if (!item) {
      EXPECT_EQ(sequence.load(), before) << "a skipped path takes no sequence number";
      continue;
    }
    EXPECT_EQ(item->name, *c.name);
    // The path is kept exactly as given, with its trailing "/" or "/.", although the name was
    // taken from the normalised form.
    EXPECT_EQ(item->path, c.path);
    // The id uses the counter's value from before the call, so the number is read first and
    // advanced afterwards.
    EXPECT_EQ(item->id, file_item_id(1700000000123, before, c.path));
    EXPECT_EQ(item->status, FileTranscriptionStatus::Queued);
    EXPECT_EQ(item->attempt, 1u);
    EXPECT_EQ(sequence.load(), before + 1);
  }
  // An id is "file-", the time, the sequence number and the path hash. The hash starts at 0 and
  // does h * 31 + byte: 'a' gives 97, 'b' gives 97 * 31 + 98 = 3105, 'c' gives 3105 * 31 + 99 =
  // 96354.
  EXPECT_EQ(file_item_id(5, 2, "abc"), "file-5-2-96354");
  // Forty characters go far beyond 64 bits, so this pins the unsigned wrap-around; a hash that
  // saturated or used a wider type would give other ids for long paths.
  EXPECT_EQ(file_path_hash(std::string(40, 'z')), [] {
    std::uint64_t h = 0;  // wraps around
    for (int i = 0; i < 40; ++i) h = h * 31 + 'z';
    return h;
  }());
}

// Just the last extension is replaced, so "clip.tar.ts" becomes "clip.tar.srt", and a leading dot
// belongs to the stem, so ".mp3" becomes ".mp3.txt". An empty name and one that is not valid UTF-8
// both fall back to "voxmerin-result".
TEST(TranscriptExportName, IsTheStemWithTheFormat) {
  struct Case {
    std::string name, format, expected;
  } cases[] = {{"Встреча.mp3", "srt", "Встреча.srt"},
               {"Встреча.mp3", "txt", "Встреча.txt"},
               {"report", "txt", "report.txt"},
               {"clip.tar.ts", "srt", "clip.tar.srt"},
               {".mp3", "txt", ".mp3.txt"},
               {"", "txt", "voxmerin-result.txt"},
               {"\xff\xfe.wav", "srt", "voxmerin-result.srt"}};
  for (const Case& c : cases) EXPECT_EQ(transcript_export_file_name(c.name, c.format), c.expected) << c.name;
}

// Calls the commands as the program does, but plays the worker itself: add() queues items,
// finish_first() moves one to its end through the store, and list() reads back what was really
// stored. Since no worker is registered, a command that has to wake it answers with an error even
// when its change was made.
class FileCommandsTest : public CommandStatesTest {
 protected:
  FileCommandContext context() { return {*state, *store}; }
  FilesSnapshot list() { return desktop_data_store_files_snapshot(*store); }
  // Adds the paths; without a worker the items stay queued behind the error.
  void add(const std::vector<std::string>& paths) {
    // The error is expected even for paths already in the list, so the wake-up is tried whether or
    // not anything new was queued. A failed ASSERT here leaves just this helper, and the calling
    // test runs on.
    auto added = add_files(context(), paths);
    ASSERT_FALSE(added);
    ASSERT_EQ(added.error().code, "file_processing_unavailable");
  }
  // Runs the first queued item to an end as the worker would.
  void finish_first(FileTaskOutcome outcome) {
    // The claim has two layers: the outer one says whether the store call worked, the inner one
    // whether a queued item was found. Both are checked before the item is read.
    auto claim = desktop_data_store_start_next_file_item(*store);
    ASSERT_TRUE(claim && *claim);
    // The finish names the attempt as well as the id, and the attempt changes with each cancel and
    // retry, so it has to come from the claim and not from an earlier snapshot.
    ASSERT_TRUE(desktop_data_store_finish_file_item(*store, (*claim)->id, (*claim)->attempt, std::move(outcome)));
  }
  static void expect_error(const AppError& error, std::string_view code, AppErrorKind kind, std::string_view message,
                           std::optional<std::string_view> recovery) {
    EXPECT_EQ(error.code, code);
    EXPECT_EQ(error.kind, kind) << code;
    EXPECT_EQ(error.message, message);
    // An absent recovery must match an absent one; it is not the same as an empty text.
    EXPECT_EQ(error.recovery, recovery ? std::optional<std::string>(*recovery) : std::nullopt) << code;
  }
};

TEST_F(FileCommandsTest, AddQueuesNewPathsOnceAndAnswersTheWorkerFailureAfterTheChange) {
  // An empty selection and one with nothing supported in it are refused alike, each with its own
  // log line, and neither touches the list: the revision stays at 0.
  for (const std::vector<std::string>& paths : {std::vector<std::string>{}, {"/rec/notes.txt", "/rec/folder/"}}) {
    auto refused = add_files(context(), paths);
    ASSERT_FALSE(refused);
    expect_error(refused.error(), "file_selection_empty", AppErrorKind::Expected,
                 "Не выбраны поддерживаемые аудио- или видеофайлы.", "Выберите хотя бы один поддерживаемый файл.");
  }
  EXPECT_EQ(list().revision, 0u);
  EXPECT_EQ(log_of("file_selection_invalid").size(), 2u);

  // Of the four paths one repeats and one is unsupported, so two items remain. They are stored
  // before the wake-up is tried, so this error does not mean that nothing was added; a caller has
  // to read the list to know.
  auto added = add_files(context(), {"/rec/a.wav", "/rec/b.mp4", "/rec/a.wav", "/rec/notes.txt"});
  ASSERT_FALSE(added);
  expect_error(added.error(), "file_processing_unavailable", AppErrorKind::Unexpected,
               "Обработка файлов временно недоступна.", "Перезапустите Voxmerin.");
  ASSERT_EQ(log_of("file_worker_wake_failed").size(), 1u);
  EXPECT_EQ(log_of("file_worker_wake_failed")[0].find("message")->as_string(), "file processing worker is unavailable");
  FilesSnapshot after = list();
  // One call raises the revision once, however many items it adds.
  EXPECT_EQ(after.revision, 1u);
  ASSERT_EQ(after.items.size(), 2u) << "the duplicate path was added once";
  EXPECT_EQ(after.items[0].name, "a.wav");
  EXPECT_EQ(after.items[1].name, "b.mp4");
  EXPECT_NE(after.items[0].id, after.items[1].id);

  // A path already listed (any status) adds nothing and keeps the revision.
  add({"/rec/b.mp4"});
  EXPECT_EQ(list().revision, 1u);
  // Added again after a clear: a new id (the sequence number moved on).
  const std::string first_id = list().items[0].id;
  // Clearing needs no worker and therefore succeeds here.
  ASSERT_TRUE(clear_files(context()));
  add({"/rec/a.wav"});
  // The path and its hash are the same as before, and the clock may not have moved either, so the
  // sequence number is what keeps the new id apart from the old one.
  EXPECT_NE(list().items.at(0).id, first_id);
}

// Follows three items through the statuses. Item a is cancelled, retried and completed, b fails,
// and c is cancelled while queued. Its attempt shows the changes: 1 when added, 2 after the
// cancel, 3 after the retry.
TEST_F(FileCommandsTest, RetryCancelAndEditFollowTheItemsStatus) {
  add({"/rec/a.wav", "/rec/b.wav", "/rec/c.wav"});
  const FilesSnapshot added = list();
  // Ids are copied out because later snapshots are new values; the positions in the list stay the
  // same throughout the test.
  const std::string a = added.items[0].id, b = added.items[1].id, c = added.items[2].id;

  // a is queued: no retry, no edit; a cancel before it started keeps finishedAtMs null.
  ASSERT_FALSE(retry_file(context(), a));
  EXPECT_EQ(retry_file(context(), a).error().code, "file_retry_unavailable");
  expect_error(update_file_text(context(), a, "x").error(), "file_text_edit_unavailable", AppErrorKind::Expected,
               "Текст этого файла сейчас нельзя изменить.", std::nullopt);
  auto cancelled = cancel_file(context(), a);
  ASSERT_TRUE(cancelled);
  // The answer already carries the list after the change, one revision on, so the caller need not
  // read it again.
  EXPECT_EQ(cancelled->revision, added.revision + 1);
  EXPECT_EQ(cancelled->items[0].status, FileTranscriptionStatus::Cancelled);
  EXPECT_EQ(cancelled->items[0].attempt, 2u);
  EXPECT_FALSE(cancelled->items[0].finishedAtMs);
  auto again = cancel_file(context(), a);
  ASSERT_FALSE(again);
  expect_error(again.error(), "file_cancel_unavailable", AppErrorKind::Expected,
               "Обработку этого файла уже нельзя отменить.", std::nullopt);
  // An unknown id gets the same code as an item that can no longer be cancelled.
  EXPECT_EQ(cancel_file(context(), "no-such-id").error().code, "file_cancel_unavailable");

  // The retry of the cancelled item queues it again, although the wake-up fails.
  auto retried = retry_file(context(), a);
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().code, "file_processing_unavailable");
  // As with adding, the change comes before the wake-up, so the item is queued despite the error.
  EXPECT_EQ(list().items[0].status, FileTranscriptionStatus::Queued);
  EXPECT_EQ(list().items[0].attempt, 3u);

  // a completes (text edits allowed, segments kept); b fails.
  finish_first(FileTranscriptionOutput{"привет мир", {{0, 16000}}});
  // The retried item a kept its place at the head of the queue, so the first finish went to a and
  // this one goes to b. An AppError as the outcome puts the item into the Error status.
  finish_first(AppError{});
  // Taken after both finishes, since they change the list too; the edit alone must account for the
  // next step.
  const std::uint64_t revision = list().revision;
  auto edited = update_file_text(context(), a, "Привет, мир!");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->revision, revision + 1);
  EXPECT_EQ(edited->items[0].text, "Привет, мир!");
  EXPECT_EQ(edited->items[0].subtitleSegments, (std::vector<SubtitleSegment>{{0, 16000}}));
  EXPECT_EQ(edited->items[0].status, FileTranscriptionStatus::Completed);
  EXPECT_EQ(retry_file(context(), a).error().code, "file_retry_unavailable") << "a completed item";
  EXPECT_EQ(cancel_file(context(), b).error().code, "file_cancel_unavailable") << "a failed item";
  EXPECT_EQ(list().items[1].status, FileTranscriptionStatus::Error);
  ASSERT_TRUE(cancel_file(context(), c));

  // At this point the list holds a completed, a failed and a cancelled item, and the clear removes
  // them together.
  auto cleared = clear_files(context());
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->items.empty());
  const std::uint64_t emptied = cleared->revision;
  EXPECT_EQ(clear_files(context())->revision, emptied) << "clearing an empty list changes nothing";
}

// The order of the checks decides which error the user sees: item, format, document, dialog,
// write. Each stage is made to fail in turn, and a closed dialog counts as success.
TEST_F(FileCommandsTest, ExportChecksTheItemThenTheFormatAndWritesWhatTheDialogChose) {
  add({"/rec/Встреча.mp3", "/rec/queued.wav"});
  // Two blocks of text separated by a blank line, and two segments to go with them. The CRLF line
  // ends tell the two formats apart later: SRT is written with plain line feeds, TXT keeps the
  // text byte for byte.
  finish_first(FileTranscriptionOutput{"один\r\n\r\nдва", {{0, 16000}, {16000, 40000}}});
  const std::string id = list().items[0].id, queued = list().items[1].id;
  ScriptedDialogs dialogs;

  // Both the id and the format are wrong here, and the answer is about the item, which proves that
  // it is looked up first.
  expect_error(export_file(dialogs, context(), "gone", "bad").error(), "file_export_unavailable",
               AppErrorKind::Expected, "Файл для экспорта больше недоступен.", std::nullopt);
  // The format word has to match exactly; even "SRT" in capitals is refused.
  for (std::string_view format : {"SRT", "text", ""}) {
    expect_error(export_file(dialogs, context(), id, format).error(), "file_export_format_unsupported",
                 AppErrorKind::Expected, "Этот формат экспорта не поддерживается.", std::nullopt);
  }
  // A queued item exists but has no text yet, so building the subtitles fails. The user gets a
  // general message, and the precise cause goes to the log.
  auto refused = export_file(dialogs, context(), queued, "srt");
  ASSERT_FALSE(refused);
  expect_error(refused.error(), "file_export_failed", AppErrorKind::Unexpected,
               "Не удалось подготовить файл к экспорту.", "Попробуйте ещё раз.");
  EXPECT_EQ(log_of("file_srt_build_failed").at(0).find("message")->as_string(),
            "Нельзя экспортировать пустую расшифровку");
  EXPECT_TRUE(dialogs.file_requests().empty()) << "no dialog before the document is ready";

  // The dialog closed: nothing written. Then both formats, over an existing file.
  const std::filesystem::path srt = temp.path() / "out.srt", txt = temp.path() / "out.txt";
  std::ofstream(srt) << "an older and much longer file that the export truncates";
  // Answers are used up in the order they were pushed, one for each dialog: the first export is
  // closed without a choice, the second gets the SRT path, the third the TXT path.
  dialogs.push({std::nullopt, std::nullopt});
  dialogs.push({std::nullopt, std::vector<std::string>{srt.string()}});
  dialogs.push({std::nullopt, std::vector<std::string>{txt.string()}});
  ASSERT_TRUE(export_file(dialogs, context(), id, "srt"));
  ASSERT_TRUE(export_file(dialogs, context(), id, "srt"));
  ASSERT_TRUE(export_file(dialogs, context(), id, "txt"));
  // Segment bounds count 16000 to the second, so 16000 to 40000 becomes 1.000 to 2.500 seconds.
  // The first block of text goes with the first segment, the second with the second.
  EXPECT_EQ(voxmerin::testing::read_file(srt),
            "1\n00:00:00,000 --> 00:00:01,000\nодин\n\n2\n00:00:01,000 --> 00:00:02,500\nдва\n\n");
  EXPECT_EQ(voxmerin::testing::read_file(txt), "один\r\n\r\nдва");
  auto requests = dialogs.file_requests();
  // The closed dialog is counted too, so index 2 is the TXT export.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].default_path, "Встреча.srt");
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "SRT");
  EXPECT_EQ(requests[0].filters[0].patterns, std::vector<std::string>{"*.srt"});
  EXPECT_EQ(requests[2].default_path, "Встреча.txt");
  EXPECT_EQ(requests[2].filters[0].name, "TXT");

  // A path the program cannot write.
  dialogs.push({std::nullopt, std::vector<std::string>{(temp.path() / "missing" / "out.txt").string()}});
  // The parent folder does not exist and is not created for the user. This failure is Expected,
  // unlike the failed build above, and its advice is to choose another folder.
  auto failed = export_file(dialogs, context(), id, "txt");
  ASSERT_FALSE(failed);
  expect_error(failed.error(), "file_export_failed", AppErrorKind::Expected, "Не удалось сохранить файл.",
               "Выберите другую папку и попробуйте ещё раз.");
  EXPECT_EQ(log_of("file_export_write_failed").at(0).find("message")->as_string(),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace voxmerin::desktop_commands
