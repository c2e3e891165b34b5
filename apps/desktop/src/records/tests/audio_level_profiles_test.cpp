// `widget-audio-profiles.json`: reading rules and the written form.

#include "voxmerin/records/audio_level_profiles.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

// The microphones member may be missing, in the object form as well as the array form, and unknown
// members are skipped whatever they hold. Whitespace around the document is allowed.
TEST(AudioLevelProfiles, EmptyFormsGiveNoMicrophones) {
  for (const char* json : {"{}", "[]", R"({"other":[1,{"a":null}]})", R"({"microphones":{}})", R"([{}])", " {}\n"}) {
    EXPECT_TRUE(text_read<AudioLevelProfileFile>(json).microphones.empty()) << json;
  }
}

// Covers object and positional observations, members in any order, an unknown member, and an empty
// list, which still keeps its microphone.
TEST(AudioLevelProfiles, ObservationsPerMicrophoneInKeyOrder) {
  const auto file = text_read<AudioLevelProfileFile>(
      R"({"microphones":{"usb-2":[],"usb":[{"processingMode":"agc","createdAt":1718000000000,)"
      R"("durationMs":1500,"candidateHighDb":-12.5,"candidateLowDb":-45,"extra":true}],)"
      R"("ab":[[-1e1,0.25,0,0,"raw"]],"ab":[[-60,-6,2,3,"second"]]}})");
  // Four keys are given but "ab" comes twice, which leaves three. They iterate in sorted order,
  // although "usb-2" is first in the text.
  ASSERT_EQ(file.microphones.size(), 3u);
  auto it = file.microphones.begin();
  EXPECT_EQ((it++)->first, "ab");
  EXPECT_EQ((it++)->first, "usb");
  EXPECT_EQ((it++)->first, "usb-2");
  // For a repeated microphone the later list replaces the earlier one; the two are not joined.
  EXPECT_EQ(file.microphones.at("ab").at(0).processingMode, "second");
  EXPECT_TRUE(file.microphones.at("usb-2").empty());
  const auto& o = file.microphones.at("usb").at(0);
  // The positional order is low level, high level, duration, creation time, mode. The input object
  // lists them differently, which must not matter.
  EXPECT_EQ(o, (AudioLevelProfileObservation{-45.0f, -12.5f, 1500, 1718000000000, "agc"}));

  // Writing uses the record's own member order, not the input's, and drops the unknown member. A
  // whole number such as -45 is written as -45.0.
  const std::string text = serialize_audio_level_profile_file(file);
  EXPECT_NE(text.find("    \"usb\": [\n"
                      "      {\n"
                      "        \"candidateLowDb\": -45.0,\n"
                      "        \"candidateHighDb\": -12.5,\n"
                      "        \"durationMs\": 1500,\n"
                      "        \"createdAt\": 1718000000000,\n"
                      "        \"processingMode\": \"agc\"\n"
                      "      }\n"
                      "    ],\n"),
            std::string::npos);
  EXPECT_EQ(*deserialize_audio_level_profile_file(text), file);
}

TEST(AudioLevelProfiles, FailuresFailTheWholeFile) {
  // A valid observation, placed before a broken one in a case below to show that what was already
  // read does not save the file.
  const std::string ok_obs =
      R"({"candidateLowDb":-45,"candidateHighDb":-10,"durationMs":1,"createdAt":2,"processingMode":"m"})";
  struct Case {
    std::string json;
    Failure failure;
  };
  // Two rules differ from the lenient cases above: null is not accepted in place of an absent
  // microphones member, and a repeated microphones key is an error although a repeated microphone
  // name is not. Durations must be whole and not negative, so both -3 and 3.5 fail.
  const Case cases[] = {
      {R"({"microphones":null})", {D, "invalid type: null, expected a map"}},
      {R"({"microphones":[]})", {D, "invalid type: sequence, expected a map"}},
      {R"({"microphones":{"m":{}}})", {D, "invalid type: map, expected a sequence"}},
      {R"({"microphones":{},"microphones":{}})", {D, "duplicate field `microphones`"}},
      {R"({"microphones":{"m":[{"candidateLowDb":1,"candidateHighDb":2,"durationMs":3}]}})",
       {D, "missing field `createdAt`"}},
      {R"({"microphones":{"m":[{"candidateLowDb":1,"candidateHighDb":2,"createdAt":3}]}})",
       {D, "missing field `durationMs`"}},
      {R"({"microphones":{"m":[[1,2,3,4]]}})",
       {D, "invalid length 4, expected struct AudioLevelProfileObservation with 5 elements"}},
      {R"({"microphones":{"m":[[1,2,3,4,"m",6]]}})", {S, "trailing characters"}},
      {R"({"microphones":{"m":[)" + ok_obs + R"(,{"candidateLowDb":null}]}})", {D, "invalid type: null, expected f32"}},
      {R"({"microphones":{"m":[[1,2,-3,4,"m"]]}})", {D, "invalid value: integer `-3`, expected u64"}},
      {R"({"microphones":{"m":[[1,2,3.5,4,"m"]]}})", {D, "invalid type: floating point `3.5`, expected u64"}},
      {R"([{},1])", {S, "trailing characters"}},
      {R"([{},])", {S, "trailing comma"}},
      {"{} x", {S, "trailing characters"}},
      {"7", {D, "invalid type: integer `7`, expected struct AudioLevelProfileFile"}},
  };
  // The JSON text is printed on a mismatch, since the table has no other case names.
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<AudioLevelProfileFile>(c.json), c.failure) << c.json;
  }
}

}  // namespace
}  // namespace voxmerin
