/*
 * Tests microphone listing, lookup, opening and capture against a fake audio host, so no hardware
 * is needed. The listing and opening tests script failures into fake devices and compare the
 * resulting errors. The streaming tests open a microphone through OpenMic, attach a route the way
 * a recording does, then push buffers or errors in from the fake's side of the stream. Audio then
 * arrives at the route's receiver, while drops and errors show up in the health counters of the
 * route and of the stream.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "channel_values.hpp"
#include "voxmerin/audio_input/capture.hpp"
#include "voxmerin/platform/audio_fake.hpp"

namespace voxmerin {
namespace {

using platform::AudioSampleFormat;
using platform::FakeAudioDevice;
using platform::FakeAudioHost;
using K = AudioInputErrorKind;

// Fields other than id and name keep the fake's defaults, which the listing test below sees as
// 48000 Hz, one channel and f32. Passing nullopt as the name gives a device whose name is not
// known.
FakeAudioDevice mic(std::string id, std::optional<std::string> name = "Mic") {
  FakeAudioDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  return d;
}

// An empty host is a valid listing with no entries, but asking it for the default device is an
// error.
TEST(InputDevices, EmptyHostListsNothingAndHasNoDefault) {
  FakeAudioHost host;
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto def = default_input_device(host);
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error(), audio_error(K::NoMicrophone, "no input microphone found"));
}

// The default is marked by comparing id text, so two devices that share the default's id are both
// marked.
TEST(InputDevices, ListingMarksDefaultAndNamesUnknown) {
  FakeAudioHost host;
  host.inputs = {mic("fake:a"), mic("fake:b", std::nullopt), mic("fake:b")};
  // A default config that cannot be read only leaves that entry's rate and format empty; the
  // device is still listed.
  host.inputs[0].default_input = Err(platform::audio_device_gone());
  // This is an index into inputs, so the default is the second device, the one without a name.
  host.default_input = 1;
  auto list = list_input_devices(host);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].is_default);
  EXPECT_FALSE((*list)[0].default_sample_rate);
  EXPECT_FALSE((*list)[0].default_sample_format);
  EXPECT_TRUE((*list)[1].is_default);
  EXPECT_EQ((*list)[1].label, "Unknown microphone");
  EXPECT_TRUE((*list)[2].is_default);  // same id text as the default
  EXPECT_EQ((*list)[2].label, "Mic");
  EXPECT_EQ((*list)[2].default_sample_rate, 48000u);
  EXPECT_EQ((*list)[2].default_channels, 1u);
  EXPECT_EQ((*list)[2].default_sample_format, CaptureSampleFormat::f32());
  ASSERT_EQ((*list)[2].supported_configs.size(), 1u);
  EXPECT_EQ((*list)[2].supported_configs[0], (InputConfigRange{CaptureSampleFormat::f32(), 8000, 48000, 1}));
}

// Unlike an unreadable default config, a failure to read the supported configs or the id of one
// device fails the whole listing.
TEST(InputDevices, OneUnreadableDeviceFailsTheListing) {
  FakeAudioHost host;
  host.inputs = {mic("fake:a"), mic("fake:b")};
  host.inputs[1].supported_input = Err(platform::audio_invalid_argument_on_configs());
  auto list = list_input_devices(host);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, K::DeviceEnumerationFailed);
  EXPECT_EQ(list.error().backend_kind, AudioBackendErrorKind::InvalidArgument);

  // A fresh device clears the config failure set above, so the id failure is the only one left to
  // report.
  host.inputs[1] = mic("fake:b");
  host.inputs[1].id_failure = platform::audio_device_ids_unsupported();
  list = list_input_devices(host);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().backend_kind, AudioBackendErrorKind::UnsupportedPlatform);

  // The id failure is still set here. The result is PermissionDenied, so the enumeration failure
  // comes first, and its text decides the kind.
  host.enumerate_failure = platform::audio_backend_specific("Access denied");
  list = list_input_devices(host);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, K::PermissionDenied);
}

// Ids are compared with case, so "fake:B" does not find "fake:b". With duplicate ids the earlier
// device in host order wins.
TEST(InputDevices, FindByIdTakesTheFirstMatch) {
  FakeAudioHost host;
  host.inputs = {mic("fake:a", "First"), mic("fake:b", "Second"), mic("fake:b", "Third")};
  auto found = find_input_device_by_id(host, "fake:b");
  ASSERT_TRUE(found);
  EXPECT_EQ(*(*found)->name(), "Second");
  auto missing = find_input_device_by_id(host, "fake:B");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), audio_error(K::MicrophoneNotFound, "microphone not found: fake:B"));
}

// A format the capture path does not accept is still mapped, to Unsupported plus the name that
// error messages show.
TEST(CaptureFormat, MapsAcceptedAndNamesOthers) {
  EXPECT_EQ(capture_format_from_sample_format(AudioSampleFormat::I16).kind, CaptureSampleFormat::Kind::I16);
  EXPECT_EQ(capture_format_from_sample_format(AudioSampleFormat::U16).kind, CaptureSampleFormat::Kind::U16);
  auto other = capture_format_from_sample_format(AudioSampleFormat::DsdU16);
  EXPECT_EQ(other.kind, CaptureSampleFormat::Kind::Unsupported);
  EXPECT_EQ(other.unsupported_name, "dsdu16");
}

// Both integer formats are scaled by 32768, with u16 first shifted so that 32768 is silence: 65535
// - 32768 = 32767, and 32767 / 32768 = 0.999969482421875. Float input passes through unchanged,
// even outside -1 to 1.
TEST(CaptureFormat, ConvertsToFloatWithoutClamping) {
  std::int16_t i16[] = {-32768, 32767, 0};
  auto a = capture_samples_to_f32({AudioSampleFormat::I16, i16, 3});
  EXPECT_EQ(a, (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f}));
  std::uint16_t u16[] = {0, 65535, 32768};
  auto b = capture_samples_to_f32({AudioSampleFormat::U16, u16, 3});
  EXPECT_EQ(b, (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f}));
  float f32[] = {1.5f, -2.0f};
  EXPECT_EQ(capture_samples_to_f32({AudioSampleFormat::F32, f32, 2}), (std::vector<float>{1.5f, -2.0f}));
}

// One way for opening to fail. The script changes the fake device before it is looked up, and
// expected is compared whole, including message, OS code and backend kind.
struct OpenCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*script)(FakeAudioDevice&);
  AudioInputError expected;
};

// The cases follow the stages of opening: reading the default config, accepting its format,
// building the stream and starting it.
TEST(OpenInputStream, FailuresAndTheirErrors) {
  const OpenCase cases[] = {
      {"config unreadable",
       [](FakeAudioDevice& d) { d.default_input = Err(platform::audio_stream_type_not_supported()); },
       {K::UnsupportedFormat, "The requested stream type is not supported by the device.", std::nullopt,
        AudioBackendErrorKind::StreamTypeNotSupported}},
      {"format not accepted",
       [](FakeAudioDevice& d) {
         // The device itself reports no failure here. The refusal comes from the format check, so
         // the expected error carries no backend kind.
         d.default_input = platform::AudioStreamConfig{2, 44100, AudioSampleFormat::I24};
       },
       audio_error(K::UnsupportedFormat, "unsupported input sample format: i24")},
      {"config refused",
       [](FakeAudioDevice& d) {
         // The format is set because the expected message names it as i16; the fake's own default
         // is f32.
         d.default_input = platform::AudioStreamConfig{2, 44100, AudioSampleFormat::I16};
         // This failure gets a message of its own that names the format, while the busy failure in
         // the next case keeps the backend's text.
         d.build_failure = platform::audio_stream_config_not_supported();
       },
       {K::UnsupportedFormat, "input stream config is not supported for i16", std::nullopt,
        AudioBackendErrorKind::StreamConfigNotSupported}},
      {"build busy",
       [](FakeAudioDevice& d) { d.build_failure = platform::audio_backend_specific("Device busy"); },
       {K::DeviceBusy, "A backend-specific error has occurred: Device busy", std::nullopt,
        AudioBackendErrorKind::BackendSpecific}},
      {"start gone",
       [](FakeAudioDevice& d) { d.play_failure = platform::audio_device_gone_on_start(); },
       {K::RecordingStartFailed, "the device associated with the stream is no longer available", std::nullopt,
        AudioBackendErrorKind::DeviceNotAvailable}},
  };
  for (const auto& c : cases) {
    FakeAudioHost host;
    host.inputs = {mic("fake:a")};
    c.script(host.inputs[0]);
    auto device = find_input_device_by_id(host, "fake:a");
    ASSERT_TRUE(device);
    auto opened = open_input_stream("fake:a", std::move(*device));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error(), c.expected) << c.name;
    // The last case fails on start, after a stream was built, so the failed open must also close
    // that stream.
    for (const auto& s : host.streams()) EXPECT_TRUE(s->closed()) << c.name;
  }
}

// An opened microphone on a fake device, with the test's view of its stream.
struct OpenMic {
  // Members are destroyed in reverse order, so the microphone is gone before the host it was
  // opened on.
  FakeAudioHost host;
  std::optional<PreparedMicrophone> mic;
  std::shared_ptr<platform::FakeAudioStreamControl> stream;

  explicit OpenMic(platform::AudioStreamConfig config = {1, 48000, AudioSampleFormat::F32}) {
    // The qualified name is needed because the member mic hides the helper function inside this
    // struct.
    host.inputs = {voxmerin::mic("fake:a")};
    host.inputs[0].default_input = config;
    auto device = find_input_device_by_id(host, "fake:a");
    auto opened = open_input_stream("fake:a", std::move(*device));
    // The ASSERT macros return from the enclosing function and do not compile in a constructor, so
    // this is an EXPECT.
    EXPECT_TRUE(opened);
    mic.emplace(std::move(*opened));
    stream = host.last_stream();
  }

  // Installs a route as a recording would, with room for `capacity` samples.
  std::pair<Receiver<std::vector<float>>, std::shared_ptr<CaptureHealth>> attach(
      std::uint64_t capacity, std::optional<Sender<bool>> notifier = std::nullopt) {
    // The channel is given no limit of its own; CaptureQueueRoom does the bounding, counted in
    // samples.
    auto [tx, rx] = make_channel<std::vector<float>>();
    auto health = std::make_shared<CaptureHealth>();
    health->end_notifier = std::move(notifier);
    room = std::make_shared<CaptureQueueRoom>(capacity);
    auto& router = *mic->router();
    // The stream's callback uses the same mutex to reach the route, so the route is installed
    // under it.
    std::lock_guard lock(router.mutex);
    // fetch_add returns the value before the increment, so the first route of a microphone gets id
    // 0 and the second id 1. The detach test depends on this.
    router.route.emplace(CaptureRoute{std::move(tx), health, router.next_route_id.fetch_add(1), room});
    return {std::move(rx), health};
  }
  // The room of the latest attached route. A test that plays the collector gives samples back
  // through it.
  std::shared_ptr<CaptureQueueRoom> room;
};

TEST(CaptureStream, OpensInTheDefaultConfigAndStopsOnRelease) {
  OpenMic m({2, 44100, AudioSampleFormat::I16});
  EXPECT_EQ(m.mic->device_id(), "fake:a");
  EXPECT_EQ(m.mic->sample_rate(), 44100u);
  EXPECT_EQ(m.mic->channels(), 2u);
  // The device delivers I16, but the microphone reports f32 because samples are converted before
  // they reach a route.
  EXPECT_EQ(m.mic->sample_format(), CaptureSampleFormat::f32());
  EXPECT_EQ(m.stream->config(), (platform::AudioStreamConfig{2, 44100, AudioSampleFormat::I16}));
  EXPECT_TRUE(m.stream->playing());
  // Destroying the prepared microphone is what closes the stream. The test's shared pointer keeps
  // the control object alive so that it can be checked afterwards.
  m.mic.reset();
  EXPECT_TRUE(m.stream->closed());
}

// Audio that nobody is recording, or that arrives while the router is locked, is thrown away
// without counting as a drop or an error.
TEST(CaptureStream, DiscardsWithoutRouteOrWhileRouterIsBusy) {
  OpenMic m;
  EXPECT_TRUE(m.stream->deliver_f32({0.1f}));
  auto [rx, health] = m.attach(4);
  {
    // The same thread holds the lock and delivers the buffer, so the callback may only try the
    // mutex; waiting for it would hang here.
    std::lock_guard busy(m.mic->router()->mutex);
    m.stream->deliver_f32({0.2f});
  }
  m.stream->deliver_f32({0.3f, 0.4f});
  // Only the third buffer arrives: the first had no route and the second met a locked router.
  EXPECT_EQ(next_value(rx), (std::vector<float>{0.3f, 0.4f}));
  EXPECT_FALSE(next_value(rx));
  EXPECT_EQ(health->dropped_chunks.load(), 0u);
  EXPECT_EQ(m.mic->router()->stream_health->runtime_errors.load(), 0u);
}

TEST(CaptureStream, ConvertsI16AndRejectsOtherFormats) {
  OpenMic m({1, 16000, AudioSampleFormat::I16});
  auto [rx, health] = m.attach(4);
  // Scaled by 32768, 16384 becomes exactly 0.5.
  std::int16_t samples[] = {-32768, 16384};
  m.stream->deliver({AudioSampleFormat::I16, samples, 2});
  EXPECT_EQ(next_value(rx), (std::vector<float>{-1.0f, 0.5f}));
  // A float buffer on a stream opened as I16 is refused. Nothing is queued, and the error is
  // counted for both the route and the stream.
  m.stream->deliver_f32({0.5f});
  EXPECT_FALSE(next_value(rx));
  EXPECT_EQ(health->runtime_errors.load(), 1u);
  EXPECT_EQ(m.mic->router()->stream_health->runtime_errors.load(), 1u);
  auto error = last_capture_error(*health);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, K::InvalidAudioData);
}

// The room is one sample and nothing is taken out, so of four one-sample buffers the first is
// queued and three are dropped. Each drop also counts as a runtime error of the route.
TEST(CaptureStream, FullQueueCountsDropsAndNotifiesOnce) {
  OpenMic m;
  auto [notify_tx, notify_rx] = make_channel<bool>(1);
  auto [rx, health] = m.attach(1, std::move(notify_tx));
  for (int i = 0; i < 4; ++i) m.stream->deliver_f32({static_cast<float>(i)});
  EXPECT_EQ(health->dropped_chunks.load(), 3u);
  EXPECT_EQ(health->runtime_errors.load(), 3u);
  EXPECT_EQ(last_capture_error(*health), audio_error(K::RecordingRuntimeFailed, "audio capture queue overflowed"));
  EXPECT_EQ(next_value(notify_rx), true);
  EXPECT_FALSE(next_value(notify_rx));
  EXPECT_EQ(next_value(rx), std::vector<float>{0.0f});
  // An overflow is the recording's problem and not the device's, so the stream's own counter stays
  // at zero.
  EXPECT_EQ(m.mic->router()->stream_health->runtime_errors.load(), 0u);
}

// The queue is bounded by the audio it holds, not by its buffers: a stalled
// collector loses nothing of the first four seconds, whether the stream
// delivers 1 ms, 20 ms or 1.5 s at a time; the buffer that would pass them is
// dropped, and what the collector takes makes room again.
TEST(CaptureStream, TheQueueHoldsFourSecondsWhateverTheBufferSize) {
  for (const std::size_t frames : {48u, 960u, 72000u}) {
    SCOPED_TRACE(frames);
    OpenMic m({2, 48000, AudioSampleFormat::F32});
    // Four seconds of 48 kHz stereo are 4 * 48000 * 2 = 384000 samples.
    auto [rx, health] = m.attach(capture_queue_capacity(48000, 2));
    const std::vector<float> buffer(frames * 2, 0.25f);
    // Integer division gives 4000, 200 and 2 buffers. The first two fill the queue exactly; two
    // buffers of 72000 frames hold 288000 samples, and a third would bring that to 432000.
    const std::size_t fit = 4 * 48000 / frames;  // whole buffers in four seconds
    for (std::size_t i = 0; i < fit; ++i) m.stream->deliver_f32(buffer);
    EXPECT_EQ(health->dropped_chunks.load(), 0u);
    EXPECT_EQ(m.room->queued_samples.load(), fit * buffer.size());
    m.stream->deliver_f32(buffer);
    EXPECT_EQ(health->dropped_chunks.load(), 1u);
    // The collector takes one buffer: the next fits again.
    ASSERT_TRUE(next_value(rx));
    // Taking a buffer from the channel does not free its room. The collector has to give the
    // samples back itself, or later buffers keep being dropped.
    m.room->give_back(buffer.size());
    m.stream->deliver_f32(buffer);
    EXPECT_EQ(health->dropped_chunks.load(), 1u);
  }
  // One buffer longer than the whole capacity still goes into an empty queue.
  OpenMic m;
  auto [rx, health] = m.attach(4);
  m.stream->deliver_f32(std::vector<float>(10, 0.5f));
  EXPECT_EQ(next_value(rx)->size(), 10u);
  EXPECT_EQ(health->dropped_chunks.load(), 0u);
}

TEST(CaptureStream, StreamErrorsGoToStreamAndRoute) {
  OpenMic m;
  // No route is attached yet, so this error reaches the stream's health only. The next one reaches
  // both, hence the counts of 2 and 1.
  m.stream->raise_error(platform::audio_buffer_underrun());
  auto [rx, health] = m.attach(4);
  m.stream->raise_error(platform::audio_device_gone());
  auto& stream_health = *m.mic->router()->stream_health;
  EXPECT_EQ(stream_health.runtime_errors.load(), 2u);
  EXPECT_EQ(health->runtime_errors.load(), 1u);
  AudioInputError gone{K::RecordingRuntimeFailed,
                       "The requested device is no longer available. For example, it has been unplugged.", std::nullopt,
                       AudioBackendErrorKind::DeviceNotAvailable};
  EXPECT_EQ(last_capture_error(*health), gone);
  // The stream's health keeps the latest error: the lost device has replaced the underrun.
  EXPECT_EQ(last_capture_error(stream_health), gone);
}

// A recording that ends late must not remove the route of the one that followed it, so a detach
// has to name the route id it means.
TEST(CaptureStream, DetachOnlyRemovesTheMatchingRoute) {
  OpenMic m;
  auto first = m.attach(4);
  auto status = detach_capture_route(*m.mic->router(), 0);
  EXPECT_EQ(status.runtime_errors, 0u);
  // Detaching drops the route's sender, which closes the channel for the receiver.
  EXPECT_TRUE(first.first.is_closed());
  auto second = m.attach(4);
  EXPECT_EQ(m.mic->router()->route->route_id, 1u);
  (void)detach_capture_route(*m.mic->router(), 0);
  // Id 0 belongs to the route already removed, so that call left the second route in place.
  EXPECT_TRUE(m.mic->router()->route);
  (void)detach_capture_route(*m.mic->router(), 1);
  EXPECT_FALSE(m.mic->router()->route);
}

}  // namespace
}  // namespace voxmerin
