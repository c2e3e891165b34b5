#pragma once

// Reading the audio channels in tests: a value or none, never an error.

#include <chrono>
#include <optional>

#include "voxmerin/common/channel.hpp"

namespace voxmerin {

// The next queued value; none when the channel is empty or closed.
template <class T>
std::optional<T> next_value(Receiver<T>& rx) {
  auto r = rx.try_receive();
  return r ? std::move(*r) : std::nullopt;
}

// The next value to arrive within `timeout`; none otherwise.
template <class T>
std::optional<T> next_value_for(Receiver<T>& rx, std::chrono::nanoseconds timeout) {
  auto r = rx.receive_for(timeout);
  return r ? std::move(*r) : std::nullopt;
}

}  // namespace voxmerin
