/*
 * Gives C++ code the types and functions it needs to run offline speech recognition, voice
 * activity detection, wave reading and resampling through a C library. A caller fills a config
 * struct, passes it to a create function and gets a handle, which goes to the later calls and
 * finally to the matching destroy function. A recognizer creates streams; a stream takes samples,
 * is decoded with its recognizer, and then yields its result as JSON. Data returned by pointer has
 * its own release function.
 */
#pragma once

// Declarations of the part of the sherpa-onnx 1.13.4 C interface that the
// model runner calls. The npm package ships the shared libraries without a
// header, so the structs are declared here: members we set are named, the
// rest is opaque padding, and the library reads the whole struct, so sizes and
// offsets are checked against the x86-64 layout of that version.

#include <cstddef>
#include <cstdint>

extern "C" {

struct SherpaOnnxFeatureConfig {
  int32_t sample_rate;
  int32_t feature_dim;
};

struct SherpaOnnxOfflineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

// Zero the whole struct before setting members: the padding holds pointers and numbers for the
// library, so leftover stack bytes there would be read as settings.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  // 24 bytes of transducer plus these 72 put tokens at offset 96, already a multiple of 8, so the
  // compiler inserts no gap.
  unsigned char other_families_[72];  // paraformer, NeMo CTC, whisper, TDNN
  const char* tokens;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  const char* model_type;
  // Starts at 128, after model_type; 128 + 376 = 504, the size checked below.
  unsigned char rest_[376];  // modeling unit onwards; zero = library default
};

struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  // Starts at 8 + 504 = 512 and ends at 608. Naming a member from this block means shrinking the
  // array by the same number of bytes.
  unsigned char rest_[96];  // language model, decoding method, hotwords, rules; zero = default
};

struct SherpaOnnxSileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  // debug ends at byte 52, and a byte array needs no alignment of its own, so alignas moves it to
  // 56. Without it the total would still round up from 84 to 88, and only the offset check would
  // notice.
  alignas(8) unsigned char ten_vad_[32];  // the other detector model; zero = not set
};

struct SherpaOnnxSpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};

struct SherpaOnnxWave {
  const float* samples;
  int32_t sample_rate;
  int32_t num_samples;
};

struct SherpaOnnxResampleOut {
  const float* samples;
  int32_t n;
};

// Incomplete types: C++ code can hold pointers to them but can't create, copy or delete the
// objects, so their layout doesn't matter here.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
struct SherpaOnnxVoiceActivityDetector;
struct SherpaOnnxLinearResampler;

const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, int32_t sample_rate, const float* samples,
                                     int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
// The text belongs to the library's allocator: give it back through the function below, not
// through free or delete.
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config,
                                                                             float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* vad, const float* samples,
                                                   int32_t n);
// A C boolean: nonzero means no finished segment is waiting. Test it before Front, and drain the
// queue in a loop, since one block of samples can complete several segments.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxVoiceActivityDetectorClear(const SherpaOnnxVoiceActivityDetector* vad);
// Destroying the returned segment frees the caller's object but leaves the queue as it was; Pop is
// what moves on to the next segment.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const SherpaOnnxVoiceActivityDetector* vad);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
void SherpaOnnxVoiceActivityDetectorReset(const SherpaOnnxVoiceActivityDetector* vad);
// Call at the end of the input, so that speech still in progress becomes a segment that can be
// fetched.
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* vad);

const SherpaOnnxWave* SherpaOnnxReadWave(const char* filename);
void SherpaOnnxFreeWave(const SherpaOnnxWave* wave);

const SherpaOnnxLinearResampler* SherpaOnnxCreateLinearResampler(int32_t samp_rate_in_hz, int32_t samp_rate_out_hz,
                                                                 float filter_cutoff_hz, int32_t num_zeros);
void SherpaOnnxDestroyLinearResampler(const SherpaOnnxLinearResampler* resampler);
// A nonzero flush marks the last block and brings out the samples the filter still holds back;
// input_dim counts floats, not bytes.
const SherpaOnnxResampleOut* SherpaOnnxLinearResamplerResample(const SherpaOnnxLinearResampler* resampler,
                                                               const float* input, int32_t input_dim, int32_t flush);
void SherpaOnnxLinearResamplerResampleFree(const SherpaOnnxResampleOut* out);

}  // extern "C"

// The x86-64 layout of sherpa-onnx 1.13.4.
static_assert(sizeof(void*) == 8, "layouts below are for 64-bit targets");
// Offsets are checked as well as sizes, because two swapped members of equal width would leave the
// size unchanged.
static_assert(sizeof(SherpaOnnxFeatureConfig) == 8);
static_assert(sizeof(SherpaOnnxOfflineTransducerModelConfig) == 24);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, tokens) == 96);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, num_threads) == 104);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, debug) == 108);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, provider) == 112);
static_assert(offsetof(SherpaOnnxOfflineModelConfig, model_type) == 120);
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config) == 8);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, threshold) == 8);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, min_silence_duration) == 12);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, min_speech_duration) == 16);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, window_size) == 20);
static_assert(offsetof(SherpaOnnxSileroVadModelConfig, max_speech_duration) == 24);
// The last float ends at byte 28; the pointer member forces 8-byte alignment, which adds 4 bytes
// at the end.
static_assert(sizeof(SherpaOnnxSileroVadModelConfig) == 32);
static_assert(offsetof(SherpaOnnxVadModelConfig, sample_rate) == 32);
static_assert(offsetof(SherpaOnnxVadModelConfig, num_threads) == 36);
static_assert(offsetof(SherpaOnnxVadModelConfig, provider) == 40);
static_assert(offsetof(SherpaOnnxVadModelConfig, debug) == 48);
static_assert(offsetof(SherpaOnnxVadModelConfig, ten_vad_) == 56);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
// start takes 4 bytes and the pointer must begin at a multiple of 8, so bytes 4 to 7 are a gap.
static_assert(offsetof(SherpaOnnxSpeechSegment, samples) == 8);
static_assert(offsetof(SherpaOnnxSpeechSegment, n) == 16);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
static_assert(offsetof(SherpaOnnxWave, sample_rate) == 8);
static_assert(offsetof(SherpaOnnxWave, num_samples) == 12);
static_assert(sizeof(SherpaOnnxWave) == 16);
static_assert(offsetof(SherpaOnnxResampleOut, n) == 8);
static_assert(sizeof(SherpaOnnxResampleOut) == 16);
