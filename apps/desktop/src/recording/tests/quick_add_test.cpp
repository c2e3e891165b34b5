// The quick add of a replacement over a real dictation record, the desktop's input
// state as the test sets it and a scripted selection copy: the copied text
// becomes the pending request of the replacement page; refusals, held keys,
// a changed window and copy failures end in their notices; the page's
// acknowledgement clears the request.

#include "voxmerin/recording/quick_add_replacement.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "stub_recording_host.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/platform/fake_desktop_input_state.hpp"
#include "voxmerin/recording/dictation_record_access.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::recording {
namespace {

using namespace std::chrono_literals;
using CopyResult = Result<std::optional<std::string>, KeyOutputError>;

// Declared ahead because the two types need each other: QuickHost keeps a reference to the rig,
// and the rig's constructor creates a QuickHost. The host's methods are therefore defined after
// Rig, where its members are known.
struct Rig;

// The dictation record, the blocking pool (a thread per task), the main
// window and the scripted copy of the selection.
class QuickHost final : public testing::StubRecordingHost {
 public:
  // The host does not own the rig. Its methods reach into the rig from pool threads, so the rig
  // has to outlive every task, which its destructor sees to.
  explicit QuickHost(Rig& rig) : rig_(rig) {}
  std::shared_ptr<DictationRecordState> dictation() override;
  bool spawn_blocking(std::function<void()> task) override;
  Result<void, std::string> show_main_window() override;
  Result<std::optional<std::string>, KeyOutputError> copy_selection() override;

 private:
  Rig& rig_;
};

struct Rig {
  Rig() {
    // The constructor body runs after all member initializers, so the log, the core and the
    // desktop declared further down already exist here.
    core->app_log = log;
    state = std::make_shared<DictationRecordState>(
        core, [] {}, CancelToken());
    QuickAddDeps deps;
    deps.core = core;
    deps.host = std::make_shared<QuickHost>(*this);
    deps.desktop = desktop;
    // Ids count from id-1 in each rig, which lets a test tell a repeated request from a new one.
    deps.new_id = [this]() -> Result<std::string, std::string> { return "id-" + std::to_string(++ids); };
    // A short limit lets the cases with a held key or a lost release run into it quickly; the poll
    // interval is far smaller, so many checks fit into the wait.
    deps.key_release_limit = 300ms;
    deps.key_poll = 2ms;
    quick_add = std::make_shared<QuickAddReplacement>(std::move(deps));
  }
  // The tasks use the rig's members, and destroying a thread that is still joinable ends the
  // program, so all of them are joined before any member goes.
  ~Rig() { join(); }

  void join() {
    std::vector<std::thread> running;
    {
      // The threads are taken out under the lock but joined without it. A running read calls
      // copy_selection, which takes the same mutex, so joining with the lock held would deadlock.
      std::lock_guard lock(mutex);
      running.swap(threads);
    }
    for (auto& t : running) t.join();
  }
  // A press and a release of the hotkey, then the end of the read.
  void press_and_release() {
    quick_add->start();
    quick_add->set_hotkey_released();
    join();
  }
  std::vector<std::string> notices() {
    // Read under the core's lock, since notices may be added from a pool thread. Each becomes
    // "code: message", so one comparison covers both parts.
    return core->locked([&] {
      std::vector<std::string> out;
      for (auto& n : core->notices) out.push_back(n.code + ": " + n.message);
      return out;
    });
  }
  bool selection_claim_free() { return !state->view().text_selection_active; }

  voxmerin::testing::TempFolder folder;
  AppLogHandle log = open_app_log(folder.path() / "logs", std::nullopt, {"session", "0.1.0"});
  std::shared_ptr<voxmerin::testing::FakeCoreServices> core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  std::atomic<int> main_shown{0};
  std::shared_ptr<platform::FakeDesktopInputState> desktop = std::make_shared<platform::FakeDesktopInputState>();
  std::shared_ptr<DictationRecordState> state;
  std::mutex mutex;
  // The spaces around the words are deliberate: they show that a selection with text in it reaches
  // the request untrimmed.
  CopyResult copy = std::optional<std::string>("  новое правило ");
  std::vector<std::thread> threads;
  // What the blocking pool does with the read: runs it, refuses it, or
  // takes it and drops it unrun (a pool torn down).
  enum class Pool { runs, refuses, drops } pool = Pool::runs;
  std::atomic<int> copies{0};
  int ids = 0;
  std::shared_ptr<QuickAddReplacement> quick_add;
};

std::shared_ptr<DictationRecordState> QuickHost::dictation() { return rig_.state; }
bool QuickHost::spawn_blocking(std::function<void()> task) {
  // Guards the thread list and the pool mode. A new thread may ask for this mutex at once in
  // copy_selection; it then waits until the task has been stored.
  std::lock_guard lock(rig_.mutex);
  if (rig_.pool == Rig::Pool::refuses) return false;
  if (rig_.pool == Rig::Pool::runs) rig_.threads.emplace_back(std::move(task));
  // In the drops mode the task is reported as accepted and then destroyed without having run, so
  // whatever it must give back can only be given back by its destruction.
  return true;
}
Result<void, std::string> QuickHost::show_main_window() {
  ++rig_.main_shown;
  return Ok{};
}
Result<std::optional<std::string>, KeyOutputError> QuickHost::copy_selection() {
  ++rig_.copies;
  std::lock_guard lock(rig_.mutex);
  return rig_.copy;
}

TEST(QuickAddReplacement, TheSelectionBecomesThePendingRequestUntilThePageAcknowledgesIt) {
  Rig rig;
  rig.press_and_release();
  EXPECT_EQ(rig.main_shown.load(), 1);
  ASSERT_EQ(rig.quick_add->read_request(), (QuickAddReplacementRequest{"id-1", "  новое правило "}));
  EXPECT_EQ(serialize_quick_add_replacement_request(*rig.quick_add->read_request()),
            R"({"id":"id-1","text":"  новое правило "})");
  EXPECT_EQ(rig.core->count_events("quick-add-replacement-requested"), 1u);
  EXPECT_TRUE(rig.selection_claim_free()) << "the claim covers the copy only";
  // The claim and busy() end at different times: the claim goes with the copy, while busy() lasts
  // until the page acknowledges the request.
  EXPECT_TRUE(rig.quick_add->busy());

  // Another press while the page has not confirmed: the same request again.
  rig.press_and_release();
  // The count stays at 1 because a press with a request pending does no new read. Only the event
  // goes out again, for the same id-1.
  EXPECT_EQ(rig.copies.load(), 1);
  EXPECT_EQ(rig.core->count_events("quick-add-replacement-requested"), 2u);
  EXPECT_EQ(rig.quick_add->read_request()->id, "id-1");

  // An acknowledgement counts only for the id that is pending. Otherwise a late answer to an
  // earlier request would drop text the page has not taken yet.
  rig.quick_add->acknowledge("id-0");  // stale
  EXPECT_TRUE(rig.quick_add->read_request());
  EXPECT_TRUE(rig.quick_add->busy());
  rig.quick_add->acknowledge("id-1");
  EXPECT_FALSE(rig.quick_add->read_request());
  EXPECT_FALSE(rig.quick_add->busy());
  EXPECT_TRUE(rig.notices().empty());

  // The next press starts afresh.
  rig.press_and_release();
  EXPECT_EQ(rig.quick_add->read_request()->id, "id-2");
}

TEST(QuickAddReplacement, AnEmptyOrBlankSelectionOpensThePageWithoutText) {
  // No selection at all, and one made only of blanks. The second includes the no-break space
  // U+00A0 and the ideographic space U+3000, so a check for ASCII blanks alone would not pass.
  for (const CopyResult& copied :
       {CopyResult(std::optional<std::string>()), CopyResult(std::optional<std::string>(" \t\n\u00a0\u3000"))}) {
    Rig rig;
    rig.copy = copied;
    rig.press_and_release();
    ASSERT_TRUE(rig.quick_add->read_request());
    // Blank text is cut to an empty string, yet the request exists and the page is still asked to
    // open.
    EXPECT_EQ(rig.quick_add->read_request()->text, "");
  }
}

TEST(QuickAddReplacement, FailuresEndInTheirNoticeAndLeaveNothingPending) {
  const std::string unavailable = "quick_add_replacement_unavailable: ";
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    bool release;  // the hotkey's release arrives
    std::string notice;
    int copies;
  };
  // The copies column shows how far the read got: 0 where it ended before the copy, 1 where the
  // copy failed or its result could not be passed on. A held key and a lost release share a
  // notice, because the read needs both the hotkey's release and no key down within the 300 ms
  // limit.
  const std::vector<Case> cases = {
      {"a dictation is being recognised",
       [](Rig& rig) {
         // One pending job is enough for the dictation to count as unfinished, so the press is
         // refused before anything is copied.
         testing::DictationRecordAccess::edit(*rig.state, [](DictationRecord& r) { r.pending_jobs = 1; });
       },
       true, unavailable + "Завершите диктовку и попробуйте ещё раз.", 0},
      {"a key stays down", [](Rig& rig) { rig.desktop->key_down = true; }, true,
       unavailable +
           "Voxmerin не смог скопировать текст из-за зажатых клавиш. Отпустите их и нажмите горячее сочетание ещё раз.",
       0},
      {"the release is lost", [](Rig&) {}, false,
       unavailable +
           "Voxmerin не смог скопировать текст из-за зажатых клавиш. Отпустите их и нажмите горячее сочетание ещё раз.",
       0},
      {"no window has the focus", [](Rig& rig) { rig.desktop->focus(std::nullopt); }, true,
       unavailable + "Активное окно изменилось. Повторите действие.", 0},
      {"the copy fails",
       [](Rig& rig) { rig.copy = Err(key_output_error(KeyOutputErrorKind::clipboard_restore_failed, "gone")); }, true,
       "quick_add_replacement_failed: Не удалось скопировать выделение или восстановить буфер обмена.", 1},
      {"the page cannot be told", [](Rig& rig) { rig.core->emit_fails = true; }, true,
       "quick_add_replacement_failed: Не удалось передать выделение в автозамену.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.arrange(rig);
    rig.quick_add->start();
    if (c.release) rig.quick_add->set_hotkey_released();
    rig.join();
    // Compared as a whole list: exactly one notice, with no second one from a later step.
    EXPECT_EQ(rig.notices(), std::vector<std::string>{c.notice});
    EXPECT_EQ(rig.copies.load(), c.copies);
    EXPECT_FALSE(rig.quick_add->read_request());
    EXPECT_FALSE(rig.quick_add->busy()) << "the next press starts afresh";
    EXPECT_TRUE(rig.selection_claim_free());
  }
}

TEST(QuickAddReplacement, SwitchingWindowsBeforeTheKeysAreReleasedCancelsTheCopy) {
  Rig rig;
  // The held key keeps the read in its wait, so that the window can change before any copy is
  // made.
  rig.desktop->key_down = true;
  rig.quick_add->start();
  // Long enough for the read to begin waiting, and well under the 300 ms limit, after which the
  // notice would be the one about held keys.
  std::this_thread::sleep_for(30ms);
  rig.desktop->focus(2);
  // The hotkey's release is not sent at all: the change of window ends the wait by itself.
  rig.join();
  EXPECT_EQ(rig.notices(), std::vector<std::string>{
                               "quick_add_replacement_unavailable: Активное окно изменилось. Повторите действие."});
  EXPECT_EQ(rig.copies.load(), 0);
}

TEST(QuickAddReplacement, TheClaimKeepsADictationFromStartingDuringTheCopy) {
  Rig rig;
  rig.desktop->key_down = true;
  rig.quick_add->start();
  // The claim is visible as soon as start() returns, and the held key keeps the read from
  // finishing before it is looked at.
  EXPECT_TRUE(rig.state->view().text_selection_active);
  EXPECT_FALSE(rig.state->try_begin_text_selection());
  // Both are needed to let the read go on: no key down on the desktop, and the hotkey's own
  // release.
  rig.desktop->key_down = false;
  rig.quick_add->set_hotkey_released();
  rig.join();
  EXPECT_TRUE(rig.selection_claim_free());
  EXPECT_TRUE(rig.quick_add->read_request());
}

// A read that never runs still gives the claim back: a dictation can start.
TEST(QuickAddReplacement, AReadThatNeverRunsGivesTheClaimBack) {
  for (auto pool : {Rig::Pool::refuses, Rig::Pool::drops}) {
    SCOPED_TRACE(pool == Rig::Pool::refuses ? "refused" : "dropped");
    Rig rig;
    rig.pool = pool;
    rig.quick_add->start();
    // Neither mode creates a thread, so there is nothing to join, and the claim must be back by
    // the time start() returns.
    EXPECT_TRUE(rig.selection_claim_free());
    EXPECT_TRUE(rig.state->try_claim_idle_dictation());
    // A refusal is visible to start(), which can report it. A dropped task looked accepted, so for
    // that mode only the claim is checked.
    if (pool == Rig::Pool::refuses) {
      EXPECT_EQ(rig.notices(),
                std::vector<std::string>{"quick_add_replacement_failed: Не удалось получить выделение."});
      EXPECT_FALSE(rig.quick_add->busy());
    }
  }
}

}  // namespace
}  // namespace voxmerin::recording
