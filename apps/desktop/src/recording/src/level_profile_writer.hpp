#pragma once

// The microphones' level profiles, kept off the dictation's path. The stop of
// a recording hands its level observation over and goes on to queue the
// recognition job; one thread ("voxmerin-level-profiles") writes the
// observations in order (an atomic, flushed write each, which a busy disk
// makes slow), each once `wait_turn` lets it (the dictation's text is out).
// A start takes the microphone's calibration from its profile, except while
// a write is queued or running: then it takes the last calibration it knew
// for that microphone, so that it never waits for the disk either. The
// ordered stop finishes the writes still queued.
//
//   LevelProfileWriter writer(save, load, wait_turn);
//   LevelCalibration c = writer.calibration(microphone_id);   // at a start
//   writer.submit(microphone_id, observation);                // at a stop
//   writer.finish(deadline, log_detached);                    // at exit

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voxmerin/audio_input/level.hpp"
#include "voxmerin/common/clock.hpp"
#include "voxmerin/common/named_thread.hpp"

namespace voxmerin::recording {

class LevelProfileWriter {
 public:
  // Adds one observation to the microphone's profile and answers the
  // microphone's calibration after it (none when the write failed; the save
  // logs or reports its own outcome).
  using Save = std::function<std::optional<LevelCalibration>(const std::string& microphone_id,
                                                             const AudioLevelProfileObservation& observation)>;
  // Reads the microphone's calibration from its profile.
  using Load = std::function<LevelCalibration(const std::string& microphone_id)>;
  // Waits (bounded) until the writer thread may write: the dictation's steps
  // go first. Not asked once finish() has begun.
  using WaitTurn = std::function<void()>;

  LevelProfileWriter(Save save, Load load, WaitTurn wait_turn = {});
  LevelProfileWriter(const LevelProfileWriter&) = delete;
  LevelProfileWriter& operator=(const LevelProfileWriter&) = delete;
  ~LevelProfileWriter();  // finish() with a one-second deadline

  LevelCalibration calibration(const std::string& microphone_id);
  // Queues the observation for the writer thread (started when needed).
  // After finish(), or when no thread can be made, it is written at once on
  // the caller's thread.
  void submit(const std::string& microphone_id, const AudioLevelProfileObservation& observation);
  // Waits until nothing is queued or written; false when `deadline` came first.
  bool wait_idle(MonotonicTime deadline);
  // Writes what is queued and ends the thread by `deadline`; a thread still
  // writing then is let go (`log` is told its name) and false is returned.
  bool finish(MonotonicTime deadline, const DetachLog& log = {});

 private:
  struct Item {
    std::string microphone_id;
    AudioLevelProfileObservation observation;
  };
  // What the thread shares with the writer: it may outlive it when let go.
  struct Shared {
    Save save;
    WaitTurn wait_turn;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> queue;
    bool writing = false;
    bool finishing = false;
    std::map<std::string, LevelCalibration> known;
  };
  static void write(Shared& shared, const Item& item);
  static void run(const std::shared_ptr<Shared>& shared);

  Load load_;
  std::shared_ptr<Shared> shared_;
  std::mutex thread_mutex_;
  std::optional<NamedThread> thread_;
};

}  // namespace voxmerin::recording
