/*
 * Drives HookMatcher with scripted keys, buttons and heartbeats at chosen times, and compares
 * after each step the swallow answer and the events it emitted. Small builders make the steps, and
 * play feeds them in order to one matcher, so the keys held by earlier steps decide what later
 * ones give. Both script tables build a fresh matcher per case, so cases share no held keys. The
 * last test checks the translation of key names and bindings without a matcher.
 */
#include <gtest/gtest.h>

#include "voxmerin/hotkey_listener/hook_matcher.hpp"

namespace voxmerin {
namespace {

using namespace std::chrono_literals;

// The four flags are positional, so swapping two of them still compiles and silently tests another
// combination. Passing nullopt as key makes a modifier-only binding.
HotkeyBinding binding(bool ctrl, bool alt, bool shift, bool win, std::optional<std::string> key) {
  return {ctrl, alt, shift, win, std::move(key)};
}
const HotkeyBinding kCtrlSpace = binding(true, false, false, false, "Space");

// One step of a script: a key or a button, and what the matcher must answer.
struct Step {
  // Selects the fields that play reads: vk and extended for a key, button_id for a button, down
  // for both. A beat uses just the time and the expected events.
  enum { key, button, beat } what = key;
  std::uint32_t vk = 0;
  bool down = true;
  bool extended = false;
  std::optional<HookMouseButton> button_id;
  bool swallow = false;
  std::vector<HookEvent> events;
  // Offset from the start of the script, not from the previous step. Once a script has moved on to
  // 4 s, its later steps must give their time too, or they would run at 0 s again.
  std::chrono::seconds at{0};
};

Step key_at(std::uint32_t v, bool is_down, bool extended, bool swallow, std::vector<HookEvent> events,
            std::chrono::seconds at = 0s) {
  Step s;
  s.what = Step::key;
  s.vk = v;
  s.down = is_down;
  s.extended = extended;
  s.swallow = swallow;
  s.events = std::move(events);
  s.at = at;
  return s;
}
Step down(std::uint32_t v, bool swallow = false, std::vector<HookEvent> events = {}) {
  return key_at(v, true, false, swallow, std::move(events));
}
Step up(std::uint32_t v, bool swallow = false, std::vector<HookEvent> events = {}) {
  return key_at(v, false, false, swallow, std::move(events));
}
// The extended flag separates keys that share a virtual-key code, such as End and the keypad End,
// both 0x23, or the left and right Ctrl when reported as generic Control.
Step ext(std::uint32_t v, bool is_down, bool swallow, std::vector<HookEvent> events = {}) {
  return key_at(v, is_down, true, swallow, std::move(events));
}
Step mouse(HookMouseButton b, bool is_down, bool swallow, std::vector<HookEvent> events = {}) {
  Step s;
  s.what = Step::button;
  s.button_id = b;
  s.down = is_down;
  s.swallow = swallow;
  s.events = std::move(events);
  return s;
}
// Leaves swallow false and events empty, so a beat step also demands that the heartbeat brings out
// no event besides itself.
Step beat(std::chrono::seconds at) {
  Step s;
  s.what = Step::beat;
  s.at = at;
  return s;
}

// A failed EXPECT lets the script go on, so one wrong step can make later ones fail as well; the
// first reported step is the one to look at.
void play(HookMatcher& matcher, const std::vector<Step>& steps) {
  const MonotonicTime start{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Starts empty for each step, so an event counts only if the matcher emits it during that very
    // call.
    std::vector<HookEvent> seen;
    auto sink = [&](HookEvent e) { seen.push_back(std::move(e)); };
    bool swallowed = false;
    // Time comes from the script alone; no real clock is read, which lets the 5 s rule be tested
    // without waiting.
    const auto now = start + step.at;
    if (step.what == Step::key) swallowed = matcher.on_key({step.vk, step.extended, step.down}, now, sink);
    if (step.what == Step::button) swallowed = matcher.on_mouse({step.button_id, step.down}, now, sink);
    if (step.what == Step::beat) matcher.on_heartbeat(now, sink);
    if (step.what == Step::beat) {
      ASSERT_FALSE(seen.empty());
      seen.pop_back();  // the heartbeat itself
    }
    EXPECT_EQ(swallowed, step.swallow) << "step " << i;
    EXPECT_EQ(seen, step.events) << "step " << i;
  }
}

constexpr std::uint32_t kSpace = 0x20, kK = 'K', kEnd = 0x23, kApps = 0x5D;
// Slot 0 is the primary binding, the one that nearly all the listening scripts press.
const auto P0 = HookEvent::pressed(0), R0 = HookEvent::released(0);

TEST(HookMatcher, ListeningScripts) {
  struct Case {
    const char* name;
    HotkeyBinding primary;
    std::optional<HotkeyBinding> extra;
    std::vector<Step> steps;
  };
  // The last two scripts pin the limit for forgotten modifiers. In the first, the last input is at
  // 4 s and the beat at 9 s, a gap of exactly 5 s, so Ctrl is dropped and Space passes. In the
  // second, input at 3 s and a beat at 7 s leave 4 s, so Ctrl still counts and Space fires.
  const std::vector<Case> cases = {
      {"hold gives one press, repeats swallowed, release passes",
       kCtrlSpace,
       std::nullopt,
       {down(vk::kLControl), down(kSpace, true, {P0}), down(kSpace, true), up(kSpace, false, {R0}), up(vk::kLControl)}},
      {"extra modifiers allowed with the primary alone",
       kCtrlSpace,
       std::nullopt,
       {down(vk::kLControl), down(vk::kLShift), down(kSpace, true, {P0})}},
      {"exact match once an extra exists",
       kCtrlSpace,
       binding(false, true, false, false, "K"),
       {down(vk::kLControl), down(vk::kLShift), down(kSpace, false)}},
      {"Ctrl released first ends the press; the later Space up passes silently",
       kCtrlSpace,
       std::nullopt,
       {down(vk::kRControl), down(kSpace, true, {P0}), up(vk::kRControl, false, {R0}), up(kSpace, false)}},
      {"Ctrl+Mouse4: button up after the Ctrl release is swallowed without an event",
       binding(true, false, false, false, "Mouse4"),
       std::nullopt,
       {down(vk::kLControl), mouse(HookMouseButton::x1, true, true, {P0}), up(vk::kLControl, false, {R0}),
        mouse(HookMouseButton::x1, false, true)}},
      {"mouse binding press and release",
       binding(false, false, false, false, "MouseMiddle"),
       std::nullopt,
       {mouse(HookMouseButton::middle, true, true, {P0}), mouse(HookMouseButton::middle, false, true, {R0})}},
      {"modifier-only Ctrl+Win fires on the second key",
       binding(true, false, false, true, std::nullopt),
       std::nullopt,
       {down(vk::kLControl), down(vk::kLWin, true, {P0}), up(vk::kLWin, false, {R0})}},
      {"NumpadEnd and End share one code",
       binding(true, false, false, false, "NumpadEnd"),
       std::nullopt,
       {down(vk::kLControl), ext(kEnd, true, true, {P0})}},
      {"generic Control with the extended flag is the right Ctrl",
       kCtrlSpace,
       std::nullopt,
       {ext(vk::kControl, true, false), down(kSpace, true, {P0}), ext(vk::kControl, false, false, {R0})}},
      {"missing modifier: nothing", kCtrlSpace, std::nullopt, {down(kSpace), up(kSpace)}},
      {"stale Ctrl forgotten by the heartbeat after 5 s without input",
       kCtrlSpace,
       std::nullopt,
       {down(vk::kLControl), beat(4s), key_at(kK, true, false, false, {}, 4s), beat(9s),
        key_at(kSpace, true, false, false, {}, 9s)}},
      {"input within 5 s keeps the Ctrl",
       kCtrlSpace,
       std::nullopt,
       {down(vk::kLControl), key_at(kK, true, false, false, {}, 3s), beat(7s),
        key_at(kSpace, true, false, true, {P0}, 7s)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto matcher = HookMatcher::listening(c.primary, c.extra, std::nullopt);
    ASSERT_TRUE(matcher);
    play(*matcher, c.steps);
  }
}

// A slot is the position of the argument, not the index in entries: with no first extra, F13 sits
// at index 1 but reports slot 2. It also counts as an extra, so the primary becomes exact. 0x7C is
// F13, twelve above F1 at 0x70.
TEST(HookMatcher, SlotsFollowTheBindingPositions) {
  auto matcher = HookMatcher::listening(kCtrlSpace, std::nullopt, binding(false, false, false, false, "F13"));
  ASSERT_TRUE(matcher);
  ASSERT_EQ(matcher->entries().size(), 2u);
  EXPECT_EQ(matcher->entries()[1].slot, 2);
  EXPECT_TRUE(matcher->entries()[0].exact);
  play(*matcher, {down(0x7C, true, {HookEvent::pressed(2)}), up(0x7C, false, {HookEvent::released(2)})});
}

TEST(HookMatcher, CaptureScripts) {
  auto cap = [](std::optional<std::string> key, HookModifiers m) { return HookEvent::captured(std::move(key), m); };
  struct Case {
    const char* name;
    // Modifiers already down when the capture begins; they count although the script has no down
    // step for them.
    HookModifiers initially;
    std::vector<Step> steps;
  };
  // A key or button is reported on its down, modifiers alone only when one is released. The
  // extended flag works in opposite ways: 0x0D with it is NumpadEnter, while 0x23 without it is
  // NumpadEnd. In the last script the Alt release voids the pending Ctrl, so the Ctrl release
  // reports nothing and Q comes out without modifiers.
  const std::vector<Case> cases = {
      {"modifiers only: Ctrl, Shift, Shift up",
       {},
       {down(vk::kLControl, true), down(vk::kRShift, true),
        up(vk::kRShift, false, {cap({}, {true, false, true, false})})}},
      {"Ctrl then K", {}, {down(vk::kLControl, true), down(kK, true, {cap("K", {true})})}},
      {"a key without a name passes", {}, {down(kApps, false), up(kApps, false)}},
      {"middle button with a held modifier",
       {false, true},
       {mouse(HookMouseButton::middle, true, true, {cap("MouseMiddle", {false, true})})}},
      {"held at start counts", {true}, {down(kK, true, {cap("K", {true})})}},
      {"End with the extended flag", {}, {ext(kEnd, true, true, {cap("End", {})})}},
      {"End without it is the keypad key", {}, {down(kEnd, true, {cap("NumpadEnd", {})})}},
      {"keypad Enter", {}, {ext(0x0D, true, true, {cap("NumpadEnter", {})})}},
      {"F-keys", {}, {down(0x87, true, {cap("F24", {})})}},
      {"only the first combination; later downs still swallowed",
       {},
       {down(kK, true, {cap("K", {})}), down('L', true), down(vk::kLControl, true),
        mouse(HookMouseButton::x2, true, true)}},
      {"releasing another modifier drops the candidate",
       {},
       {down(vk::kLControl, true), up(vk::kLMenu, false), up(vk::kLControl, false), down('Q', true, {cap("Q", {})})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto matcher = HookMatcher::capturing(c.initially);
    play(matcher, c.steps);
  }
}

TEST(HookMatcher, KeyNamesToCodes) {
  // A lone F is the letter, 0x46, while F with a number counts up from 0x70, so both F5 spelled
  // with a plus and F24 resolve by arithmetic: 0x70 + 4 = 0x74 and 0x70 + 23 = 0x87.
  const std::vector<std::pair<std::string, std::uint32_t>> good = {
      {"A", 0x41},           {"7", 0x37},     {"F", 0x46},       {"F1", 0x70},           {"F24", 0x87},  {"F+5", 0x74},
      {"NumpadEnter", 0x0D}, {"Quote", 0xDE}, {"Numpad9", 0x69}, {"NumpadDivide", 0x6F}, {"Pause", 0x13}};
  for (const auto& [name, code] : good) {
    auto got = windows_virtual_key_from_name(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, code) << name;
  }
  // Names are case-sensitive and the F-keys run from 1 to 24. Mouse4 fails here because mouse
  // names are resolved one level up, in hook_key_from_binding, as checked below.
  for (std::string bad : {"f1", "F25", "F0", "a", "Mouse4", ""}) {
    auto got = windows_virtual_key_from_name(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "unsupported Windows hotkey key: " + bad);
    EXPECT_EQ(got.error().kind, HotkeyListenerErrorKind::InvalidHotkey);
  }
  auto mouse4 = hook_key_from_binding(binding(false, false, false, false, "Mouse4"));
  ASSERT_TRUE(mouse4);
  EXPECT_EQ(mouse4->key.kind, HookKey::Kind::mouse);
  EXPECT_EQ(mouse4->key.button, HookMouseButton::x1);
  auto invalid = hook_key_from_binding(binding(false, false, false, false, std::nullopt));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "hotkey requires at least one modifier or key");
}

}  // namespace
}  // namespace voxmerin
