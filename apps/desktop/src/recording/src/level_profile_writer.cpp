/*
 * Passes level observations from the callers to one background thread, started on demand, which
 * saves them first in, first out and remembers the calibration each save answers with. The queue,
 * the flags and the remembered calibrations sit in a shared state that the thread co-owns, so a
 * detached thread can go on after the writer is gone. Where both mutexes are needed, thread_mutex_
 * is taken before the shared one; save, load and wait_turn are called with the shared one
 * released.
 */
#include "level_profile_writer.hpp"

#include "voxmerin/common/thread_priority.hpp"

#include <chrono>
#include <utility>

namespace voxmerin::recording {

LevelProfileWriter::LevelProfileWriter(Save save, Load load, WaitTurn wait_turn)
    : load_(std::move(load)), shared_(std::make_shared<Shared>()) {
  shared_->save = std::move(save);
  shared_->wait_turn = std::move(wait_turn);
}

LevelProfileWriter::~LevelProfileWriter() { (void)finish(std::chrono::steady_clock::now() + std::chrono::seconds(1)); }

LevelCalibration LevelProfileWriter::calibration(const std::string& microphone_id) {
  {
    std::lock_guard lock(shared_->mutex);
    // The remembered value serves only while a write is pending, and a microphone with no entry in
    // `known` is loaded from its profile even then.
    if (shared_->writing || !shared_->queue.empty()) {
      auto known = shared_->known.find(microphone_id);
      if (known != shared_->known.end()) return known->second;
    }
  }
  const LevelCalibration loaded = load_(microphone_id);
  std::lock_guard lock(shared_->mutex);
  shared_->known.insert_or_assign(microphone_id, loaded);
  return loaded;
}

void LevelProfileWriter::write(Shared& shared, const Item& item) {
  const std::optional<LevelCalibration> updated = shared.save(item.microphone_id, item.observation);
  if (!updated) return;
  std::lock_guard lock(shared.mutex);
  shared.known.insert_or_assign(item.microphone_id, *updated);
}

void LevelProfileWriter::run(const std::shared_ptr<Shared>& shared) {
  run_as_background_thread();
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->finishing || !shared->queue.empty(); });
    if (shared->queue.empty()) return;  // finishing, nothing left
    Item item = std::move(shared->queue.front());
    shared->queue.pop_front();
    // Set before the mutex is released: the item has already left the queue, so without the flag
    // wait_idle() and calibration() would take an unsaved observation for a finished one.
    shared->writing = true;
    const bool wait = shared->wait_turn && !shared->finishing;
    lock.unlock();
    if (wait) shared->wait_turn();
    write(*shared, item);
    lock.lock();
    shared->writing = false;
    shared->changed.notify_all();
  }
}

void LevelProfileWriter::submit(const std::string& microphone_id, const AudioLevelProfileObservation& observation) {
  Item item{microphone_id, observation};
  std::unique_lock thread_lock(thread_mutex_);
  bool queued = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->finishing) {
      shared_->queue.push_back(std::move(item));
      queued = true;
    }
  }
  if (queued && !thread_) {
    auto shared = shared_;
    auto spawned = NamedThread::spawn("voxmerin-level-profiles", [shared] { run(shared); });
    if (spawned) thread_.emplace(std::move(*spawned));
  }
  if (queued && thread_) {
    shared_->changed.notify_all();
    return;
  }
  thread_lock.unlock();
  // Finished, or no thread could be made: written here, queue and all.
  std::unique_lock lock(shared_->mutex);
  if (queued) {
    item = std::move(shared_->queue.back());
    shared_->queue.pop_back();
  }
  shared_->writing = true;
  lock.unlock();
  write(*shared_, item);
  lock.lock();
  shared_->writing = false;
  shared_->changed.notify_all();
}

bool LevelProfileWriter::wait_idle(MonotonicTime deadline) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_until(lock, deadline, [&] { return !shared_->writing && shared_->queue.empty(); });
}

bool LevelProfileWriter::finish(MonotonicTime deadline, const DetachLog& log) {
  std::optional<NamedThread> thread;
  {
    std::lock_guard thread_lock(thread_mutex_);
    {
      std::lock_guard lock(shared_->mutex);
      // Changed under the mutex, so that the thread cannot miss it between testing its condition
      // and going to sleep.
      shared_->finishing = true;
    }
    thread = std::move(thread_);
    // Moving from an optional leaves it engaged, so this reset is what makes thread_ test as
    // empty; a second finish() then returns true at once.
    thread_.reset();
  }
  shared_->changed.notify_all();
  if (!thread) return true;
  return thread->join_or_detach(deadline, log).outcome != JoinOutcome::detached;
}

}  // namespace voxmerin::recording
