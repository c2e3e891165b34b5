#pragma once

// How the global hotkey listener recognises the keyboard input that this
// process injects itself (typed text, shortcuts, Ctrl+V/Ctrl+C), so that it
// never triggers a hotkey and never lands in a hotkey capture, while keys
// that anyone else injects (on-screen keyboards, remote desktops, automation
// tools) count like physical ones.
//
// X11 key events carry no free field for a marker, so the injector keeps a
// journal instead: it records the key events of each burst (key code, press
// or release) right before they go out, and only those that the server will
// report back: a press of a modifier that the XTest device already holds
// (an on-screen keyboard's Ctrl, say) makes no event, so the injector sends
// neither it nor its release and records nothing. The listener hands each
// key event of the XTest slave device (kXTestKeyboardDeviceName, the
// `sourceid` of its XInput2 raw event) to the journal:
//
//   // injector, under its server grab, for the events about to go out:
//   auto burst = injected_key_journal().record_burst(keys, steady_clock::now());
//   // listener, on XI_RawKeyPress / XI_RawKeyRelease from the XTest keyboard:
//   if (injected_key_journal().consume({raw->detail, press}, steady_clock::now()))
//     return;   // our own synthetic key
//
// A burst goes out under a server grab, after a round trip that makes sure
// the grab is held: the server reports our events in the order recorded,
// and no other client's XTest event gets between two of one burst. So an
// event is ours only when it equals the oldest record; anything else is
// somebody else's key, also when it equals a record further on (a user's
// Ctrl release that came just before our Ctrl+V). The one exception is the
// first event of a later burst: our events come back in order, so records
// older than it will never come (sent while no listener was running) and are
// dropped. A record that nothing answers expires after kInjectedKeyLifetime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>

#include "voxmerin/common/clock.hpp"

namespace voxmerin::platform {

// The XInput2 slave device through which XTest events arrive.
inline constexpr std::string_view kXTestKeyboardDeviceName = "Virtual core XTEST keyboard";

// How long a sent key event waits for the listener to see it come back.
inline constexpr std::chrono::milliseconds kInjectedKeyLifetime{2000};

// One key event as the X server reports it.
struct InjectedKey {
  std::uint32_t code = 0;  // the X key code
  bool press = false;      // press or release
  bool operator==(const InjectedKey&) const = default;
};

// The key events this process sent and the listener has not yet seen.
// Thread-safe.
class InjectedKeyJournal {
 public:
  explicit InjectedKeyJournal(std::chrono::nanoseconds lifetime = kInjectedKeyLifetime) : lifetime_(lifetime) {}

  // Records the events of one burst, in the order they are about to be
  // sent; called under the burst's server grab. Returns the burst's number.
  std::uint64_t record_burst(std::span<const InjectedKey> keys, MonotonicTime sent_at);
  // Of burst `burst`, only the first `sent` events went out: the rest are
  // forgotten.
  void withdraw(std::uint64_t burst, std::size_t sent);
  // True when `key`, received at `received_at` from the XTest keyboard, is
  // one of ours (see above); its record is consumed. Expired records are
  // dropped first.
  bool consume(InjectedKey key, MonotonicTime received_at);
  // The live records at `now`.
  std::size_t pending(MonotonicTime now);

 private:
  struct Record {
    InjectedKey key;
    MonotonicTime sent_at;
    std::uint64_t burst = 0;
    bool first_of_burst = false;
  };
  void drop_expired(MonotonicTime now);

  std::chrono::nanoseconds lifetime_;
  std::mutex mutex_;
  std::deque<Record> records_;  // in the order sent
  std::uint64_t bursts_ = 0;
};

// The process-wide journal the key output records into and the hotkey
// listener consumes from.
InjectedKeyJournal& injected_key_journal();

}  // namespace voxmerin::platform
