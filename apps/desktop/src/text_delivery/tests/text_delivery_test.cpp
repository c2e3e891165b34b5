/*
 * Checks deliveries from the call down to the keys sent, the clipboard contents, the log records
 * and the notices. The fixture runs the key output over a fake keyboard and clipboard, so held
 * keys and failing sends can be scripted, while the delivery's wait runs in real time. Tests with
 * several cases call SetUp again for each one; that renews the clipboard contents and the key
 * output but not the injector or the core, so those tests clear records and release keys
 * themselves. The plain tests at the end check the notices and options without the fixture.
 */
#include "voxmerin/text_delivery/text_delivery.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/key_output/keyboard_output.hpp"
#include "voxmerin/platform/fake_clipboard.hpp"
#include "voxmerin/platform/fake_keyboard_injector.hpp"

namespace voxmerin::text_delivery {
namespace {

using namespace std::chrono_literals;

// The real key output over the fake keyboard and clipboard.
struct Delivery : ::testing::Test {
  // Declared before the clipboard, which is built from it: members are initialised in the order of
  // their declaration.
  FakeClock clock;
  platform::FakeClipboard clipboard{clock};
  std::shared_ptr<platform::FakeKeyboardInjector> injector = std::make_shared<platform::FakeKeyboardInjector>();
  std::shared_ptr<KeyOutputHandle> key_output;
  testing::FakeCoreServices core;

  // Also called by hand between the cases of a test. It keeps the same injector, so keys still
  // held and sends already recorded carry over to the next case.
  void SetUp() override {
    // A known starting text: a test that finds "previous" at the end knows that the delivery left
    // no text of its own behind.
    clipboard.set_contents({{platform::FakeClipboard::kText, platform::fake_text_data("previous")}});
    KeyOutputPlatform p;
    p.injector = injector;
    p.clipboard = clipboard.factory();
    p.session_lock = platform::never_locked_session();
    // The default reporter drops what it hears; these tests judge a delivery by its result,
    // records and notices.
    key_output = new_key_output_handle(new_reporting_key_output([](KeyOutputError) {}, p));
  }

  Result<void, DeliveryFailure> deliver(std::string_view text, InsertionStrategy strategy,
                                        const CancelToken& cancel = {}, const std::atomic<bool>* released = nullptr) {
    // No restore delay, so a pasted text is still on the clipboard when the test looks. A null
    // `released` counts as a released hotkey.
    return deliver_text_insertion(core, *key_output, text, {std::nullopt, strategy}, cancel, released);
  }
  // The messages of one event in the order they were logged, so a comparison with a one-element
  // vector also proves that the record was written just once.
  std::vector<std::string> messages(std::string_view event) {
    std::vector<std::string> out;
    for (const auto& r : core.logs)
      if (r.event == event) out.push_back(r.message);
    return out;
  }
};

TEST_F(Delivery, EmptyTextIsDoneWithoutLogOrKeys) {
  EXPECT_TRUE(deliver("", InsertionStrategy::UnicodeOnly));
  EXPECT_TRUE(core.logs.empty());
  EXPECT_TRUE(injector->sends().empty());
}

// Covers the good end of a wait: Ctrl blocks typing, goes up after 300 ms, well within the limit
// of about two seconds, and the text goes out without a notice.
TEST_F(Delivery, ModifierReleasedDuringTheWaitLogsOneWaitingRecordThenTypes) {
  injector->hold(kVkCtrl);
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    injector->release(kVkCtrl);
  });
  auto done = deliver("Привет", InsertionStrategy::UnicodeOnly);
  // Joined before the assertions: an ASSERT that returned early would otherwise destroy a joinable
  // thread, which ends the program.
  releaser.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(messages("text_insertion_started"), std::vector<std::string>{"strategy=UnicodeOnly"});
  // Some thirty polls fit into the 300 ms, yet only the first refusal is logged.
  EXPECT_EQ(messages("text_insertion_waiting"), std::vector<std::string>{"strategy=UnicodeOnly; held=[Ctrl]"});
  EXPECT_EQ(messages("text_insertion_finished"), std::vector<std::string>{"strategy=UnicodeOnly; outcome=sent"});
  EXPECT_FALSE(injector->sends().empty());
  EXPECT_TRUE(core.notices.empty());
}

TEST_F(Delivery, PasteGoesThroughTheClipboard) {
  ASSERT_TRUE(deliver("текст", InsertionStrategy::ClipboardOnly));
  EXPECT_EQ(clipboard.text(), "текст");  // no restore delay: the text stays
  EXPECT_EQ(messages("text_insertion_finished"), std::vector<std::string>{"strategy=ClipboardOnly; outcome=sent"});
}

// Keys that stay down end the wait (typing minds Ctrl and Alt, a paste Alt,
// Shift and Win, both any other key) after about two seconds with the notice
// naming them; a held hotkey alone writes no waiting record.
TEST_F(Delivery, KeysHeldPastTheLimitFailWithTheirNotice) {
  struct Case {
    std::vector<std::uint16_t> held;
    std::vector<std::string> keys;  // held keys that are no modifiers
    // The hotkey flag alone, without a key held in the injector; it leads to the message that
    // names no key.
    bool hotkey_down;
    const char* message;
    const char* finished;
    std::size_t waiting_records;
    // Stands last with a default, so that only the paste cases have to name their strategy.
    InsertionStrategy strategy = InsertionStrategy::UnicodeOnly;
  } cases[] = {
      {{kVkCtrl, kVkAlt},
       {},
       false,
       "Не удалось вставить текст: зажаты клавиши Ctrl, Alt.",
       "strategy=UnicodeOnly; outcome=failed; kind=InputStateConflict; held=[Ctrl, Alt]",
       1},
      {{kVkAlt},
       {},
       false,
       "Не удалось вставить текст: зажата клавиша Alt.",
       "strategy=UnicodeOnly; outcome=failed; kind=InputStateConflict; held=[Alt]",
       1},
      {{},
       {},
       true,
       "Не удалось вставить текст: горячее сочетание ещё зажато.",
       "strategy=UnicodeOnly; outcome=failed; kind=InputStateConflict; held=[]",
       0},
      // Ctrl+Shift+V would be another shortcut: a paste waits for Shift too.
      {{kVkShift, kVkCtrl},
       {},
       false,
       "Не удалось вставить текст: зажата клавиша Shift.",
       "strategy=ClipboardOnly; outcome=failed; kind=InputStateConflict; held=[Shift]",
       1,
       InsertionStrategy::ClipboardOnly},
      // A letter, or the next dictation's hotkey, whose grab would take
      // Ctrl+V: named like a modifier.
      {{},
       {"A"},
       false,
       "Не удалось вставить текст: зажата клавиша A.",
       "strategy=ClipboardOnly; outcome=failed; kind=InputStateConflict; held=[A]",
       1,
       InsertionStrategy::ClipboardOnly},
      {{kVkCtrl},
       {"Space"},
       false,
       "Не удалось вставить текст: зажаты клавиши Ctrl, Space.",
       "strategy=UnicodeOnly; outcome=failed; kind=InputStateConflict; held=[Ctrl, Space]",
       1},
  };
  for (const auto& c : cases) {
    // Gives each case a fresh key output and "previous" on the clipboard. The core outlives it,
    // hence the clearing below; without that the counts of notices and records would add up over
    // the cases.
    SetUp();
    core.logs.clear();
    core.notices.clear();
    core.reports.clear();
    core.logged_errors.clear();
    for (auto vk : c.held) injector->hold(vk);
    for (const auto& key : c.keys) injector->hold_key(key);
    // Nobody changes the flag during the delivery, so a hotkey that is down stays down until the
    // limit.
    std::atomic<bool> released{!c.hotkey_down};
    const auto start = std::chrono::steady_clock::now();
    auto done = deliver("текст", c.strategy, {}, &released);
    const auto took = std::chrono::steady_clock::now() - start;
    // Released before the assertions, as the injector is shared by the cases: a key left down
    // would block the next case or appear in its message.
    for (auto vk : c.held) injector->release(vk);
    // Frees the keys pressed through hold_key, which are names such as "A" and not key codes.
    injector->release(platform::kAnyNonModifierKey);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), DeliveryFailure::reported);
    // The delivery gives up on the first round that ends at two seconds or later. The lower bound
    // catches a wait cut short, for example at one second; the upper one leaves room for a slow
    // machine.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 2600ms);
    ASSERT_EQ(core.notices.size(), 1u) << c.message;
    EXPECT_EQ(core.notices[0].message, c.message);
    EXPECT_EQ(core.notices[0].code, "text_insertion_failed");
    EXPECT_EQ(core.notices[0].kind, AppErrorKind::Expected);
    EXPECT_EQ(core.notices[0].recovery, "Отпустите клавиши и повторите вставку.");
    EXPECT_TRUE(core.reports.empty());  // expected: logged, not reported
    EXPECT_EQ(core.logged_errors.size(), 1u);
    // Zero for the case with only the hotkey down: no key check refuses there, so nothing calls
    // for a waiting record.
    EXPECT_EQ(messages("text_insertion_waiting").size(), c.waiting_records);
    EXPECT_EQ(messages("text_insertion_finished"), std::vector<std::string>{c.finished});
    // The refusal has to come before anything is sent, and a paste that was refused must not leave
    // its text on the clipboard.
    EXPECT_TRUE(injector->sends().empty());
    EXPECT_EQ(clipboard.text(), "previous");
  }
}

// A key that comes down between the delivery's check and the first key
// going out (the next dictation's hotkey pressed while the clipboard is being
// prepared) stops the insertion before anything is sent: the delivery waits
// for it like for a key held from the start, then inserts the text once.
TEST_F(Delivery, AKeyPressedJustAfterTheCheckIsWaitedForLikeOneHeldBefore) {
  for (InsertionStrategy strategy : {InsertionStrategy::ClipboardOnly, InsertionStrategy::UnicodeOnly}) {
    SetUp();
    core.logs.clear();
    core.notices.clear();
    const std::string name(insertion_strategy_name(strategy));
    // The injector keeps its sends from one strategy to the next, so the count is taken relative
    // to this: the first strategy goes from 0 to 2, the second from 2 to 4.
    const std::size_t sent_before = injector->sends().size();
    // Scripts a send in which nothing goes out because a key that is no modifier is down. No key
    // is held in the injector itself, so the next try gets through.
    injector->script_send({0, 0, {platform::kAnyNonModifierKey}});
    auto done = deliver("текст", strategy);
    ASSERT_TRUE(done) << name;
    // The brackets are empty because this refusal brings no key name with it; the record is still
    // written, since the insertion itself was refused.
    EXPECT_EQ(messages("text_insertion_waiting"), std::vector<std::string>{"strategy=" + name + "; held=[]"});
    EXPECT_EQ(messages("text_insertion_finished"), std::vector<std::string>{"strategy=" + name + "; outcome=sent"});
    EXPECT_TRUE(core.notices.empty()) << name;
    // The refused burst and the one that went out.
    EXPECT_EQ(injector->sends().size(), sent_before + 2) << name;
    if (strategy == InsertionStrategy::ClipboardOnly) {
      EXPECT_EQ(clipboard.text(), "текст");
    }
  }
}

// A modifier that came down while Ctrl+V went out may have made it another
// shortcut: the delivery fails with its notice instead of reporting "sent",
// and does not paste a second time.
TEST_F(Delivery, AModifierMetByThePasteFailsTheDelivery) {
  // Here the burst does go out and Shift is met on the way, so this is no refusal that could be
  // tried again.
  injector->script_send({4, 0, {kVkShift}});
  auto done = deliver("текст", InsertionStrategy::ClipboardOnly);
  ASSERT_FALSE(done);
  // One send proves that there was no second try, although the error kind is the same as for keys
  // held from the start.
  EXPECT_EQ(injector->sends().size(), 1u);
  EXPECT_EQ(done.error(), DeliveryFailure::reported);
  // Without a waiting record in between: the delivery fails at once instead of running to the time
  // limit.
  EXPECT_EQ(messages("text_insertion_finished"), std::vector<std::string>{"strategy=ClipboardOnly; outcome=failed; "
                                                                          "kind=InputStateConflict; held=[Shift]"});
  ASSERT_EQ(core.notices.size(), 1u);
  EXPECT_EQ(core.notices[0].message, "Не удалось вставить текст: зажата клавиша Shift.");
  EXPECT_EQ(core.notices[0].recovery, "Отпустите клавиши и повторите вставку.");
}

// Alt blocks the paste, so the delivery is still waiting when the stop comes after 200 ms, long
// before the limit would turn it into a failure. Both ways of stopping have to give the same quiet
// end.
TEST_F(Delivery, CancelOrShutdownDuringTheWaitEndsQuietly) {
  for (bool by_shutdown : {false, true}) {
    SetUp();
    core.logs.clear();
    injector->hold(kVkAlt);
    // Made anew in each round, so a request from one round cannot stop the next.
    const CancelToken cancel;
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      if (by_shutdown) {
        // The delivery reads this state on the test's thread at the same moment, so the change is
        // made under the fake core's lock.
        core.locked([&] { core.shutting = true; });
      } else {
        cancel.request();
      }
    });
    auto done = deliver("текст", InsertionStrategy::ClipboardOnly, cancel);
    stopper.join();
    injector->release(kVkAlt);
    // The core is shared by the rounds; left set, the flag would cancel any later delivery at its
    // first look. The other thread has been joined, so no lock is needed.
    core.shutting = false;
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), DeliveryFailure::cancelled);
    EXPECT_EQ(messages("text_insertion_finished"),
              std::vector<std::string>{"strategy=ClipboardOnly; outcome=cancelled"});
    EXPECT_TRUE(core.notices.empty());
    EXPECT_EQ(clipboard.text(), "previous");
  }
}

// The counterpart of the held keys: these failures end the delivery on the first try, and besides
// the notice they produce a report.
TEST_F(Delivery, InsertionFailuresAreReportedAndShownOnce) {
  struct Case {
    InsertionStrategy strategy;
    // Run after SetUp, so the fault meets the delivery and not the preparation of the clipboard.
    std::function<void()> arrange;
    const char* message;
    const char* kind;
  } cases[] = {
      {InsertionStrategy::ClipboardOnly, [&] { clipboard.script([](auto& s) { s.fail_opens = 1000; }); },
       "Не удалось подготовить буфер обмена для вставки.", "ClipboardOpenFailed"},
      {InsertionStrategy::UnicodeOnly,
       [&] {
         injector->script_send({1, 0});
       },
       "Текст мог вставиться частично.", "PartialSendInput"},
  };
  for (const auto& c : cases) {
    SetUp();
    core.logs.clear();
    core.notices.clear();
    core.reports.clear();
    c.arrange();
    auto done = deliver("текст", c.strategy);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), DeliveryFailure::reported);
    ASSERT_EQ(core.notices.size(), 1u);
    EXPECT_EQ(core.notices[0].message, c.message);
    // Held keys give Expected; these kinds give Unexpected, which goes together with the report
    // and its event id.
    EXPECT_EQ(core.notices[0].kind, AppErrorKind::Unexpected);
    ASSERT_EQ(core.reports.size(), 1u);  // to crash monitoring
    EXPECT_EQ(core.reports[0].first, "text_insertion_failed");
    // The id comes from the report made just before, which ties what the user sees to what was
    // reported.
    EXPECT_EQ(core.notices[0].eventId, "event-1");
    ASSERT_EQ(messages("text_insertion_finished").size(), 1u);
    // Only the kind is searched for, so the case does not depend on the rest of the record.
    EXPECT_NE(messages("text_insertion_finished")[0].find(std::string("kind=") + c.kind), std::string::npos);
  }
}

// Samples the groups of the switch: two kinds that share the preparation message, the restore
// failure, and two kinds that fall to the default. Held keys and a partial send are covered by the
// deliveries above.
TEST(DeliveryNotice, EachKindHasItsMessageAndRecovery) {
  const std::string prepare = "Не удалось подготовить буфер обмена для вставки.";
  struct Case {
    KeyOutputErrorKind kind;
    std::string message, recovery;
  } cases[] = {
      {KeyOutputErrorKind::clipboard_window_create_failed, prepare,
       "Повторите вставку. Если ошибка повторяется, выберите симуляцию ввода в настройках."},
      {KeyOutputErrorKind::clipboard_verify_failed, prepare,
       "Повторите вставку. Если ошибка повторяется, выберите симуляцию ввода в настройках."},
      {KeyOutputErrorKind::clipboard_restore_failed, "Не удалось восстановить содержимое буфера обмена.",
       "Проверьте вставленный текст. При необходимости скопируйте прежнее содержимое буфера снова."},
      {KeyOutputErrorKind::send_input_failed, "Не удалось отправить текст в приложение.",
       "Выберите поле ввода и повторите вставку."},
      {KeyOutputErrorKind::unicode_typing_failed, "Не удалось отправить текст в приложение.",
       "Выберите поле ввода и повторите вставку."},
  };
  for (const auto& c : cases) {
    // The detail "x" must not reach the user: message and recovery depend on the kind alone.
    auto notice = delivery_failure_notice(KeyOutputError(c.kind, "x"));
    EXPECT_EQ(notice.message, c.message) << key_output_error_kind_name(c.kind);
    EXPECT_EQ(notice.recovery, c.recovery) << key_output_error_kind_name(c.kind);
  }
}

// Goes through all four combinations of mode and saving. Saving changes the strategy for the
// keyboard only, but it drops the restore for both modes.
TEST(DeliveryOptions, FollowTheInsertionSettings) {
  struct Case {
    TextInsertionMode mode;
    bool save;
    InsertionStrategy strategy;
    std::optional<std::chrono::nanoseconds> restore;
  } cases[] = {
      {TextInsertionMode::Clipboard, false, InsertionStrategy::ClipboardOnly, 750ms},
      {TextInsertionMode::Keyboard, false, InsertionStrategy::UnicodeOnly, 750ms},
      {TextInsertionMode::Clipboard, true, InsertionStrategy::ClipboardOnly, std::nullopt},
      {TextInsertionMode::Keyboard, true, InsertionStrategy::UnicodeAndClipboard, std::nullopt},
  };
  for (const auto& c : cases) {
    DesktopSettings settings = default_desktop_settings();
    settings.textInsertionMode = c.mode;
    settings.saveToClipboard = c.save;
    // Set in each case, also where saving is on, to show that the delay is then ignored and not
    // merely missing.
    settings.clipboardRestoreDelayMs = 750;
    auto options = text_delivery_options_from_settings(settings);
    EXPECT_EQ(options.strategy, c.strategy);
    // Compares the optionals as a whole, so "no restore" differs from a delay of zero.
    EXPECT_EQ(options.restore_delay, c.restore);
  }
}

// Uses two separate cores, so the first half can prove that a timeout leaves neither a notice nor
// a report behind.
TEST(TextContextIssueNotice, FallbacksAreLoggedAndHelperFailuresShown) {
  testing::FakeCoreServices quiet;
  report_text_context_issue(quiet, {TextContextIssueKind::Timeout, "text_context_timeout"});
  ASSERT_EQ(quiet.logs.size(), 1u);
  EXPECT_EQ(quiet.logs[0].event, "text_context_fallback");
  EXPECT_EQ(quiet.logs[0].message, "kind=Timeout; code=text_context_timeout");
  EXPECT_TRUE(quiet.notices.empty());
  EXPECT_TRUE(quiet.reports.empty());

  testing::FakeCoreServices shown;
  report_text_context_issue(shown, {TextContextIssueKind::Crash, "text_context_helper_crashed"});
  ASSERT_EQ(shown.reports.size(), 1u);
  // The report carries kind and code, while the notice below shows only the general text; the
  // event id links the two.
  EXPECT_EQ(shown.reports[0], std::make_pair(std::string("text_context_helper_failed"),
                                             std::string("kind=Crash; code=text_context_helper_crashed")));
  ASSERT_EQ(shown.notices.size(), 1u);
  EXPECT_EQ(shown.notices[0].code, "text_context_helper_failed");
  EXPECT_EQ(shown.notices[0].message, "Не удалось определить контекст ввода.");
  EXPECT_EQ(shown.notices[0].recovery, "Текст вставлен без учёта контекста. Попробуйте ещё раз.");
  EXPECT_EQ(shown.notices[0].eventId, "event-1");
}

}  // namespace
}  // namespace voxmerin::text_delivery
