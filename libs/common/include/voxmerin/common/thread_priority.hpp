#pragma once

// Background work (level profile writes, update checks, file transcription)
// runs behind the dictation's threads, so that on a busy machine it never
// runs ahead of a dictation's steps:
//
//   NamedThread::spawn("voxmerin-update-check", [] { run_as_background_thread(); ... });
//
// The calling thread drops kBackgroundNiceSteps below its present priority
// (the nice value is a thread's own on Linux), and every process it starts
// afterwards inherits that. A failure leaves the priority as it was.

namespace voxmerin {

inline constexpr int kBackgroundNiceSteps = 10;

void run_as_background_thread();

}  // namespace voxmerin
