/*
 * Checks that pulse_failure turns a missing entity and a killed connection into the same
 * device-gone failure, while other PulseAudio errors keep their own message text.
 */
#include <gtest/gtest.h>
#include <pulse/def.h>

#include "../linux/pulse_errors.hpp"

namespace voxmerin::platform {
namespace {

TEST(PulseFailures, MapOntoTheServiceCategories) {
  struct Case {
    int error;
    AudioFailure expected;
  } cases[] = {
      {PA_ERR_NOENTITY, audio_device_gone()},
      {PA_ERR_KILLED, audio_device_gone()},
      {PA_ERR_ACCESS, audio_backend_specific("Access denied")},
      {PA_ERR_BUSY, audio_backend_specific("Device or resource busy")},
      {PA_ERR_CONNECTIONREFUSED, audio_backend_specific("Connection refused")},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed code
  // identifies the failing row.
  for (const auto& c : cases) EXPECT_EQ(pulse_failure(c.error), c.expected) << c.error;
}

}  // namespace
}  // namespace voxmerin::platform
