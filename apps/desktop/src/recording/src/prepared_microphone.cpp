/*
 * Hands one opened microphone to one owner at a time and can keep it open between uses. The slot
 * moves between Empty, Opening, Ready and Leased under one mutex; acquire() reserves it as
 * Opening, drops the mutex for the device work, then checks that nothing changed before it grants
 * a lease. A generation number, raised by each effective change of settings, tells results of the
 * old settings from current ones. The lease gives the microphone back through return_lease() at
 * the latest when it is destroyed, and that call decides whether the device stays open.
 */
#include "voxmerin/recording/prepared_microphone.hpp"

#include "voxmerin/common/saturating.hpp"

namespace voxmerin::recording {

std::string_view prepared_microphone_owner_name(PreparedMicrophoneOwner owner) {
  switch (owner) {
    case PreparedMicrophoneOwner::dictation: return "dictation";
    case PreparedMicrophoneOwner::microphone_test: return "microphone_test";
    case PreparedMicrophoneOwner::prime: return "prime";
  }
  return "dictation";
}

std::string prepared_microphone_lease_error_text(const PreparedMicrophoneLeaseError& error) {
  using Kind = PreparedMicrophoneLeaseError::Kind;
  switch (error.kind) {
    case Kind::busy: return "stop the current recording before testing the microphone";
    case Kind::disabled: return "prepared microphone is disabled";
    case Kind::unhealthy_while_opening: return "prepared microphone became unhealthy while opening";
    case Kind::update_required: return "microphone is unavailable while an update is required";
    case Kind::audio: return error.audio ? format_audio_input_error(*error.audio) : std::string();
  }
  return {};
}

// Turns a lease error into an audio error for callers that know only that type. Kind::audio passes
// the stored error through; should it carry none, the result is RecordingStartFailed with an empty
// text.
AudioInputError prepared_microphone_lease_audio_error(const PreparedMicrophoneLeaseError& error) {
  using Kind = PreparedMicrophoneLeaseError::Kind;
  switch (error.kind) {
    case Kind::busy:
    case Kind::disabled:
      return audio_error(AudioInputErrorKind::InvalidAudioData, prepared_microphone_lease_error_text(error));
    case Kind::unhealthy_while_opening:
    case Kind::update_required:
      return audio_error(AudioInputErrorKind::RecordingStartFailed, prepared_microphone_lease_error_text(error));
    case Kind::audio: break;
  }
  return error.audio ? *error.audio : audio_error(AudioInputErrorKind::RecordingStartFailed, "");
}

// ---- the lease ----------------------------------------------------------------------------

PreparedMicrophoneLease::PreparedMicrophoneLease(PreparedMicrophoneLease&& other) noexcept { *this = std::move(other); }

// A lease still held by the target is given back first, otherwise its slot would stay Leased and
// later callers of acquire() would wait on it. Marking `other` as returned leaves exactly one
// object responsible for the give-back. The move constructor relies on this too, starting from a
// default lease that has no slot.
PreparedMicrophoneLease& PreparedMicrophoneLease::operator=(PreparedMicrophoneLease&& other) noexcept {
  if (this == &other) return *this;
  if (slot && !returned) (void)give_back();
  microphone = std::move(other.microphone);
  other.microphone.reset();
  acquired_generation = other.acquired_generation;
  stale_discarded = other.stale_discarded;
  reused = other.reused;
  waited = other.waited;
  slot = std::move(other.slot);
  ticket = other.ticket;
  lease_generation = other.lease_generation;
  returned = other.returned;
  owner = other.owner;
  other.returned = true;
  return *this;
}

PreparedMicrophoneLease::~PreparedMicrophoneLease() {
  if (slot && !returned) (void)give_back();
}

PrepareReturnOutcome PreparedMicrophoneLease::give_back() {
  if (!slot || returned) {
    microphone.reset();
    return PrepareReturnOutcome::stale;
  }
  // Set before the slot is called, so that a repeated give_back() or the destructor ends in the
  // early branch and the ticket is returned once.
  returned = true;
  std::optional<PreparedMicrophone> mic = std::move(microphone);
  microphone.reset();
  return slot->return_lease(owner, ticket, lease_generation, std::move(mic));
}

// ---- the slot -------------------------------------------------------------------------------

std::shared_ptr<PreparedMicrophoneSlot> PreparedMicrophoneSlot::create(std::shared_ptr<platform::AudioHost> host,
                                                                       std::optional<std::string> selected,
                                                                       bool keep_hot) {
  return std::shared_ptr<PreparedMicrophoneSlot>(
      new PreparedMicrophoneSlot(std::move(host), std::move(selected), keep_hot));
}

// With an explicit selection the ids are compared directly. Without one the system's default input
// device is asked for at this moment, so the same microphone can match now and fail later, once
// the user changes the default. It queries the host, so callers run it without the mutex, on a
// copy of the selection.
bool PreparedMicrophoneSlot::microphone_matches_selection(const std::string& microphone_id,
                                                          const std::optional<std::string>& selected) {
  if (selected) return *selected == microphone_id;
  if (!host_) return false;
  const std::optional<std::string> current = default_input_device_id(*host_);
  return current && *current == microphone_id;
}

// Tells a caller that has just retaken the mutex whether the reservation it made is still in
// place. The values compared are those stored in the Opening state, so raising generation_ in the
// meantime does not make this false; callers test that separately.
bool PreparedMicrophoneSlot::opening_is(PreparedMicrophoneOwner owner, const std::optional<std::string>& selected,
                                        std::uint64_t generation) const {
  const auto* opening = std::get_if<Opening>(&state_);
  return opening && opening->owner == owner && opening->selected == selected && opening->generation == generation;
}

// The ticket tells two leases of the same owner and generation apart, so a late return of the
// first cannot end the second.
bool PreparedMicrophoneSlot::leased_is(PreparedMicrophoneOwner owner, std::uint64_t ticket,
                                       std::uint64_t generation) const {
  const auto* leased = std::get_if<Leased>(&state_);
  return leased && leased->owner == owner && leased->ticket == ticket && leased->generation == generation;
}

// Expects the mutex to be held. It changes the state only from Ready to Empty; an Opening or
// Leased slot is left alone and the answer is nullopt. The caller decides when the device it
// receives is closed.
std::optional<PreparedMicrophone> PreparedMicrophoneSlot::take_ready() {
  auto* ready = std::get_if<Ready>(&state_);
  if (!ready) return std::nullopt;
  std::optional<PreparedMicrophone> mic(std::move(ready->microphone));
  state_ = Empty{};
  return mic;
}

// Runs under the mutex, right after the caller has set the state to Empty. Waiters already
// notified cannot look before Leased is in place, so they go back to waiting. The ticket and
// generation are written both to the state and to the lease, as return_lease() compares the two.
PreparedMicrophoneLease PreparedMicrophoneSlot::grant(PreparedMicrophone microphone, std::uint64_t acquired_generation,
                                                      std::uint64_t stale, bool reused, bool waited,
                                                      PreparedMicrophoneOwner owner) {
  const std::uint64_t ticket = next_ticket_;
  next_ticket_ = saturating_increment(next_ticket_);
  state_ = Leased{ticket, generation_, owner};
  PreparedMicrophoneLease lease;
  lease.microphone = std::move(microphone);
  lease.acquired_generation = acquired_generation;
  lease.stale_discarded = stale;
  lease.reused = reused;
  lease.waited = waited;
  lease.slot = shared_from_this();
  lease.ticket = ticket;
  lease.lease_generation = generation_;
  lease.returned = false;
  lease.owner = owner;
  return lease;
}

Result<PreparedMicrophoneLease, PreparedMicrophoneLeaseError> PreparedMicrophoneSlot::acquire(
    PreparedMicrophoneOwner owner) {
  using Kind = PreparedMicrophoneLeaseError::Kind;
  std::uint64_t stale = 0;
  bool waited = false;
  // Each round starts from the top with a fresh lock, so the gates for update, keep-hot and busy
  // are applied again after every wait or discarded microphone.
  for (;;) {
    std::unique_lock lock(mutex_);
    if (owner == PreparedMicrophoneOwner::prime) {
      if (!keep_hot_) return Err(PreparedMicrophoneLeaseError{Kind::disabled, std::nullopt});
      if (update_blocked_) return Err(PreparedMicrophoneLeaseError{Kind::update_required, std::nullopt});
    } else if (update_blocked_) {
      return Err(PreparedMicrophoneLeaseError{Kind::update_required, std::nullopt});
    }
    // A test is refused at once while a dictation opens or holds the microphone. Against a prime
    // or another test it waits like the rest.
    if (owner == PreparedMicrophoneOwner::microphone_test) {
      const auto* leased = std::get_if<Leased>(&state_);
      const auto* opening = std::get_if<Opening>(&state_);
      if ((leased && leased->owner == PreparedMicrophoneOwner::dictation) ||
          (opening && opening->owner == PreparedMicrophoneOwner::dictation)) {
        return Err(PreparedMicrophoneLeaseError{Kind::busy, std::nullopt});
      }
    }
    if (std::holds_alternative<Opening>(state_) || std::holds_alternative<Leased>(state_)) {
      changed_.wait(lock);
      waited = true;
      continue;
    }
    if (std::holds_alternative<Ready>(state_)) {
      std::optional<PreparedMicrophone> mic = take_ready();
      const std::optional<std::string> sel = selected_;
      const std::uint64_t g = generation_;
      // Reserving the slot keeps others waiting while the health and selection checks run without
      // the mutex. The copies of the selection and generation are what the result is judged
      // against afterwards.
      state_ = Opening{sel, g, owner};
      lock.unlock();
      const bool usable = prepared_microphone_is_healthy(*mic) && microphone_matches_selection(mic->device_id(), sel);
      lock.lock();
      const bool ours = opening_is(owner, sel, g);
      const bool current = generation_ == g && selected_ == sel && !shut_down_ && !update_blocked_;
      if (ours) {
        state_ = Empty{};
        changed_.notify_all();
        if (usable && current) return grant(std::move(*mic), g, stale, true, waited, owner);
      }
      // The settings still hold but the kept microphone was no use, so its generation is retired.
      // For example, at generation 5 an unhealthy device raises it to 6 and `stale` to 1; the next
      // round, if nothing else intervenes, opens a new device and grants it with generation 6 and
      // one discarded result.
      if (ours && current) generation_ = saturating_increment(generation_);
      lock.unlock();
      // Closed after the unlock, so that a slow device does not hold up other users of the slot.
      mic.reset();
      stale = saturating_increment(stale);
      continue;
    }
    // Empty.
    const std::optional<std::string> sel = selected_;
    // A shut-down slot answers busy to dictation and tests; a prime has already been turned away
    // above, because invalidate() clears keep_hot_ on shutdown.
    if (shut_down_) return Err(PreparedMicrophoneLeaseError{Kind::busy, std::nullopt});
    const std::uint64_t g = generation_;
    state_ = Opening{sel, g, owner};
    lock.unlock();
    AudioInputResult<PreparedMicrophone> opened =
        host_ ? (sel ? open_microphone_by_id(*host_, *sel) : open_default_microphone(*host_))
              : AudioInputResult<PreparedMicrophone>(
                    Err(audio_error(AudioInputErrorKind::NoMicrophone, "no audio device service")));
    bool healthy = false, matches = false;
    if (opened) {
      healthy = prepared_microphone_is_healthy(*opened);
      matches = microphone_matches_selection(opened->device_id(), sel);
    }
    lock.lock();
    if (!opening_is(owner, sel, g)) {
      lock.unlock();
      stale = saturating_increment(stale);
      continue;
    }
    // The update block needs no test of its own here: disable() and invalidate() raise the
    // generation when they set it, so a block that arrives during the open shows up as a changed
    // generation. The next round then reports update_required.
    const bool current = selected_ == sel && generation_ == g && !shut_down_;
    state_ = Empty{};
    changed_.notify_all();
    if (opened) {
      if (current && healthy && matches) return grant(std::move(*opened), g, stale, false, waited, owner);
      // Two cases earn another round: the settings changed during the open, or no microphone is
      // selected and the system default moved. If A was the default when opened and B is when
      // checked, A is dropped and the next round opens the default anew. A microphone chosen by id
      // that does not match, or an unhealthy one, ends in an error instead of a loop.
      if (!current || (healthy && !matches && !sel)) {
        lock.unlock();
        stale = saturating_increment(stale);
        continue;
      }
      return Err(PreparedMicrophoneLeaseError{Kind::unhealthy_while_opening, std::nullopt});
    }
    // A failure counts only if the settings it was opened with still hold; otherwise the new
    // selection deserves its own attempt.
    if (current) return Err(PreparedMicrophoneLeaseError{Kind::audio, opened.error()});
    lock.unlock();
    stale = saturating_increment(stale);
  }
}

PrepareReturnOutcome PreparedMicrophoneSlot::return_lease(PreparedMicrophoneOwner owner, std::uint64_t ticket,
                                                          std::uint64_t lease_generation,
                                                          std::optional<PreparedMicrophone> microphone) {
  std::unique_lock lock(mutex_);
  if (!leased_is(owner, ticket, lease_generation)) {
    lock.unlock();
    microphone.reset();
    return PrepareReturnOutcome::stale;
  }
  const std::optional<std::string> sel = selected_;
  lock.unlock();
  bool healthy = false, matches = false;
  if (microphone) {
    healthy = prepared_microphone_is_healthy(*microphone);
    matches = microphone_matches_selection(microphone->device_id(), sel);
  }
  lock.lock();
  // Checked a second time because the mutex was released for the device queries, and the state may
  // have moved on.
  if (!leased_is(owner, ticket, lease_generation)) {
    lock.unlock();
    microphone.reset();
    return PrepareReturnOutcome::stale;
  }
  bool reprime = false;
  if (keep_hot_ && !shut_down_ && !update_blocked_) {
    // Asks for a new prime when the settings changed during the lease, or when a prime opened the
    // default device and the default has since moved. A lease of generation 3 returned after
    // reconfigure() raised it to 4 is not kept and yields reprime_wanted, provided keep-hot is on
    // and nothing blocks it.
    reprime = generation_ != lease_generation ||
              (!selected_ && !sel && owner == PreparedMicrophoneOwner::prime && microphone && healthy && !matches);
  }
  const bool keep = microphone && keep_hot_ && healthy && matches && !shut_down_ && generation_ == lease_generation &&
                    selected_ == sel;
  std::optional<PreparedMicrophone> released;
  if (keep) {
    state_ = Ready{std::move(*microphone)};
  } else {
    state_ = Empty{};
    released = std::move(microphone);
  }
  changed_.notify_all();
  lock.unlock();
  // The microphone that is not kept closes here, after the waiters have been notified and the
  // mutex released.
  released.reset();
  return reprime ? PrepareReturnOutcome::reprime_wanted : PrepareReturnOutcome::nothing;
}

void PreparedMicrophoneSlot::invalidate(PreparedMicrophoneInvalidation reason) {
  std::optional<PreparedMicrophone> released;
  {
    std::lock_guard lock(mutex_);
    if (reason == PreparedMicrophoneInvalidation::update_gate) update_blocked_ = true;
    if (reason == PreparedMicrophoneInvalidation::shutdown) {
      keep_hot_ = false;
      shut_down_ = true;
    }
    // A microphone on lease is not taken away. The higher generation makes return_lease() refuse
    // to keep it, and an open in progress finds its result outdated.
    generation_ = saturating_increment(generation_);
    released = take_ready();
    changed_.notify_all();
  }
}

bool PreparedMicrophoneSlot::disable(bool blocked) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the device closes after it.
  std::optional<PreparedMicrophone> released;
  std::lock_guard lock(mutex_);
  if (update_blocked_ == blocked) return false;
  update_blocked_ = blocked;
  generation_ = saturating_increment(generation_);
  released = take_ready();
  changed_.notify_all();
  return true;
}

bool PreparedMicrophoneSlot::reconfigure(std::optional<std::string> selected, bool keep_hot) {
  std::optional<PreparedMicrophone> released;
  std::lock_guard lock(mutex_);
  // Unchanged settings leave the generation and a ready microphone as they are. A change of
  // keep_hot alone is enough to drop it.
  if (selected_ == selected && keep_hot_ == keep_hot) return false;
  selected_ = std::move(selected);
  keep_hot_ = keep_hot;
  generation_ = saturating_increment(generation_);
  released = take_ready();
  changed_.notify_all();
  return true;
}

// Settled means Empty or Ready. A timeout of zero is a plain test: false straight away if the slot
// is opening or leased.
bool PreparedMicrophoneSlot::wait_settled(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  while (std::holds_alternative<Opening>(state_) || std::holds_alternative<Leased>(state_)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_until(lock, deadline);
  }
  return true;
}

// Only a snapshot; the state can change once the mutex is released, so acquire() applies its own
// checks again.
bool PreparedMicrophoneSlot::eligible_for_prime() {
  std::lock_guard lock(mutex_);
  return keep_hot_ && !shut_down_ && !update_blocked_ && std::holds_alternative<Empty>(state_);
}

PreparedMicrophoneSlot::View PreparedMicrophoneSlot::view() {
  std::lock_guard lock(mutex_);
  View v;
  v.state = std::holds_alternative<Empty>(state_)     ? State::empty
            : std::holds_alternative<Opening>(state_) ? State::opening
            : std::holds_alternative<Ready>(state_)   ? State::ready
                                                      : State::leased;
  v.selected_microphone_id = selected_;
  v.generation = generation_;
  v.keep_hot = keep_hot_;
  v.shut_down = shut_down_;
  v.update_blocked = update_blocked_;
  v.next_ticket = next_ticket_;
  return v;
}

void log_prepared_microphone_lease(core::CoreServices& core, const PreparedMicrophoneLease& lease) {
  const std::string owner(prepared_microphone_owner_name(lease.owner));
  const std::string generation = std::to_string(lease.acquired_generation);
  const std::string short_message = "owner=" + owner + "; generation=" + generation;
  core.log(AppLogLevel::info, lease.reused ? "prepared_microphone_reused" : "prepared_microphone_opened",
           short_message + "; waited=" + (lease.waited ? "true" : "false"));
  if (lease.waited) core.log(AppLogLevel::info, "prepared_microphone_single_flight_waited", short_message);
  // Written in addition to the reused or opened entry, whose own message does not mention
  // discarded microphones.
  if (lease.stale_discarded > 0) {
    core.log(AppLogLevel::info, "prepared_microphone_stale_result_discarded",
             "owner=" + owner + "; count=" + std::to_string(lease.stale_discarded) + "; generation=" + generation);
    core.log(AppLogLevel::info, "prepared_microphone_fallback_opened", short_message);
  }
}

void log_prepared_microphone_invalidated(core::CoreServices& core, PreparedMicrophoneInvalidation reason,
                                         std::string_view extra) {
  std::string message = "reason=" + std::string(core::prepared_microphone_invalidation_name(reason));
  if (!extra.empty()) message += "; " + std::string(extra);
  core.log(AppLogLevel::info, "prepared_microphone_invalidated", message);
}

void invalidate_prepared_microphone_logged(core::PreparedMicrophoneControl* slot, core::CoreServices& core,
                                           PreparedMicrophoneInvalidation reason) {
  // The slot is optional, but the invalidation is logged with or without one.
  if (slot) slot->invalidate(reason);
  log_prepared_microphone_invalidated(core, reason);
}

}  // namespace voxmerin::recording
