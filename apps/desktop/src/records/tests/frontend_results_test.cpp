// The compact records the pages receive: command answers and event payloads.

#include "voxmerin/records/frontend_results.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_support.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

TEST(FilesSnapshot, ItemsInEveryState) {
  // The values go by position, ending with the error and the attempt number. An unset finishedAtMs
  // or error is written as null rather than left out, so the pages find the same keys in every
  // state.
  FileTranscriptionItem processing{
      "f1", "/home/u/a.mp3", "a.mp3", FileTranscriptionStatus::Processing, 12.0f, 1718000000000, std::nullopt, "",
      {},   std::nullopt,    0};
  EXPECT_EQ(compact(processing),
            R"({"id":"f1","path":"/home/u/a.mp3","name":"a.mp3","status":"processing","progress":12.0,)"
            R"("startedAtMs":1718000000000,"finishedAtMs":null,"text":"","subtitleSegments":[],)"
            R"("error":null,"attempt":0})");

  FileTranscriptionItem failed = processing;
  failed.status = FileTranscriptionStatus::Error;
  // JSON has no NaN, so such a progress is written as null.
  failed.progress = std::numeric_limits<float>::quiet_NaN();
  failed.finishedAtMs = 1718000005000;
  failed.text = "часть";
  failed.subtitleSegments = {{0, 16000}, {16000, 40000}};
  // The two unset members behave differently: recovery is written as null, while the last one does
  // not appear in the output at all.
  failed.error =
      AppError{"file_transcription_failed", AppErrorKind::Unexpected, "Ошибка", std::nullopt, "ev-1", std::nullopt};
  failed.attempt = 2;
  EXPECT_EQ(compact(failed),
            R"({"id":"f1","path":"/home/u/a.mp3","name":"a.mp3","status":"error","progress":null,)"
            R"("startedAtMs":1718000000000,"finishedAtMs":1718000005000,"text":"часть",)"
            R"("subtitleSegments":[{"startSample":0,"endSample":16000},{"startSample":16000,"endSample":40000}],)"
            R"("error":{"code":"file_transcription_failed","kind":"unexpected","message":"Ошибка",)"
            R"("recovery":null,"eventId":"ev-1"},"attempt":2})");

  FileTranscriptionItem retried{
      "f1", "/p", "p", FileTranscriptionStatus::Queued, 0.0f, std::nullopt, std::nullopt, "", {}, std::nullopt, 3};
  // A progress of zero is written as 0.0, and 100 below as 100.0: whole floats keep their decimal
  // part.
  EXPECT_EQ(serialize_files_snapshot(FilesSnapshot{7, {retried}}),
            R"({"revision":7,"items":[{"id":"f1","path":"/p","name":"p","status":"queued","progress":0.0,)"
            R"("startedAtMs":null,"finishedAtMs":null,"text":"","subtitleSegments":[],"error":null,"attempt":3}]})");
  // An empty list is written as [], not as null or an absent member.
  EXPECT_EQ(compact(FilesSnapshot{4, {}}), R"({"revision":4,"items":[]})");

  FileTranscriptionItem done = retried;
  done.status = FileTranscriptionStatus::Cancelled;
  done.progress = 100.0f;
  EXPECT_NE(compact(done).find(R"("status":"cancelled","progress":100.0,)"), std::string::npos);
}

TEST(HistoryResult, MembersInOrder) {
  // The numbers are importGeneration and then historyRevision. The second case uses 5 and 0, so
  // swapping the two would show. The revision is sent here although the data file does not store
  // it.
  HistoryResult result{{true, {{"dictation-1718000000000-0", "Текст", "1718000000000"}}}, 0, 1};
  EXPECT_EQ(serialize_history_result(result),
            R"({"history":{"enabled":true,"items":[{"id":"dictation-1718000000000-0","text":"Текст",)"
            R"("createdAt":"1718000000000"}]},"importGeneration":0,"historyRevision":1})");
  EXPECT_EQ(compact(HistoryResult{{false, {}}, 5, 0}),
            R"({"history":{"enabled":false,"items":[]},"importGeneration":5,"historyRevision":0})");
}

// Stored names that differ from the enumerator.
TEST(RecordEnumerations, StoredNames) {
  EXPECT_EQ(json::enum_name(LastDictationStatus::InsertionFailed), "insertionFailed");
  EXPECT_EQ(json::enum_debug_name(LastDictationStatus::InsertionFailed), "InsertionFailed");
  // Widget states use hyphens while the dictation states use camel case, so a stored name cannot
  // be derived from its enumerator by one rule.
  EXPECT_EQ(json::enum_name(WidgetStatus::AiProcessing), "ai-processing");
  EXPECT_EQ(json::enum_name(DictationState::NoMicrophone), "noMicrophone");
  // Lookup is case-sensitive, and an unknown name gives nullopt instead of a default.
  EXPECT_EQ(json::enum_from_name<HotkeyMode>("Hold"), std::nullopt);
  // This text ends the "unknown variant" errors. An enumeration with two names reads "`a` or `b`"
  // instead, as for the dictation status.
  EXPECT_EQ(json::expected_names<ReplacementKind>(), "one of `phrase`, `punctuation`, `line`, `paragraph`, `regexp`");
}

TEST(WidgetRecords, SnapshotAndSampleKeepTheirKeyOrder) {
  // Without a stream or sample both keys are still written, as null.
  WidgetSnapshot idle{3, WidgetStatus::Hidden, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize_widget_snapshot(idle),
            R"({"revision":3,"status":"hidden","audioLevelStreamId":null,"latestAudioLevel":null})");
  // The sample repeats the stream number 2 of the snapshot. Its NaN level becomes null inside the
  // sample, while the sample object itself stays.
  WidgetSnapshot listening{4, WidgetStatus::AiProcessing, 2,
                           WidgetAudioLevelSample{7, 2, std::numeric_limits<float>::quiet_NaN(), true, 99}};
  EXPECT_EQ(serialize_widget_snapshot(listening),
            R"({"revision":4,"status":"ai-processing","audioLevelStreamId":2,"latestAudioLevel":)"
            R"({"sequence":7,"streamId":2,"barLevel":null,"voiceActive":true,"emittedAtMs":99}})");
}

}  // namespace
}  // namespace voxmerin
