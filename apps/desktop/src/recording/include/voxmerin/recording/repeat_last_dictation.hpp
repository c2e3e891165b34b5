#pragma once

// Repeat of the last dictation: its hotkey inserts the text of the last
// dictation once more into the focused application, through the text
// delivery with the user's insertion settings, and a last dictation whose
// insertion had failed is then marked inserted.
//
// RepeatLastDictation owns the repeat: its worker thread
// "voxmerin-repeat-last-dictation", the running repeat's cancel, the busy
// flag and the hotkey's release. The hotkey passes its press and its release
// on; the program's stop calls the running repeat off and joins the worker
// (a repeat also reads the program's stop through the core services).
//
//   auto repeat = std::make_shared<RepeatLastDictation>(std::move(deps));
//   repeat->press();      // hotkey press, main thread
//   repeat->release();    // hotkey release
//   repeat->call_off();   // the stop's first step for the repeat
//   repeat->join(budget, issues);

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/named_thread.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/shutdown.hpp"
#include "voxmerin/desktop_data/store.hpp"
#include "voxmerin/key_output/key_output.hpp"

namespace voxmerin::recording {

class RecordingHost;

struct RepeatLastDictationDeps {
  std::shared_ptr<core::CoreServices> core;
  // The dictation record whose text output a repeat claims.
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<DesktopDataStore> store;
  // The program's key output (shared with the quick add).
  std::function<std::shared_ptr<KeyOutputHandle>()> key_output;
  // Starts the worker thread (null: NamedThread::spawn); a test makes the
  // start fail.
  std::function<Result<NamedThread, std::string>(std::string name, std::function<void()> body)> spawn;
};

class RepeatLastDictation {
 public:
  explicit RepeatLastDictation(RepeatLastDictationDeps deps);
  RepeatLastDictation(const RepeatLastDictation&) = delete;
  RepeatLastDictation& operator=(const RepeatLastDictation&) = delete;
  // Joins a worker still running (a stop that did not join it).
  ~RepeatLastDictation();

  // The hotkey's press (main thread): a finished worker is joined; a repeat
  // still running refuses the press ("Дождитесь завершения текущей
  // вставки."); otherwise the idle dictation record's text output is claimed
  // ("Завершите диктовку и попробуйте ещё раз." when it is not idle) and the
  // worker starts. The worker gives the claim back however it ends; a worker
  // that does not start gives it back once its failure is shown.
  void press();
  // The hotkey's release: a delivery waiting for it goes on.
  void release();
  // The stop: the running repeat is called off (a waiting delivery gives up,
  // a worker that has not begun returns at once).
  void call_off();
  // The stop: calls the repeat off and joins the last worker by the
  // deadline (component "repeat_last_dictation").
  void join(const core::ShutdownBudget& budget, core::ShutdownIssueLog& issues);

 private:
  // What the worker shares with its owner: the worker may outlive the
  // owner's join deadline, so it never touches the owner itself.
  struct Shared;

  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  std::optional<NamedThread> worker_;
  CancelToken cancel_;  // the running repeat's; a repeat begun takes a fresh one
};

}  // namespace voxmerin::recording
