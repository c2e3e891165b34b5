/*
 * Checks how text and shortcuts become key events, and what KeyboardOutput does when keys are
 * held, a send falls short or the session is locked. The free functions typing_events and
 * shortcut_events are tested on their own; the fixture then sends through a fake injector whose
 * results are scripted one send at a time. Scripted results give the number of events sent, an OS
 * error code and the keys found down meanwhile. Tests compare both the returned error and the list
 * of sends, as a refusal must leave that list unchanged.
 */
#include <gtest/gtest.h>

#include "voxmerin/key_output/keyboard_output.hpp"
#include "voxmerin/platform/fake_keyboard_injector.hpp"

namespace voxmerin {
namespace {

using platform::FakeKeyboardInjector;
using platform::FakeSessionLockState;
using platform::SendResult;

constexpr KeyEvent vk_down(std::uint16_t v) { return {KeyAction::VkDown, v}; }
constexpr KeyEvent vk_up(std::uint16_t v) { return {KeyAction::VkUp, v}; }
constexpr KeyEvent u_down(std::uint16_t v) { return {KeyAction::UnicodeDown, v}; }
constexpr KeyEvent u_up(std::uint16_t v) { return {KeyAction::UnicodeUp, v}; }

// Shared by the three spellings of a line break. Shift goes down before Enter and up after it, so
// Enter is pressed and released within Shift.
const std::vector<KeyEvent> kAShiftEnterB = {u_down('a'), u_up('a'),   vk_down(0x10), vk_down(0x0D),
                                             vk_up(0x0D), vk_up(0x10), u_down('b'),   u_up('b')};

// The injector and the lock state are shared with the keyboard under test, so a test can hold
// keys, script results or lock the session between two calls.
struct KeyboardFixture : ::testing::Test {
  std::shared_ptr<FakeKeyboardInjector> injector = std::make_shared<FakeKeyboardInjector>();
  std::shared_ptr<FakeSessionLockState> lock = std::make_shared<FakeSessionLockState>();
  KeyboardOutput keyboard{injector, lock};
};

TEST(TypingEvents, LineBreaksAreShiftEnterAndSurrogatesAreSentUnitByUnit) {
  // CR LF counts as one break: two events for a, four for Shift+Enter and two for b, eight in all.
  EXPECT_EQ(typing_events("a\r\nb"), kAShiftEnterB);
  EXPECT_EQ(typing_events("a\rb"), kAShiftEnterB);
  EXPECT_EQ(typing_events("a\nb"), kAShiftEnterB);
  // A CR at the very end, with no LF to look at behind it, still gives a full break: 2 + 4 events,
  // the last one releasing Shift.
  auto lone_cr = typing_events("x\r");
  ASSERT_EQ(lone_cr.size(), 6u);
  EXPECT_EQ(lone_cr.back(), vk_up(0x10));
  // 0x1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
  // 0x200, give 0xDE00; each unit gets its own down and up.
  EXPECT_EQ(typing_events("\xF0\x9F\x98\x80"),  // U+1F600
            (std::vector<KeyEvent>{u_down(0xD83D), u_up(0xD83D), u_down(0xDE00), u_up(0xDE00)}));
  EXPECT_EQ(typing_events("\t"), (std::vector<KeyEvent>{u_down('\t'), u_up('\t')}));
}

TEST(ShortcutEvents, MapKeysAndRejectUnsupportedCharacters) {
  auto ctrl_a = shortcut_events(ctrl_shortcut(ShortcutKey::character(U'a')));
  ASSERT_TRUE(ctrl_a);
  // A lower-case a maps to key 0x41, the code of the upper-case letter, and adds no Shift.
  EXPECT_EQ(*ctrl_a, (std::vector<KeyEvent>{vk_down(0x11), vk_down(0x41), vk_up(0x41), vk_up(0x11)}));
  auto enter = shortcut_events(ctrl_shortcut(ShortcutKey::named(ShortcutKey::Named::Enter)));
  EXPECT_EQ(*enter, (std::vector<KeyEvent>{vk_down(0x11), vk_down(0x0D), vk_up(0x0D), vk_up(0x11)}));
  // Modifiers go down in the order listed and come up in reverse, around the target key.
  auto three = shortcut_events(
      KeyShortcut{{Modifier::Ctrl, Modifier::Shift, Modifier::Win}, ShortcutKey::named(ShortcutKey::Named::End)});
  EXPECT_EQ(*three, (std::vector<KeyEvent>{vk_down(0x11), vk_down(0x10), vk_down(0x5B), vk_down(0x23), vk_up(0x23),
                                           vk_up(0x5B), vk_up(0x10), vk_up(0x11)}));
  auto plus = shortcut_events(ctrl_shortcut(ShortcutKey::character(U'+')));
  ASSERT_FALSE(plus);
  EXPECT_EQ(plus.error().kind, KeyOutputErrorKind::invalid_shortcut);
  EXPECT_EQ(plus.error().message, "unsupported shortcut character: +");
  auto cyrillic = shortcut_events(ctrl_shortcut(ShortcutKey::character(U'я')));
  EXPECT_EQ(cyrillic.error().message, "unsupported shortcut character: я");
}

TEST_F(KeyboardFixture, ModifierCheckExaminesTheKeysOfTheStrategy) {
  // The keys held, in any order, and the modifiers that should be named. These come in a fixed
  // order, Ctrl, Alt, Shift, Win, whatever the order of holding, and the two Win keys 0x5B and
  // 0x5C are named as one. Typing is not blocked by Shift or Win, a paste is not blocked by Ctrl.
  struct Case {
    std::vector<std::uint16_t> held;
    InsertionStrategy strategy;
    std::vector<Modifier> blocking;
  };
  const Case cases[] = {
      {{0x10}, InsertionStrategy::UnicodeOnly, {}},
      {{0x11}, InsertionStrategy::UnicodeOnly, {Modifier::Ctrl}},
      {{0x12, 0x11}, InsertionStrategy::UnicodeAndClipboard, {Modifier::Ctrl, Modifier::Alt}},
      {{0x11}, InsertionStrategy::ClipboardOnly, {}},
      {{0x11, 0x10}, InsertionStrategy::ClipboardOnly, {Modifier::Shift}},  // Ctrl+Shift+V is no paste
      {{0x5C}, InsertionStrategy::ClipboardOnly, {Modifier::Win}},
      {{0x5B, 0x12}, InsertionStrategy::ClipboardOnly, {Modifier::Alt, Modifier::Win}},
      {{0x5C, 0x10, 0x5B, 0x12}, InsertionStrategy::ClipboardOnly, {Modifier::Alt, Modifier::Shift, Modifier::Win}},
      {{0x5B}, InsertionStrategy::UnicodeOnly, {}},
  };
  for (const Case& c : cases) {
    // The injector keeps its held keys from case to case, so they are all released first.
    for (std::uint16_t vk : {0x10, 0x11, 0x12, 0x5B, 0x5C}) injector->release(vk);
    for (std::uint16_t vk : c.held) injector->hold(vk);
    auto checked = keyboard.check_modifiers(c.strategy);
    if (c.blocking.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, KeyOutputErrorKind::input_state_conflict);
      EXPECT_EQ(checked.error().message, "insertion modifiers are held");
      EXPECT_EQ(checked.error().held_modifiers, c.blocking);
    }
  }
  // A held key that is no modifier (the hotkey of the next dictation) blocks
  // both, naming no modifier.
  injector->release(0x5B);
  injector->release(0x5C);
  injector->release(0x10);
  injector->release(0x12);
  injector->hold(platform::kAnyNonModifierKey);
  for (auto strategy : {InsertionStrategy::ClipboardOnly, InsertionStrategy::UnicodeOnly}) {
    auto checked = keyboard.check_modifiers(strategy);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind, KeyOutputErrorKind::input_state_conflict);
    // An empty list does not mean that nothing was blocking; callers have to go by the error
    // itself.
    EXPECT_TRUE(checked.error().held_modifiers.empty());
  }
}

TEST_F(KeyboardFixture, TypingWithCtrlHeldSendsNothingAndWithShiftHeldTypes) {
  injector->hold(0x11);
  auto refused = keyboard.type_text("ab");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().held_modifiers, std::vector<Modifier>{Modifier::Ctrl});
  EXPECT_TRUE(injector->sends().empty());
  injector->release(0x11);
  injector->hold(0x10);
  EXPECT_TRUE(keyboard.type_text("ab"));
  ASSERT_EQ(injector->sends().size(), 1u);
  // Both characters go out in one send of 2 x 2 events.
  EXPECT_EQ(injector->sends()[0].size(), 4u);
  // Empty text succeeds without reaching the injector, so the count stays at one.
  EXPECT_TRUE(keyboard.type_text(""));
  EXPECT_EQ(injector->sends().size(), 1u);
}

// The check and the burst are one step of the injector: a key held before
// it refuses the burst, a key that came down while it went out fails it.
TEST_F(KeyboardFixture, CtrlVMindsShiftAndAKeyPressedMeanwhileFailsIt) {
  injector->hold(0x10);
  auto refused = keyboard.send_ctrl_v();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KeyOutputErrorKind::input_state_conflict);
  EXPECT_EQ(refused.error().message, "insertion modifiers are held");
  EXPECT_EQ(refused.error().held_modifiers, std::vector<Modifier>{Modifier::Shift});
  EXPECT_TRUE(injector->sends().empty());
  injector->release(0x10);

  // All four events went out, yet Shift was found down meanwhile. The call fails even so, because
  // the application may have seen another shortcut than Ctrl+V.
  injector->script_send({4, 0, {0x10}});
  auto met = keyboard.send_ctrl_v();
  ASSERT_FALSE(met);
  EXPECT_EQ(met.error().kind, KeyOutputErrorKind::input_state_conflict);
  EXPECT_EQ(met.error().message, "modifiers were pressed while the input was sent");
  EXPECT_EQ(met.error().held_modifiers, std::vector<Modifier>{Modifier::Shift});

  // Typing stopped before a later chunk by a held Ctrl: partly typed.
  injector->script_send({2, 0, {0x11}});
  auto partial = keyboard.type_text("ab");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, KeyOutputErrorKind::partial_send_input);
  EXPECT_EQ(partial.error().held_modifiers, std::vector<Modifier>{Modifier::Ctrl});

  EXPECT_TRUE(keyboard.send_ctrl_v());
  // The three are the disturbed Ctrl+V, the partial typing and the last Ctrl+V. The refused one
  // sent nothing, and the partial typing needed no release: its two events were the down and up of
  // a.
  EXPECT_EQ(injector->sends().size(), 3u);
}

TEST_F(KeyboardFixture, ShortcutWithAnyModifierHeldIsRefusedButCharacterErrorsComeFirst) {
  injector->hold(0x10);
  // Shift is held here as well, but the events are built before the held keys are looked at, so
  // the unsupported character is what gets reported.
  auto plus = keyboard.send_shortcut(ctrl_shortcut(ShortcutKey::character(U'+')));
  EXPECT_EQ(plus.error().message, "unsupported shortcut character: +");
  auto held = keyboard.send_shortcut(ctrl_shortcut(ShortcutKey::character(U'a')));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, KeyOutputErrorKind::input_state_conflict);
  EXPECT_EQ(held.error().message, "Ctrl, Alt, Shift, or Win is already pressed");
  // Unlike the insertion checks, a refused shortcut names the keys only in its message and leaves
  // the list empty.
  EXPECT_TRUE(held.error().held_modifiers.empty());
  EXPECT_TRUE(injector->sends().empty());
}

TEST_F(KeyboardFixture, PartialTypingReleasesHeldKeysAndNotesAFailedRelease) {
  // Three of eight events means a down, a up, Shift down. Shift is then the only key left pressed,
  // so the release that follows is a single Shift up; without it the user's next keys would be
  // shifted.
  injector->script_send({3, 0});
  auto partial = keyboard.type_text("a\r\nb");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind, KeyOutputErrorKind::partial_send_input);
  EXPECT_EQ(partial.error().message, "SendInput sent 3 of 8 input events");
  auto sends = injector->sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1], std::vector<KeyEvent>{vk_up(0x10)});

  injector->script_send({3, 0});
  // The second result is for the release. Its failure does not replace the first error: the kind
  // stays partial_send_input, the note is joined to the message and the release error is attached
  // as cause.
  injector->script_send({0, 87});
  auto noted = keyboard.type_text("a\r\nb");
  ASSERT_FALSE(noted);
  EXPECT_EQ(key_output_error_display(noted.error()),
            "PartialSendInput: SendInput sent 3 of 8 input events; best-effort native key release failed: "
            "SendInput did not send any input events; caused by: SendInputFailed: SendInput did not send any "
            "input events (os error 87)");
}

TEST_F(KeyboardFixture, TypingThatSendsNothingIsWrappedThreeDeep) {
  // With nothing sent, the OS code shows on the middle error only, not on the outermost or the
  // innermost one.
  injector->script_send({0, 5});
  auto failed = keyboard.type_text("a");
  ASSERT_FALSE(failed);
  EXPECT_EQ(key_output_error_display(failed.error()),
            "UnicodeTypingFailed: SendInput did not send any input events; caused by: UnicodeTypingFailed: "
            "SendInput did not send any input events (os error 5); caused by: SendInputFailed: SendInput did "
            "not send any input events");
}

TEST_F(KeyboardFixture, PartlySentShortcutReleasesItsModifiers) {
  injector->script_send({2, 0});  // Ctrl down, C down
  auto partial = keyboard.send_shortcut(ctrl_shortcut(ShortcutKey::character(U'C')));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message, "SendInput sent 2 of 4 input events");
  auto sends = injector->sends();
  ASSERT_EQ(sends.size(), 2u);
  // The keys still down are released in reverse order, C before Ctrl.
  EXPECT_EQ(sends[1], (std::vector<KeyEvent>{vk_up(0x43), vk_up(0x11)}));

  // Sending nothing gives a chain two deep here, one less than for typing, and no OS code is shown
  // when it is 0.
  injector->script_send({0, 0});
  auto none = keyboard.send_ctrl_v();
  EXPECT_EQ(key_output_error_display(none.error()),
            "SendInputFailed: SendInput did not send any input events; caused by: SendInputFailed: SendInput did "
            "not send any input events");
}

TEST_F(KeyboardFixture, NothingIsInjectedWhileTheSessionIsLocked) {
  // Both calls are refused before the injector is reached. The kind tells which of them it was,
  // unicode_typing_failed or send_input_failed.
  lock->set_locked(true);
  auto typed = keyboard.type_text("a");
  auto pasted = keyboard.send_ctrl_v();
  EXPECT_TRUE(injector->sends().empty());
  EXPECT_EQ(typed.error().kind, KeyOutputErrorKind::unicode_typing_failed);
  EXPECT_EQ(pasted.error().kind, KeyOutputErrorKind::send_input_failed);
  EXPECT_EQ(pasted.error().os_code, 13);
  // The lock is looked at again on the next call, so the same keyboard works once it is lifted.
  lock->set_locked(false);
  EXPECT_TRUE(keyboard.send_ctrl_v());
  EXPECT_EQ(injector->sends().size(), 1u);
}

}  // namespace
}  // namespace voxmerin
