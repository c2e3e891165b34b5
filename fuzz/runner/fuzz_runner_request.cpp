// Feeds arbitrary bytes to the runner's request reader, frame after frame, and
// checks that every frame it accepts encodes back to exactly the bytes read.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "voxmerin/model_runner_protocol/protocol.hpp"

namespace {

std::vector<std::uint8_t> encoded(const voxmerin::RunnerRequest& request) {
  using voxmerin::RunnerRequest;
  if (const auto* t = std::get_if<RunnerRequest::Transcribe>(&request.value)) {
    return *voxmerin::encode_transcribe_request(t->samples);
  }
  if (const auto* d = std::get_if<RunnerRequest::DetectSpeech>(&request.value)) {
    return *voxmerin::encode_detect_speech_request(d->pcm_path, d->total_samples);
  }
  return {voxmerin::kRunnerShutdownFrame};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // Small reads exercise the exact-read loop.
  voxmerin::SpanReader in(input, size > 0 ? 1 + data[0] % 64 : 1);
  while (true) {
    const std::size_t start = size - in.remaining();
    auto request = voxmerin::read_runner_request(in);
    if (!request || !*request) break;
    const std::size_t end = size - in.remaining();
    const auto again = encoded(**request);
    if (again.size() != end - start || std::memcmp(again.data(), data + start, again.size()) != 0) {
      std::abort();
    }
  }
  return 0;
}
