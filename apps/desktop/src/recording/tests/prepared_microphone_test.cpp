// The prepared-microphone slot over the scripted device service: single
// flight, reuse, stale results, invalidation and the owners' refusals.

#include "voxmerin/recording/prepared_microphone.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/platform/audio_fake.hpp"

namespace voxmerin::recording {
namespace {

using namespace std::chrono_literals;
using Kind = PreparedMicrophoneLeaseError::Kind;
using State = PreparedMicrophoneSlot::State;

// Two inputs with distinct ids, fake:a being the default. A slot created without a chosen id goes
// to the default, and a test can switch it to fake:b by name.
std::shared_ptr<platform::FakeAudioHost> two_microphones() {
  auto host = std::make_shared<platform::FakeAudioHost>();
  platform::FakeAudioDevice a;
  a.id = "fake:a";
  platform::FakeAudioDevice b;
  b.id = "fake:b";
  host->inputs = {a, b};
  host->default_input = 0;
  return host;
}

class PreparedMicrophoneTest : public ::testing::Test {
 protected:
  // The order of these two fields matters: the slot's initializer uses the host, so the host must
  // be declared first. GoogleTest builds a new fixture for each test, so stream counts start from
  // zero.
  std::shared_ptr<platform::FakeAudioHost> host = two_microphones();
  // No microphone is selected, and the last argument is keepMicHot. With true, a healthy
  // microphone that is given back stays open in the slot as ready; slots made with false release
  // it.
  std::shared_ptr<PreparedMicrophoneSlot> slot = PreparedMicrophoneSlot::create(host, std::nullopt, true);
};

TEST_F(PreparedMicrophoneTest, APrimeAndADictationMeetingOnAnEmptySlotOpenTheDeviceOnce) {
  auto prime = slot->acquire(PreparedMicrophoneOwner::prime);
  ASSERT_TRUE(prime);
  EXPECT_FALSE(prime->reused);
  EXPECT_EQ(slot->view().state, State::leased);

  // This acquire blocks until the prime's lease comes back, so it needs its own thread. On the
  // test thread it would never reach the give_back below.
  auto dictation = std::async(std::launch::async, [&] { return slot->acquire(PreparedMicrophoneOwner::dictation); });
  // A thread that started late would time out here as well; that the call really waited is shown
  // by lease->waited further down.
  EXPECT_EQ(dictation.wait_for(100ms), std::future_status::timeout) << "the dictation waits while the prime holds it";
  EXPECT_EQ(prime->give_back(), PrepareReturnOutcome::nothing);

  auto lease = dictation.get();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->reused);
  EXPECT_TRUE(lease->waited);
  EXPECT_EQ(lease->stale_discarded, 0u);
  // One stream for two acquires: the dictation got the microphone the prime had opened, so the
  // generation is still 1 in the records below.
  EXPECT_EQ(host->streams().size(), 1u);

  testing::FakeCoreServices core;
  log_prepared_microphone_lease(core, *lease);
  // The reuse is logged first and the wait second. Nothing stale was discarded, so there is no
  // record for that.
  ASSERT_EQ(core.logs.size(), 2u);
  EXPECT_EQ(core.logs[0].event, "prepared_microphone_reused");
  EXPECT_EQ(core.logs[0].message, "owner=dictation; generation=1; waited=true");
  EXPECT_EQ(core.logs[1].event, "prepared_microphone_single_flight_waited");
  EXPECT_EQ(core.logs[1].message, "owner=dictation; generation=1");

  EXPECT_EQ(lease->give_back(), PrepareReturnOutcome::nothing);
  EXPECT_EQ(slot->view().state, State::ready);
  EXPECT_EQ(lease->give_back(), PrepareReturnOutcome::stale) << "a second return finds the lease gone";
}

TEST_F(PreparedMicrophoneTest, AReadyMicrophoneWhoseStreamFailedIsDiscardedAndAFreshOneOpened) {
  // The lease is a temporary that lives to the end of this statement, long enough for give_back to
  // return the microphone to the slot.
  ASSERT_TRUE(slot->acquire(PreparedMicrophoneOwner::prime)->give_back() == PrepareReturnOutcome::nothing);
  ASSERT_EQ(slot->view().state, State::ready);
  // The stream breaks while no lease is out, so it is left to the next acquire to notice it.
  host->last_stream()->raise_error(platform::audio_device_gone());

  auto lease = slot->acquire(PreparedMicrophoneOwner::dictation);
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease->reused);
  EXPECT_EQ(lease->stale_discarded, 1u);
  // The prime opened generation 1; that one is thrown away, which makes stale_discarded 1, and the
  // replacement opened in the same acquire is generation 2.
  EXPECT_EQ(lease->acquired_generation, 2u);
  EXPECT_EQ(host->streams().size(), 2u);
  EXPECT_TRUE(host->streams()[0]->closed());

  testing::FakeCoreServices core;
  log_prepared_microphone_lease(core, *lease);
  ASSERT_EQ(core.logs.size(), 3u);
  EXPECT_EQ(core.logs[1].event, "prepared_microphone_stale_result_discarded");
  EXPECT_EQ(core.logs[1].message, "owner=dictation; count=1; generation=2");
  EXPECT_EQ(core.logs[2].event, "prepared_microphone_fallback_opened");
}

TEST_F(PreparedMicrophoneTest, ChangesWhileLeasedReleaseTheReturnedMicrophone) {
  // Each change happens between acquire and give_back. The outcome tells the holder what to do
  // next: reprime_wanted where the slot should still be kept hot, nothing where keepMicHot went
  // off or the slot was shut down.
  struct Case {
    const char* name;
    std::function<void(PreparedMicrophoneSlot&)> change;
    PrepareReturnOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"another microphone chosen", [](auto& s) { s.reconfigure("fake:b", true); },
       PrepareReturnOutcome::reprime_wanted},
      {"keepMicHot switched off", [](auto& s) { s.reconfigure(std::nullopt, false); }, PrepareReturnOutcome::nothing},
      {"resume", [](auto& s) { s.invalidate(PreparedMicrophoneInvalidation::resume); },
       PrepareReturnOutcome::reprime_wanted},
      {"shutdown", [](auto& s) { s.invalidate(PreparedMicrophoneInvalidation::shutdown); },
       PrepareReturnOutcome::nothing},
  };
  // Each case gets its own slot, because a shut-down slot would refuse the cases after it. The
  // host is shared, so last_stream() is the one this case opened.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = PreparedMicrophoneSlot::create(host, std::nullopt, true);
    auto lease = fresh->acquire(PreparedMicrophoneOwner::dictation);
    ASSERT_TRUE(lease);
    c.change(*fresh);
    // The change does not take the lease away from its holder: the return still counts and is not
    // reported as stale, but the microphone is closed instead of kept.
    EXPECT_EQ(lease->give_back(), c.outcome);
    EXPECT_EQ(fresh->view().state, State::empty);
    EXPECT_TRUE(host->last_stream()->closed());
  }
}

TEST_F(PreparedMicrophoneTest, OwnersAreRefusedByTheirRules) {
  // A microphone test while a dictation holds the microphone.
  auto dictation = slot->acquire(PreparedMicrophoneOwner::dictation);
  ASSERT_TRUE(dictation);
  // A microphone test is refused at once, unlike a dictation that meets a prime, which waits.
  // Waiting here would hang, since this same thread holds the lease.
  EXPECT_EQ(slot->acquire(PreparedMicrophoneOwner::microphone_test).error().kind, Kind::busy);
  dictation->give_back();

  // A prime with keepMicHot off; any owner while an update blocks recording.
  auto cold = PreparedMicrophoneSlot::create(host, std::nullopt, false);
  EXPECT_EQ(cold->acquire(PreparedMicrophoneOwner::prime).error().kind, Kind::disabled);
  // The result says whether the call changed anything: true when the block is set, false when it
  // was set already.
  EXPECT_TRUE(cold->disable(true));
  EXPECT_FALSE(cold->disable(true));
  EXPECT_EQ(cold->acquire(PreparedMicrophoneOwner::dictation).error().kind, Kind::update_required);

  // After shutdown nothing is opened again.
  const auto streams = host->streams().size();
  auto closed = PreparedMicrophoneSlot::create(host, std::nullopt, true);
  closed->invalidate(PreparedMicrophoneInvalidation::shutdown);
  EXPECT_EQ(closed->acquire(PreparedMicrophoneOwner::dictation).error().kind, Kind::busy);
  // Compared with the count taken before, because the dictation at the top has already opened a
  // stream on this host.
  EXPECT_EQ(host->streams().size(), streams);

  // A selected microphone that is not connected: the device layer's error.
  auto missing = PreparedMicrophoneSlot::create(host, std::string("fake:none"), true);
  auto error = missing->acquire(PreparedMicrophoneOwner::dictation);
  ASSERT_FALSE(error);
  // Only the audio kind is expected to carry a device error, so the kind is asserted before the
  // optional is dereferenced.
  ASSERT_EQ(error.error().kind, Kind::audio);
  EXPECT_EQ(error.error().audio->kind, AudioInputErrorKind::MicrophoneNotFound);
  // A failed open must not leave the slot leased, or later owners would find it occupied with
  // nobody to give it back.
  EXPECT_EQ(missing->view().state, State::empty);
}

TEST_F(PreparedMicrophoneTest, KeepMicHotOffReleasesEveryReturnAndSettlesAtOnce) {
  auto cold = PreparedMicrophoneSlot::create(host, std::nullopt, false);
  auto lease = cold->acquire(PreparedMicrophoneOwner::dictation);
  ASSERT_TRUE(lease);
  // A zero timeout asks for the present state without waiting: unsettled while the lease is out,
  // settled once it has been returned.
  EXPECT_FALSE(cold->wait_settled(0ms)) << "a lease is out";
  lease->give_back();
  EXPECT_EQ(cold->view().state, State::empty);
  EXPECT_TRUE(host->last_stream()->closed());
  EXPECT_TRUE(cold->wait_settled(0ms));

  // Unchanged settings change nothing.
  ASSERT_TRUE(slot->acquire(PreparedMicrophoneOwner::prime)->give_back() == PrepareReturnOutcome::nothing);
  // False means nothing changed, and the ready microphone stays in place instead of being closed
  // and opened again.
  EXPECT_FALSE(slot->reconfigure(std::nullopt, true));
  EXPECT_EQ(slot->view().state, State::ready);
}

TEST(PreparedMicrophoneErrors, LeaseErrorsBecomeTheStartsAudioErrors) {
  // The kinds that carry no device error of their own. Two lease kinds may share one audio kind,
  // so the message checked below is what tells them apart.
  const std::vector<std::pair<Kind, AudioInputErrorKind>> table = {
      {Kind::busy, AudioInputErrorKind::InvalidAudioData},
      {Kind::disabled, AudioInputErrorKind::InvalidAudioData},
      {Kind::unhealthy_while_opening, AudioInputErrorKind::RecordingStartFailed},
      {Kind::update_required, AudioInputErrorKind::RecordingStartFailed},
  };
  for (auto [lease, audio] : table) {
    const AudioInputError error = prepared_microphone_lease_audio_error({lease, std::nullopt});
    EXPECT_EQ(error.kind, audio);
    EXPECT_EQ(error.message, prepared_microphone_lease_error_text({lease, std::nullopt}));
  }
  const AudioInputError own = audio_error(AudioInputErrorKind::DeviceBusy, "busy");
  // A lease error that wraps a device error hands it on unchanged, message included.
  EXPECT_EQ(prepared_microphone_lease_audio_error({Kind::audio, own}), own);
}

}  // namespace
}  // namespace voxmerin::recording
