/*
 * Checks that a key journal tells keys our injector sent from keys a user pressed. The first test
 * plays tables of timed steps: a sent step records a burst, a received step asks the journal
 * whether the key is ours and compares the answer. Steps run in order on one journal per case, so
 * each answer depends on what earlier steps recorded and consumed. The second test covers
 * withdrawn and expired records. Times are passed in as offsets from one start, so nothing sleeps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voxmerin/platform/injected_input.hpp"

namespace voxmerin::platform {
namespace {

using namespace std::chrono_literals;

// One step of a case: our injector sends a burst, or the listener receives
// a key from the XTest keyboard and must tell whether it is ours.
struct Step {
  enum Kind { sent, received } kind;
  std::vector<InjectedKey> keys;  // the burst, or the one key received
  std::chrono::milliseconds at;
  bool ours = false;  // for `received`: the expected answer
};

constexpr std::uint32_t kCtrl = 37, kV = 55, kShift = 50, kSpace = 65, kLent = 93;
constexpr InjectedKey down(std::uint32_t code) { return {code, true}; }
constexpr InjectedKey up(std::uint32_t code) { return {code, false}; }
Step send(std::vector<InjectedKey> burst, int ms) {
  return {Step::sent, std::move(burst), std::chrono::milliseconds(ms)};
}
// The time is an offset from the start of the case, not from the previous step.
Step ours(InjectedKey key, int ms) { return {Step::received, {key}, std::chrono::milliseconds(ms), true}; }
Step users(InjectedKey key, int ms) { return {Step::received, {key}, std::chrono::milliseconds(ms), false}; }
const std::vector<InjectedKey> kPaste = {down(kCtrl), down(kV), up(kV), up(kCtrl)};

TEST(InjectedKeyJournal, TellsOurOwnKeysFromEveryoneElses) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Order matters as much as the code: in the second case up(kCtrl) at 1 ms equals the last record
  // of kPaste, yet it must count as the user's because down(kCtrl) has not come back yet.
  const std::vector<Case> cases = {
      {"our Ctrl+V comes back in order, a user's Ctrl+Space 50 ms later is heard",
       {send(kPaste, 0), ours(down(kCtrl), 2), ours(down(kV), 2), ours(up(kV), 2), ours(up(kCtrl), 2),
        users(down(kCtrl), 50), users(down(kSpace), 50), users(up(kSpace), 120), users(up(kCtrl), 120)}},
      {"a user's Ctrl released just before our paste is the user's, and our whole paste is ours",
       {send(kPaste, 0), users(up(kCtrl), 1), ours(down(kCtrl), 2), ours(down(kV), 2), ours(up(kV), 2),
        ours(up(kCtrl), 2)}},
      {"a user's keys between our bursts are heard",
       {send({down(kLent), up(kLent)}, 0), send({down(kLent), up(kLent)}, 0), ours(down(kLent), 1), ours(up(kLent), 1),
        users(down(kShift), 1), users(down(kSpace), 1), ours(down(kLent), 2), ours(up(kLent), 2), users(up(kSpace), 2),
        users(up(kShift), 3)}},
      {"repeated keys are matched one by one",
       {send({down(kLent), up(kLent), down(kLent), up(kLent)}, 0), ours(down(kLent), 1), ours(up(kLent), 1),
        ours(down(kLent), 1), ours(up(kLent), 1), users(down(kLent), 2), users(up(kLent), 2)}},
      // A paste of ours sent while no listener was running: the next burst
      // that comes back shows its records stale.
      {"a burst that comes back drops the older records that never will",
       {send(kPaste, 0), send({down(kShift), down(kLent), up(kLent), up(kShift)}, 10), ours(down(kShift), 11),
        ours(down(kLent), 11), ours(up(kLent), 11), ours(up(kShift), 11), users(down(kCtrl), 50),
        users(up(kCtrl), 60)}},
      {"our events that come back later than the lifetime count as a user's",
       {send({down(kCtrl), up(kCtrl)}, 0), users(down(kCtrl), 2500), users(up(kCtrl), 2500)}},
      {"records of a later burst live from their own sending",
       {send({down(kV)}, 0), send({down(kV)}, 1900), ours(down(kV), 2100), users(down(kV), 2100)}},
  };
  const MonotonicTime start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    // A fresh journal per case keeps records from leaking between cases. With a 2000 ms lifetime,
    // a key sent at 0 and seen at 2500 is too old, while one sent at 1900 and seen at 2100 is 200
    // ms old and still ours.
    InjectedKeyJournal journal(2000ms);
    std::size_t index = 0;
    for (const Step& step : c.steps) {
      if (step.kind == Step::sent) {
        journal.record_burst(step.keys, start + step.at);
      } else {
        const InjectedKey key = step.keys.front();
        // A mismatch does not stop the case, so later steps run on the journal as it then stands
        // and may fail as a consequence; read the first failure first.
        EXPECT_EQ(journal.consume(key, start + step.at), step.ours)
            << c.name << ", step " << index << " (code " << key.code << (key.press ? " down" : " up") << ")";
      }
      ++index;
    }
  }
}

TEST(InjectedKeyJournal, EventsThatDidNotGoOutAreWithdrawnAndExpiredRecordsDropped) {
  const MonotonicTime start = std::chrono::steady_clock::now();
  InjectedKeyJournal journal(100ms);
  const auto first = journal.record_burst(kPaste, start);
  journal.record_burst({{down(kShift), up(kShift)}}, start + 50ms);
  journal.withdraw(first, 2);  // Ctrl and V down went out
  // Two records of the paste remain after the withdrawal, plus the two of the Shift burst.
  EXPECT_EQ(journal.pending(start + 60ms), 4u);
  EXPECT_TRUE(journal.consume(down(kCtrl), start + 61ms));
  EXPECT_TRUE(journal.consume(down(kV), start + 61ms));
  EXPECT_FALSE(journal.consume(up(kV), start + 61ms));  // never sent
  // The unmatched up(kV) must not have cost the Shift pair its records: they are 70 ms old here,
  // within the 100 ms lifetime, and 150 ms old at the next check.
  EXPECT_EQ(journal.pending(start + 120ms), 2u);
  EXPECT_EQ(journal.pending(start + 200ms), 0u);
  EXPECT_EQ(&injected_key_journal(), &injected_key_journal());
}

}  // namespace
}  // namespace voxmerin::platform
