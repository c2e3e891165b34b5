#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voxmerin/platform/injected_input.hpp"

namespace voxmerin::platform {
namespace {

using namespace std::chrono_literals;

// One step of a case: our injector sends a key, or the listener receives one
// from the XTest keyboard and must tell whether it is ours.
struct Step {
  enum Kind { sent, received } kind;
  InjectedKey key;
  std::chrono::milliseconds at;
  bool ours = false;  // for `received`: the expected answer
};

constexpr std::uint32_t kCtrl = 37, kV = 55, kShift = 50, kSpace = 65, kLent = 93;
constexpr InjectedKey down(std::uint32_t code) { return {code, true}; }
constexpr InjectedKey up(std::uint32_t code) { return {code, false}; }
Step send(InjectedKey key, int ms) { return {Step::sent, key, std::chrono::milliseconds(ms)}; }
Step ours(InjectedKey key, int ms) { return {Step::received, key, std::chrono::milliseconds(ms), true}; }
Step users(InjectedKey key, int ms) { return {Step::received, key, std::chrono::milliseconds(ms), false}; }

TEST(InjectedKeyJournal, TellsOurOwnKeysFromEveryoneElses) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"our Ctrl+V comes back in order",
       {send(down(kCtrl), 0), send(down(kV), 0), send(up(kV), 0), send(up(kCtrl), 0), ours(down(kCtrl), 3),
        ours(down(kV), 3), ours(up(kV), 3), ours(up(kCtrl), 3)}},
      {"a user's Ctrl+Space 50 ms after our paste is heard",
       {send(down(kCtrl), 0), send(down(kV), 0), send(up(kV), 0), send(up(kCtrl), 0), ours(down(kCtrl), 2),
        ours(down(kV), 2), ours(up(kV), 2), ours(up(kCtrl), 2), users(down(kCtrl), 50), users(down(kSpace), 50),
        users(up(kSpace), 120), users(up(kCtrl), 120)}},
      {"a user's keys between ours are heard",
       {send(down(kLent), 0), send(up(kLent), 0), send(down(kLent), 0), send(up(kLent), 0), ours(down(kLent), 1),
        users(down(kShift), 1), ours(up(kLent), 1), users(down(kSpace), 1), ours(down(kLent), 2),
        users(up(kSpace), 2), ours(up(kLent), 2), users(up(kShift), 3)}},
      {"a user's key equal to a pending one of ours takes its place; the same keys are heard",
       {send(down(kCtrl), 0), send(down(kV), 0), send(up(kV), 0), send(up(kCtrl), 0), users(down(kShift), 1),
        ours(up(kCtrl), 1),  // the user's Ctrl release, answered by our pending record
        ours(down(kCtrl), 2), ours(down(kV), 2), ours(up(kV), 2),
        users(up(kCtrl), 2)}},  // our own release, now without a record
      {"repeated keys are matched one by one",
       {send(down(kLent), 0), send(up(kLent), 0), send(down(kLent), 0), send(up(kLent), 0), ours(down(kLent), 1),
        ours(up(kLent), 1), ours(down(kLent), 1), ours(up(kLent), 1), users(down(kLent), 2), users(up(kLent), 2)}},
      {"a lost event of ours swallows nothing once expired",
       {send(down(kShift), 0), send(down(kLent), 0), send(up(kLent), 0), send(up(kShift), 0),
        ours(down(kLent), 1), ours(up(kLent), 1), ours(up(kShift), 1),  // the server dropped our Shift press
        users(down(kShift), 2001), users(up(kShift), 2002)}},
      {"our events that come back later than the lifetime count as a user's",
       {send(down(kCtrl), 0), send(up(kCtrl), 0), users(down(kCtrl), 2500), users(up(kCtrl), 2500)}},
      {"records of a later burst live from their own sending",
       {send(down(kV), 0), send(down(kV), 1900), ours(down(kV), 2100), users(down(kV), 2100)}},
  };
  const MonotonicTime start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    InjectedKeyJournal journal(2000ms);
    std::size_t index = 0;
    for (const Step& step : c.steps) {
      if (step.kind == Step::sent) {
        journal.record(step.key, start + step.at);
      } else {
        EXPECT_EQ(journal.consume(step.key, start + step.at), step.ours)
            << c.name << ", step " << index << " (code " << step.key.code << (step.key.press ? " down" : " up") << ")";
      }
      ++index;
    }
  }
}

TEST(InjectedKeyJournal, ExpiredRecordsAreDroppedAndTheProcessHasOneJournal) {
  const MonotonicTime start = std::chrono::steady_clock::now();
  InjectedKeyJournal journal(100ms);
  journal.record(down(kCtrl), start);
  journal.record(up(kCtrl), start + 50ms);
  EXPECT_EQ(journal.pending(start + 60ms), 2u);
  EXPECT_EQ(journal.pending(start + 120ms), 1u);
  EXPECT_EQ(journal.pending(start + 200ms), 0u);
  EXPECT_EQ(&injected_key_journal(), &injected_key_journal());
}

}  // namespace
}  // namespace voxmerin::platform
