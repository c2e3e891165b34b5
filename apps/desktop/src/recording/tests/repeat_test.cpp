// The repeat of the last dictation against a real data store and a key
// output that records what it is asked to insert: what is inserted, what the
// store keeps and what the user is told for each kind of last dictation.

#include "voxmerin/recording/repeat_last_dictation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/desktop_data/history.hpp"
#include "voxmerin/key_output/recording_key_output.hpp"
#include "voxmerin/records/user_data_protector.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::recording {
namespace {

class RepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopDataLoadOptions options;
    options.io.protector = std::make_shared<FakeUserDataProtector>();
    auto loaded = desktop_data_store_load(temp.path(), std::move(options));
    ASSERT_TRUE(loaded) << loaded.error().message;
    deps.core = core;
    deps.store = loaded->store;
    auto handle = new_key_output_handle(std::make_unique<voxmerin::testing::RecordingKeyOutput>(keys));
    deps.key_output = [handle] { return handle; };
    state.hotkey_released.store(true);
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
  int home_changes() const {
    return static_cast<int>(std::count(core->events.begin(), core->events.end(), "desktop-home-changed"));
  }

  voxmerin::testing::TempFolder temp{"repeat"};
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  std::shared_ptr<voxmerin::testing::KeyOutputLog> keys = std::make_shared<voxmerin::testing::KeyOutputLog>();
  RepeatLastDictationDeps deps;
  RepeatLastDictationState state;
};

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
    SetUp();
    set_last(dictation(c.text, c.status));
    run_repeat_last_dictation(deps, state);
    EXPECT_EQ(inserted(), c.inserted);
    EXPECT_EQ(stored_status(), LastDictationStatus::Inserted);
    EXPECT_EQ(home_changes(), 1);
    EXPECT_TRUE(core->notices.empty());
    keys = std::make_shared<voxmerin::testing::KeyOutputLog>();
    core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  }
}

TEST_F(RepeatTest, WithNothingToRepeatTheUserIsToldAndNothingIsInserted) {
  run_repeat_last_dictation(deps, state);
  EXPECT_TRUE(inserted().empty());
  ASSERT_EQ(core->notices.size(), 1u);
  EXPECT_EQ(core->notices[0].code, "repeat_last_dictation_unavailable");
  EXPECT_EQ(core->notices[0].message, "Пока нет диктовки, которую можно повторить.");
  EXPECT_TRUE(core->reports.empty());
  EXPECT_EQ(home_changes(), 0);
}

TEST_F(RepeatTest, ACancelledRepeatInsertsNothingAndSaysNothing) {
  set_last(dictation("Текст", LastDictationStatus::InsertionFailed));
  // Cancelled before the thread began.
  state.cancel.request();
  run_repeat_last_dictation(deps, state);
  // Shut down while the delivery waits for the repeat hotkey's release.
  state.cancel = CancelToken();
  state.hotkey_released.store(false);
  std::thread repeat([&] { run_repeat_last_dictation(deps, state); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  mark_repeat_shutting_down(state);
  repeat.join();
  EXPECT_TRUE(inserted().empty());
  EXPECT_EQ(stored_status(), LastDictationStatus::InsertionFailed);
  EXPECT_TRUE(core->notices.empty());
  EXPECT_TRUE(core->reports.empty());
}

}  // namespace
}  // namespace voxmerin::recording
