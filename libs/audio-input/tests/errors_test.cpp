/*
 * Tests how audio input errors are written as text, named in JSON and derived from backend
 * failures. An error carries a kind and a message, plus an OS code and a backend kind that may be
 * absent. The classification tests check how words in a backend's text override the kind the
 * caller supplies.
 */
#include <gtest/gtest.h>

#include "voxmerin/audio_input/errors.hpp"
#include "voxmerin/json/json.hpp"

namespace voxmerin {
namespace {

using K = AudioInputErrorKind;
using B = AudioBackendErrorKind;

// The order is kind, message, backend kind, OS code, and an absent part leaves no trace. An empty
// message still keeps its separators, which gives the two spaces in the last case. OS codes may be
// negative.
TEST(AudioInputErrorText, FormsInOrder) {
  struct Case {
    AudioInputError error;
    const char* text;
  } cases[] = {
      {{K::NoMicrophone, "no input microphone found", std::nullopt, std::nullopt},
       "NoMicrophone: no input microphone found"},
      {{K::RecordingRuntimeFailed, "x", std::nullopt, B::DeviceNotAvailable},
       "RecordingRuntimeFailed: x (audio backend DeviceNotAvailable)"},
      {{K::RecordingRuntimeFailed, "failed to write live spill PCM: No space left on device", 28, std::nullopt},
       "RecordingRuntimeFailed: failed to write live spill PCM: No space left on device (os error 28)"},
      {{K::DeviceBusy, "m", -5, B::BackendSpecific}, "DeviceBusy: m (audio backend BackendSpecific) (os error -5)"},
      {{K::DeviceEnumerationFailed, "", std::nullopt, B::UnsupportedPlatform},
       "DeviceEnumerationFailed:  (audio backend UnsupportedPlatform)"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_audio_input_error(c.error), c.text);
}

// The debug form escapes quotes in the message and writes absent fields as None instead of leaving
// them out.
TEST(AudioInputErrorText, DebugRendering) {
  AudioInputError e{K::DeviceBusy, "say \"hi\"", 3, B::BufferUnderrun};
  EXPECT_EQ(debug_audio_input_error(e),
            "AudioInputError { kind: DeviceBusy, message: \"say \\\"hi\\\"\", os_code: Some(3), backend_kind: "
            "Some(BufferUnderrun) }");
  EXPECT_EQ(debug_audio_input_error(audio_error(K::NoMicrophone, "m")),
            "AudioInputError { kind: NoMicrophone, message: \"m\", os_code: None, backend_kind: None }");
}

// Pins the number of values and some positions, so adding, removing or moving an enumerator shows
// up here.
TEST(AudioInputErrorKinds, NamesAndOrdinals) {
  EXPECT_EQ(json::enum_count<K>(), 10u);
  EXPECT_EQ(json::enum_count<B>(), 9u);
  EXPECT_EQ(static_cast<int>(B::UnsupportedPlatform), 5);
  EXPECT_EQ(static_cast<int>(K::DeviceEnumerationFailed), 9);
  EXPECT_EQ(audio_input_error_kind_text_name(K::DeviceEnumerationFailed), "DeviceEnumerationFailed");
  EXPECT_EQ(audio_backend_error_kind_text_name(B::StreamConfigNotSupported), "StreamConfigNotSupported");
  // JSON uses snake case names, while the text names above match the enumerators.
  EXPECT_EQ(*json::to_compact(K::RecordingLimitExceeded), "\"recording_limit_exceeded\"");
  EXPECT_EQ(*json::read_text<B>("\"buffer_underrun\""), B::BufferUnderrun);
  // Reading is exact: the enumerator's spelling, a different case and a trailing space are all
  // refused.
  for (const char* wrong : {"\"NoMicrophone\"", "\"No_Microphone\"", "\"no_microphone \""}) {
    auto read = json::read_text<K>(wrong);
    ASSERT_FALSE(read) << wrong;
    // Looks for one of the valid names in the error, since the message should tell the reader what
    // would have been accepted.
    EXPECT_NE(read.error().full_text().find("device_enumeration_failed"), std::string::npos)
        << read.error().full_text();
  }
  EXPECT_FALSE(json::read_text<B>("\"DeviceNotAvailable\""));
}

// Words are matched without regard to case. Permission words win over busy words when a text has
// both, as in "device busy, access denied". "inuse" without its space does not count as "in use".
TEST(AudioBackendClassification, WordsAndPrecedence) {
  struct Case {
    const char* text;
    K expected;
  } cases[] = {
      {"Device IN USE by another program", K::DeviceBusy},
      {"the endpoint is inaccessible", K::PermissionDenied},
      {"device busy, access denied", K::PermissionDenied},
      {"", K::RecordingStartFailed},
      {"Exclusive mode", K::DeviceBusy},
      {"Unauthorized", K::PermissionDenied},
      {"A backend-specific error has occurred: Connection refused", K::RecordingStartFailed},
      {"\xC4\xB0N USE", K::RecordingStartFailed},  // dotted capital I: not "in use"
      {"inuse", K::RecordingStartFailed},
  };
  for (const auto& c : cases) {
    // The kind passed in is the fallback, returned when no known word occurs, as with the empty
    // text.
    EXPECT_EQ(classify_audio_backend_error(K::RecordingStartFailed, c.text), c.expected) << c.text;
  }
}

// The backend's message is kept word for word and its kind is recorded next to ours. The lost
// device has no telling words, so it keeps the caller's kind.
TEST(AudioBackendClassification, ConvertsLibraryFailures) {
  auto gone = audio_input_error_from_backend(platform::audio_device_gone(), K::RecordingRuntimeFailed);
  EXPECT_EQ(gone, (AudioInputError{K::RecordingRuntimeFailed,
                                   "The requested device is no longer available. For example, it has been unplugged.",
                                   std::nullopt, B::DeviceNotAvailable}));
  // "Access denied" inside the longer message is enough to replace the caller's
  // DeviceEnumerationFailed. No OS code is made up from the text.
  auto denied =
      audio_input_error_from_backend(platform::audio_backend_specific("Access denied"), K::DeviceEnumerationFailed);
  EXPECT_EQ(denied.kind, K::PermissionDenied);
  EXPECT_EQ(denied.message, "A backend-specific error has occurred: Access denied");
  EXPECT_EQ(denied.backend_kind, B::BackendSpecific);
  EXPECT_FALSE(denied.os_code);
}

}  // namespace
}  // namespace voxmerin
