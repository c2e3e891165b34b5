// The repeat of the last dictation through the real dictation record, data
// store and a key output that records what it is asked to insert: what is
// inserted, what the store keeps and what the user is told for each kind of
// last dictation; one repeat at a time; the record's text output handed back
// however a repeat ends; the stop calling off a repeat that waits.

#include "voxmerin/recording/repeat_last_dictation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>

#include "stub_recording_host.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/key_output/recording_key_output.hpp"
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/recording/dictation_record_access.hpp"
#include "voxmerin/testing/eventually.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::recording {
namespace {

using namespace std::chrono_literals;
using voxmerin::testing::eventually;

constexpr const char* kWaitForInsertion = "Дождитесь завершения текущей вставки.";

// The program as the repeat sees it: the dictation record, nothing else.
class RecordHost final : public testing::StubRecordingHost {
 public:
  explicit RecordHost(std::shared_ptr<DictationRecordState> record) : record_(std::move(record)) {}
  std::shared_ptr<DictationRecordState> dictation() override { return record_; }
  bool spawn_blocking(std::function<void()>) override { return false; }

 private:
  std::shared_ptr<DictationRecordState> record_;
};

class RepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopDataLoadOptions options;
    options.io.protector = std::make_shared<FakeUserDataProtector>();
    auto loaded = desktop_data_store_load(temp.path(), std::move(options));
    ASSERT_TRUE(loaded) << loaded.error().message;
    deps.core = core;
    deps.host = std::make_shared<RecordHost>(record);
    deps.store = loaded->store;
    auto handle = new_key_output_handle(std::make_unique<voxmerin::testing::RecordingKeyOutput>(keys));
    deps.key_output = [handle] { return handle; };
  }
  void TearDown() override {
    if (!repeat_) return;
    const auto budget = core::ShutdownBudget::starting_now();
    core::ShutdownIssueLog issues(budget);
    repeat_->join(budget, issues);
  }

  // Made on first use, with the deps the test has chosen by then.
  RepeatLastDictation& repeat() {
    if (!repeat_) repeat_ = std::make_unique<RepeatLastDictation>(deps);
    return *repeat_;
  }
  // The hotkey pressed and let go, as a person does; then the repeat's end.
  void tap() {
    repeat().press();
    repeat().release();
    ASSERT_TRUE(settled());
  }
  // The record's text output is free again (a repeat gives it back last).
  bool settled() {
    return eventually([&] { return !record->view().text_output_claimed; });
  }

  void set_last(std::optional<LastDictation> last) {
    ASSERT_TRUE(deps.store->transact([&](DesktopDataFile& f) {
      f.lastDictation = last;
      return true;
    }));
  }
  static LastDictation dictation(std::string text, LastDictationStatus status) {
    LastDictation last;
    last.id = "d1";
    last.text = std::move(text);
    last.createdAt = "1700000000000";
    last.status = status;
    return last;
  }
  std::vector<std::string> inserted() {
    std::lock_guard lock(keys->mutex);
    auto all = keys->pasted;
    all.insert(all.end(), keys->typed.begin(), keys->typed.end());
    return all;
  }
  std::optional<LastDictationStatus> stored_status() const {
    auto last = desktop_data_store_last_dictation(*deps.store);
    return last ? std::optional(last->status) : std::nullopt;
  }
  int home_changes() const { return static_cast<int>(core->count_events("desktop-home-changed")); }
  std::vector<std::string> notices() const {
    return core->locked([&] {
      std::vector<std::string> out;
      for (const auto& n : core->notices) out.push_back(n.code + ": " + n.message);
      return out;
    });
  }

  voxmerin::testing::TempFolder temp{"repeat"};
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  CancelToken program_stop;
  std::shared_ptr<DictationRecordState> record = std::make_shared<DictationRecordState>(core, nullptr, program_stop);
  std::shared_ptr<voxmerin::testing::KeyOutputLog> keys = std::make_shared<voxmerin::testing::KeyOutputLog>();
  RepeatLastDictationDeps deps;
  std::unique_ptr<RepeatLastDictation> repeat_;
};

const std::string kUnavailable = "repeat_last_dictation_unavailable: ";
const std::string kFailed = "repeat_last_dictation_failed: ";

TEST_F(RepeatTest, TheLastTextIsInsertedAgainAndAFailedOneIsThenMarkedInserted) {
  struct Case {
    LastDictationStatus status;
    std::string text;
    std::vector<std::string> inserted;
  };
  for (const Case& c : {Case{LastDictationStatus::InsertionFailed, "Привет, мир. ", {"Привет, мир. "}},
                        Case{LastDictationStatus::Inserted, "Ещё раз", {"Ещё раз"}},
                        Case{LastDictationStatus::InsertionFailed, "", {}}}) {
    SCOPED_TRACE(c.text);
    TearDown();
    repeat_.reset();
    keys = std::make_shared<voxmerin::testing::KeyOutputLog>();
    core = std::make_shared<voxmerin::testing::FakeCoreServices>();
    record = std::make_shared<DictationRecordState>(core, nullptr, program_stop);
    SetUp();
    set_last(dictation(c.text, c.status));
    tap();
    EXPECT_EQ(inserted(), c.inserted);
    EXPECT_EQ(stored_status(), LastDictationStatus::Inserted);
    EXPECT_EQ(home_changes(), 1);
    EXPECT_TRUE(notices().empty());
  }
}

TEST_F(RepeatTest, WithNothingToRepeatTheUserIsToldAndNothingIsInserted) {
  tap();
  EXPECT_TRUE(inserted().empty());
  EXPECT_EQ(notices(), (std::vector<std::string>{kUnavailable + "Пока нет диктовки, которую можно повторить."}));
  EXPECT_TRUE(core->reports.empty());
  EXPECT_EQ(home_changes(), 0);
}

// A second press while the first repeat still waits for the hotkey's release
// is refused and leaves the first one the text output; once it has inserted,
// the next press repeats again.
TEST_F(RepeatTest, OneRepeatAtATime) {
  set_last(dictation("Текст", LastDictationStatus::Inserted));
  repeat().press();
  EXPECT_TRUE(record->view().text_output_claimed);
  repeat().press();
  EXPECT_EQ(notices(), (std::vector<std::string>{kUnavailable + kWaitForInsertion}));
  EXPECT_TRUE(record->view().text_output_claimed) << "the running repeat keeps the text output";
  EXPECT_FALSE(record->try_claim_idle_dictation()) << "and no dictation takes it meanwhile";
  repeat().release();
  ASSERT_TRUE(settled());
  EXPECT_EQ(inserted(), (std::vector<std::string>{"Текст"}));

  tap();
  EXPECT_EQ(inserted(), (std::vector<std::string>{"Текст", "Текст"}));
  EXPECT_EQ(notices().size(), 1u);
}

// A dictation under way (recorded, queued, being inserted or a quick add)
// holds the record: the repeat is refused and takes nothing.
TEST_F(RepeatTest, ADictationUnderWayRefusesTheRepeat) {
  set_last(dictation("Текст", LastDictationStatus::Inserted));
  testing::DictationRecordAccess::edit(*record, [](DictationRecord& r) { r.pending_jobs = 1; });
  const auto revision = record->view().revision;
  repeat().press();
  EXPECT_EQ(notices(), (std::vector<std::string>{kUnavailable + "Завершите диктовку и попробуйте ещё раз."}));
  EXPECT_EQ(record->view().revision, revision) << "nothing claimed";

  // Once the dictation is done the repeat is not refused as busy.
  testing::DictationRecordAccess::edit(*record, [](DictationRecord& r) { r.pending_jobs = 0; });
  tap();
  EXPECT_EQ(inserted(), (std::vector<std::string>{"Текст"}));
  EXPECT_EQ(notices().size(), 1u);
}

// However the repeat ends, the record's text output comes back once, and the
// next press starts a new repeat (it is never refused as still running).
TEST_F(RepeatTest, TheTextOutputComesBackHoweverTheRepeatEnds) {
  struct Case {
    const char* name;
    std::function<void(RepeatLastDictationDeps&)> arrange;
    std::vector<std::string> told;       // after the first press
    std::vector<std::string> told_next;  // after the next press
  };
  const std::vector<Case> cases = {
      {"the body returns", [](RepeatLastDictationDeps&) {}, {}, {}},
      {"the body throws",
       [](RepeatLastDictationDeps& d) {
         d.key_output = []() -> std::shared_ptr<KeyOutputHandle> { throw std::runtime_error("key output broke"); };
       },
       {},
       {kFailed + "Не удалось повторить диктовку."}},
      {"the thread does not start",
       [](RepeatLastDictationDeps& d) {
         d.spawn = [](std::string name, std::function<void()>) -> Result<NamedThread, std::string> {
           return Err("failed to create thread " + name + ": Resource temporarily unavailable");
         };
       },
       {kFailed + "Не удалось запустить повтор диктовки."},
       {kFailed + "Не удалось запустить повтор диктовки."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    repeat_.reset();
    core = std::make_shared<voxmerin::testing::FakeCoreServices>();
    record = std::make_shared<DictationRecordState>(core, nullptr, program_stop);
    SetUp();
    set_last(dictation("Текст", LastDictationStatus::Inserted));
    c.arrange(deps);

    tap();
    EXPECT_EQ(notices(), c.told);
    EXPECT_FALSE(record->view().text_output_claimed);
    const auto reports = core->locked([&] { return core->reports.size(); });
    EXPECT_EQ(reports, c.told.size());

    tap();
    std::vector<std::string> all = c.told;
    all.insert(all.end(), c.told_next.begin(), c.told_next.end());
    EXPECT_EQ(notices(), all) << "never refused as still running";
    EXPECT_FALSE(record->view().text_output_claimed);
  }
}

// The stop calls off a repeat that waits for the hotkey's release, and one
// whose thread has not begun yet: nothing is inserted, nothing is told, the
// failed dictation stays failed and the text output comes back.
TEST_F(RepeatTest, TheStopCallsOffAWaitingRepeat) {
  for (const bool begun : {true, false}) {
    SCOPED_TRACE(begun ? "waiting for the release" : "not begun");
    TearDown();
    repeat_.reset();
    SetUp();
    set_last(dictation("Текст", LastDictationStatus::InsertionFailed));
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    if (!begun) {
      deps.spawn = [gate](std::string name, std::function<void()> body) {
        return NamedThread::spawn(std::move(name), [gate, body] {
          gate.wait();
          body();
        });
      };
    }
    repeat().press();
    std::this_thread::sleep_for(100ms);
    repeat().call_off();
    go.set_value();
    const auto budget = core::ShutdownBudget::starting_now();
    core::ShutdownIssueLog issues(budget);
    const auto started = std::chrono::steady_clock::now();
    repeat().join(budget, issues);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(issues.size(), 0u);
    EXPECT_TRUE(inserted().empty());
    EXPECT_EQ(stored_status(), LastDictationStatus::InsertionFailed);
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(core->reports.empty());
    EXPECT_FALSE(record->view().text_output_claimed);
  }
}

// The repeat reads the program's stop: a repeat whose thread begins after
// the stop returns at once (here it would have said there is nothing to
// repeat), and a press once the program stops claims nothing.
TEST_F(RepeatTest, AfterTheProgramStopNoRepeatBegins) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  deps.spawn = [gate](std::string name, std::function<void()> body) {
    return NamedThread::spawn(std::move(name), [gate, body] {
      gate.wait();
      body();
    });
  };
  repeat().press();
  EXPECT_TRUE(record->view().text_output_claimed);
  core->locked([&] { core->shutting = true; });
  program_stop.request();
  go.set_value();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(notices().empty());

  repeat().press();
  EXPECT_EQ(notices(), (std::vector<std::string>{kUnavailable + "Завершите диктовку и попробуйте ещё раз."}));
  EXPECT_FALSE(record->view().text_output_claimed);
  EXPECT_TRUE(inserted().empty());
}

}  // namespace
}  // namespace voxmerin::recording
