#pragma once

// The prepared (kept-open) microphone: one slot per process that keeps a
// running capture stream between recordings when keepMicHot is on, and hands
// it out as a lease to one owner at a time — a dictation, the microphone
// test or the background prime. At most one acquirer opens a device at a
// time (the others wait); every change that makes a held or half-opened
// microphone wrong bumps the slot's generation, and results that come back
// under an older generation are thrown away.
//
//   auto slot = PreparedMicrophoneSlot::create(host, settings.microphoneId, settings.keepMicHot);
//   auto lease = slot->acquire(PreparedMicrophoneOwner::dictation);
//   if (!lease) return prepared_microphone_lease_error_text(lease.error());
//   PreparedMicrophone mic = std::move(*lease->microphone);  // ... record, then put it back:
//   lease->microphone = std::move(mic);
//   lease->give_back();                                       // kept "ready" when still wanted

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/audio_input/recording.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/platform/audio.hpp"

namespace voxmerin::recording {

enum class PreparedMicrophoneOwner : std::uint8_t { dictation = 0, microphone_test = 1, prime = 2 };
// "dictation", "microphone_test", "prime".
std::string_view prepared_microphone_owner_name(PreparedMicrophoneOwner owner);

using core::PreparedMicrophoneInvalidation;

enum class PrepareReturnOutcome : std::uint8_t { nothing, reprime_wanted, stale };

struct PreparedMicrophoneLeaseError {
  enum class Kind : std::uint8_t { busy, disabled, unhealthy_while_opening, update_required, audio };
  Kind kind = Kind::busy;
  std::optional<AudioInputError> audio;  // Kind::audio
  bool operator==(const PreparedMicrophoneLeaseError&) const = default;
};
// The error's text: "stop the current recording before testing the
// microphone", ..., or the text form of the audio error.
std::string prepared_microphone_lease_error_text(const PreparedMicrophoneLeaseError& error);
// The error a dictation's start reports for a refused lease: busy and
// disabled as invalid_audio_data, unhealthy and update_required as
// recording_start_failed, an audio error unchanged.
AudioInputError prepared_microphone_lease_audio_error(const PreparedMicrophoneLeaseError& error);

class PreparedMicrophoneSlot;

// A granted lease, moved to its holder. Dropped without give_back(), it is
// returned with whatever microphone it holds.
class PreparedMicrophoneLease {
 public:
  PreparedMicrophoneLease() = default;
  PreparedMicrophoneLease(PreparedMicrophoneLease&& other) noexcept;
  PreparedMicrophoneLease& operator=(PreparedMicrophoneLease&& other) noexcept;
  PreparedMicrophoneLease(const PreparedMicrophoneLease&) = delete;
  PreparedMicrophoneLease& operator=(const PreparedMicrophoneLease&) = delete;
  ~PreparedMicrophoneLease();

  // Returns the lease with its microphone (once; later calls answer stale).
  PrepareReturnOutcome give_back();

  std::optional<PreparedMicrophone> microphone;
  std::uint64_t acquired_generation = 0;
  std::uint64_t stale_discarded = 0;
  bool reused = false;
  bool waited = false;
  std::shared_ptr<PreparedMicrophoneSlot> slot;
  std::uint64_t ticket = 0;
  std::uint64_t lease_generation = 0;
  bool returned = false;
  PreparedMicrophoneOwner owner = PreparedMicrophoneOwner::dictation;
};

class PreparedMicrophoneSlot final : public core::PreparedMicrophoneControl,
                                     public std::enable_shared_from_this<PreparedMicrophoneSlot> {
 public:
  // The slot, empty, with the selected microphone (none: the system's
  // default input) and keepMicHot; devices come from `host`.
  static std::shared_ptr<PreparedMicrophoneSlot> create(std::shared_ptr<platform::AudioHost> host,
                                                        std::optional<std::string> selected_microphone_id,
                                                        bool keep_hot);

  // Blocking: waits (without a time-out) while another owner opens or holds
  // the microphone, and may open a device.
  Result<PreparedMicrophoneLease, PreparedMicrophoneLeaseError> acquire(PreparedMicrophoneOwner owner);
  PrepareReturnOutcome return_lease(PreparedMicrophoneOwner owner, std::uint64_t ticket, std::uint64_t lease_generation,
                                    std::optional<PreparedMicrophone> microphone);

  void invalidate(PreparedMicrophoneInvalidation reason) override;
  // True when update_blocked changed.
  bool disable(bool blocked);
  // True when the selection or keep_hot changed.
  bool reconfigure(std::optional<std::string> selected_microphone_id, bool keep_hot);
  bool wait_settled(std::chrono::milliseconds timeout) override;

  // With a selection: equal bytes. Without: the host's current default input.
  bool microphone_matches_selection(const std::string& microphone_id,
                                    const std::optional<std::string>& selected_microphone_id);
  // keep_hot on, no shutdown, no update block and nothing held or opening.
  bool eligible_for_prime();

  // What the slot holds, for logs and tests.
  enum class State : std::uint8_t { empty, opening, ready, leased };
  struct View {
    State state = State::empty;
    std::optional<std::string> selected_microphone_id;
    std::uint64_t generation = 1;
    bool keep_hot = false, shut_down = false, update_blocked = false;
    std::uint64_t next_ticket = 1;
  };
  View view();

 private:
  PreparedMicrophoneSlot(std::shared_ptr<platform::AudioHost> host, std::optional<std::string> selected, bool keep_hot)
      : host_(std::move(host)), selected_(std::move(selected)), keep_hot_(keep_hot) {}

  struct Empty {};
  struct Opening {
    std::optional<std::string> selected;
    std::uint64_t generation = 0;
    PreparedMicrophoneOwner owner;
  };
  struct Ready {
    PreparedMicrophone microphone;
  };
  struct Leased {
    std::uint64_t ticket = 0;
    std::uint64_t generation = 0;
    PreparedMicrophoneOwner owner;
  };

  bool opening_is(PreparedMicrophoneOwner owner, const std::optional<std::string>& selected,
                  std::uint64_t generation) const;
  bool leased_is(PreparedMicrophoneOwner owner, std::uint64_t ticket, std::uint64_t generation) const;
  std::optional<PreparedMicrophone> take_ready();
  PreparedMicrophoneLease grant(PreparedMicrophone microphone, std::uint64_t acquired_generation, std::uint64_t stale,
                                bool reused, bool waited, PreparedMicrophoneOwner owner);

  std::shared_ptr<platform::AudioHost> host_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::variant<Empty, Opening, Ready, Leased> state_ = Empty{};
  std::optional<std::string> selected_;
  std::uint64_t generation_ = 1;
  bool keep_hot_ = false;
  bool shut_down_ = false;
  bool update_blocked_ = false;
  std::uint64_t next_ticket_ = 1;
};

// The info records of one successful acquisition: prepared_microphone_opened
// or _reused, then _single_flight_waited and _stale_result_discarded with
// _fallback_opened when they apply.
void log_prepared_microphone_lease(core::CoreServices& core, const PreparedMicrophoneLease& lease);

// The info record "prepared_microphone_invalidated": "reason=<name>", then
// "; <extra>" when `extra` is not empty.
void log_prepared_microphone_invalidated(core::CoreServices& core, PreparedMicrophoneInvalidation reason,
                                         std::string_view extra = {});
// Invalidates `slot` (null: nothing to invalidate), then logs it as above.
void invalidate_prepared_microphone_logged(core::PreparedMicrophoneControl* slot, core::CoreServices& core,
                                           PreparedMicrophoneInvalidation reason);

}  // namespace voxmerin::recording
