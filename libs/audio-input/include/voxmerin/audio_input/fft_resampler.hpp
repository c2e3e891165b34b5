#pragma once

// A synchronous FFT resampler with fixed input and output chunk sizes.
//
// The rate ratio is reduced to in_unit:out_unit frames. A block is
// block_in = in_unit * n input frames and block_out = out_unit * n output
// frames, and a chunk is sub_chunks blocks. n (even, so that the filter
// delay is a whole number of output frames) is chosen so that a block is
// at least chunk / sub_chunks input frames and as long as the filter needs,
// then grown to fill the transform below. The anti-aliasing filter is a
// windowed-sinc low-pass of block_in + 1 taps (squared Blackman-Harris):
// flat within 0.01 dB up to 7/8 of the lower Nyquist rate, at its window's
// side lobes (below -140 dB) from the lower Nyquist rate up, so that no
// alias reaches the output; it delays the output by block_out / 2 frames.
// From 48 kHz a chunk is 2448 input and 816 output frames.
//
// Each chunk is filtered by overlap-save in one transform: the chunk, after
// the last block_in frames before it, zero-padded to in_unit * q points (q a
// power of two or three times one, at least (sub_chunks + 1) * n), is
// transformed, multiplied by the filter's spectrum, cut or zero-extended to
// out_unit * q points and transformed back; the chunk's output frames follow
// the first block_out. The real transforms run as complex ones of half the
// size. Plans and filter spectra are made once per process for each rate
// pair (the planner is locked while they are made); a resampler keeps its
// own buffers and allocates nothing per chunk.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "voxmerin/common/result.hpp"

namespace voxmerin {

// Window of the anti-aliasing filter.
enum class ResamplerWindow : std::uint8_t { BlackmanHarris2 };
// Which side of the resampler has a fixed chunk size.
enum class ResamplerFixed : std::uint8_t { Both };

class FftResampler {
 public:
  static Result<FftResampler, std::string> create(std::uint32_t rate_in, std::uint32_t rate_out,
                                                  std::size_t chunk_frames, std::size_t sub_chunks,
                                                  std::size_t channels, ResamplerWindow window, ResamplerFixed fixed);
  FftResampler(FftResampler&&) noexcept;
  FftResampler& operator=(FftResampler&&) noexcept;
  ~FftResampler();

  std::size_t channels() const;
  // Input frames the next chunk takes.
  std::size_t input_frames_next() const;
  // Output frames one chunk gives.
  std::size_t output_frames_max() const;
  // Frames of delay at the start of the output.
  std::size_t output_delay() const;

  // Resamples one chunk of interleaved input. With `partial_len`, only that
  // many input frames are real and the rest of the chunk is silence.
  // Writes up to `output` frames interleaved; returns the frames written.
  Result<std::size_t, std::string> process_chunk(std::span<const float> input, std::optional<std::size_t> partial_len,
                                                 std::span<float> output);

  // Resamples a whole interleaved buffer in one call with the delay removed:
  // exactly ceil(frames * rate_out / rate_in) frames come back.
  Result<std::vector<float>, std::string> process_all(std::span<const float> input, std::size_t frames);

 private:
  struct Impl;
  explicit FftResampler(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxmerin
