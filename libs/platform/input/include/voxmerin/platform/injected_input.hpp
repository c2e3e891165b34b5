#pragma once

// How the global hotkey listener recognises the keyboard input that this
// process injects itself (typed text, shortcuts, Ctrl+V/Ctrl+C), so that it
// never triggers a hotkey and never lands in a hotkey capture, while keys
// that anyone else injects (on-screen keyboards, remote desktops, automation
// tools) count like physical ones.
//
// X11 key events carry no free field for a marker, so the injector keeps a
// journal instead: every key event it sends through XTest is recorded (key
// code, press or release) right before it goes out. The listener hands each
// key event of the XTest slave device (kXTestKeyboardDeviceName, the
// `sourceid` of its XInput2 raw event) to the journal, which consumes the
// oldest record equal to it; an event without one is somebody else's key:
//
//   // injector, for each event of a burst:
//   injected_key_journal().record({code, press}, steady_clock::now());
//   // listener, on XI_RawKeyPress / XI_RawKeyRelease from the XTest keyboard:
//   if (injected_key_journal().consume({raw->detail, press}, steady_clock::now()))
//     return;   // our own synthetic key
//
// The server hands our events back in the order they were sent, so the
// records are consumed in order; a user's event in between finds no equal
// record ahead of our pending ones, or, when it equals one, takes its place
// (the listener then hears the same key a moment later, from our event). A
// record whose event never comes back (a release the server dropped, a
// listener that was not running) expires after kInjectedKeyLifetime, so it
// can swallow no later user key beyond that.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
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

  // Called right before the event goes out.
  void record(InjectedKey key, MonotonicTime sent_at);
  // True when `key`, received at `received_at` from the XTest keyboard, is
  // one of ours: the oldest live record equal to it is consumed. Expired
  // records are dropped first.
  bool consume(InjectedKey key, MonotonicTime received_at);
  // The live records at `now`.
  std::size_t pending(MonotonicTime now);

 private:
  struct Record {
    InjectedKey key;
    MonotonicTime sent_at;
  };
  void drop_expired(MonotonicTime now);

  std::chrono::nanoseconds lifetime_;
  std::mutex mutex_;
  std::deque<Record> records_;  // in the order sent
};

// The process-wide journal the key output records into and the hotkey
// listener consumes from.
InjectedKeyJournal& injected_key_journal();

}  // namespace voxmerin::platform
