/*
 * Takes the text selected in the active window and offers it to the page as a new replacement.
 * start() claims the run and queues a blocking read, which waits for the keys to be released,
 * copies the selection and passes it to the main thread; there the window is shown and the request
 * stored and announced. The event carries no text, so the page fetches the request by command and
 * acknowledges it by id. busy_ stays set from start() until that acknowledgement or a failure,
 * which keeps runs from overlapping.
 */
#include "voxmerin/recording/quick_add_replacement.hpp"

#include <exception>
#include <thread>
#include <utility>

#include "voxmerin/common/release_guard.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/common/uuid.hpp"
#include "voxmerin/core/command_dispatch.hpp"
#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/panic.hpp"
#include "voxmerin/json/writer.hpp"
#include "voxmerin/recording/recording_host.hpp"

namespace voxmerin::recording {

namespace {

constexpr const char* kUnavailable = "quick_add_replacement_unavailable";
constexpr const char* kFailed = "quick_add_replacement_failed";
constexpr const char* kFinishDictation = "Завершите диктовку и попробуйте ещё раз.";
constexpr const char* kShuttingDown = "Приложение завершает работу.";
constexpr const char* kWindowChanged = "Активное окно изменилось. Повторите действие.";
constexpr const char* kKeysHeld =
    "Voxmerin не смог скопировать текст из-за зажатых клавиш. Отпустите их и нажмите горячее сочетание ещё раз.";
constexpr const char* kCopyFailed = "Не удалось скопировать выделение или восстановить буфер обмена.";
constexpr const char* kReadFailed = "Не удалось получить выделение.";
constexpr const char* kOpenFailed = "Не удалось открыть автозамену.";
constexpr const char* kHandOverFailed = "Не удалось передать выделение в автозамену.";

}  // namespace

// A request that cannot be serialized becomes the JSON text null, the same value the page gets
// when nothing is pending.
std::string serialize_quick_add_replacement_request(const QuickAddReplacementRequest& request) {
  auto text = json::to_compact(request);
  return text ? *text : std::string("null");
}

void QuickAddReplacement::start() {
  // The exchange tests and claims in one step, so of two simultaneous calls only one goes on to
  // read the selection.
  if (busy_.exchange(true)) {
    bool pending = false;
    {
      std::lock_guard lock(mutex_);
      pending = pending_.has_value();
    }
    // Still copying: nothing to do. Waiting for the page: announce it again.
    if (!pending) return;
    auto emitted = deps_.core->emit_ui_event(frontend_contract::events::quick_add_replacement_requested, json::Value());
    if (!emitted) fail(failure_error(emitted.error(), kOpenFailed));
    return;
  }
  // Cleared for each run: wait_for_released_keys() must see it set again before it lets the copy
  // begin.
  hotkey_released_.store(false);
  auto dictation = deps_.host->dictation();
  if (!dictation || !dictation->try_begin_text_selection()) {
    busy_.store(false);
    deps_.core->notify_error(expected_app_error(kUnavailable, kFinishDictation));
    return;
  }
  // Taken now, before the task is queued, so that a window change during the wait can be noticed
  // and text from another window is not copied.
  const std::optional<std::uint64_t> target = deps_.desktop ? deps_.desktop->foreground_window() : std::nullopt;
  // The read owns the text-selection claim and gives it back when it ends,
  // before the page is told; a read that is not queued, or never runs, gives
  // it back with its dropped task.
  auto claim = std::make_shared<ReleaseGuard>([dictation] { dictation->end_text_selection(); });
  std::function<void()> task = [self = shared_from_this(), target, claim = std::move(claim)] {
    Result<std::string, AppError> selection = Err(AppError{});
    try {
      // Moved into a local of the try block, so the claim ends with the read, on an exception as
      // well, and before complete() runs.
      const ReleaseGuard held = std::move(*claim);
      selection = self->read_selection(target);
    } catch (...) {
      selection = Err(self->failure_error(panic_payload_text(std::current_exception()), kReadFailed));
    }
    self->complete(std::move(selection));
  };
  // The exchange leaves no copy of the task in this function. If the queue refuses it, the claim
  // is released with the passed task before fail() reports.
  const bool queued = deps_.host->spawn_blocking(std::exchange(task, nullptr));
  if (!queued) fail(failure_error("the selection read could not be queued", kReadFailed));
}

// Nothing selected, or white space alone, gives an empty string and is still a success, so the
// page opens without text. Other text keeps its outer spaces: " a " is returned as it is.
Result<std::string, AppError> QuickAddReplacement::read_selection(std::optional<std::uint64_t> target) {
  if (auto interruption = wait_for_released_keys(target)) return Err(expected_app_error(kUnavailable, *interruption));
  auto copied = deps_.host->copy_selection();
  if (!copied) {
    const std::string detail = key_output_error_display(copied.error());
    return Err(core::unexpected_app_error_reported_owned(*deps_.core, kFailed, AnyError(copied.error()), detail,
                                                         kFailed, kCopyFailed));
  }
  if (!*copied || trim_unicode_white_space(**copied).empty()) return std::string();
  return std::move(**copied);
}

// nullopt means that copying may begin; a string is the message for the user. The keys are tested
// before the time limit, so even a limit of zero allows one successful check, and the wait can
// overrun the limit by about one key_poll.
std::optional<std::string> QuickAddReplacement::wait_for_released_keys(std::optional<std::uint64_t> target) {
  const MonotonicTime began = std::chrono::steady_clock::now();
  if (!target) return std::string(app_shutting_down() ? kShuttingDown : kWindowChanged);
  for (;;) {
    if (app_shutting_down()) return std::string(kShuttingDown);
    if (deps_.desktop->foreground_window() != target) return std::string(kWindowChanged);
    // Both are needed: the hotkey's release must have been signalled and no key may be down, since
    // held modifiers would mix with the copy keystroke.
    if (hotkey_released_.load() && !deps_.desktop->any_key_down()) return std::nullopt;
    if (std::chrono::steady_clock::now() - began >= deps_.key_release_limit) return std::string(kKeysHeld);
    std::this_thread::sleep_for(deps_.key_poll);
  }
}

void QuickAddReplacement::complete(Result<std::string, AppError> selection) {
  if (!selection) return fail(selection.error());
  auto self = shared_from_this();
  // The callback holds a shared_ptr to this object, which keeps it alive until the main thread
  // gets to it.
  auto posted = deps_.core->post_to_main_thread([self, text = std::move(*selection)] { self->show_request(text); });
  if (!posted) fail(failure_error(posted.error(), kOpenFailed));
}

void QuickAddReplacement::show_request(const std::string& text) {
  if (app_shutting_down()) return fail(expected_app_error(kUnavailable, kShuttingDown));
  auto shown = deps_.host->show_main_window();
  if (!shown) return fail(failure_error(shown.error(), kOpenFailed));
  Result<std::string, std::string> id = Err(std::string());
  if (deps_.new_id) {
    id = deps_.new_id();
  } else if (auto uuid = Uuid::new_v4()) {
    id = uuid->to_string();
  } else {
    id = Err(uuid.error());
  }
  if (!id) return fail(failure_error(id.error(), kHandOverFailed));
  {
    std::lock_guard lock(mutex_);
    // Stored before the event goes out, because the page may ask for the request as soon as it
    // hears of it.
    pending_ = QuickAddReplacementRequest{std::move(*id), text};
  }
  auto emitted = deps_.core->emit_ui_event(frontend_contract::events::quick_add_replacement_requested, json::Value());
  if (!emitted) fail(failure_error(emitted.error(), kHandOverFailed));
}

// Ends the run from whichever step failed. The pending request is dropped before busy_ is cleared,
// so a new start() cannot find a leftover one.
void QuickAddReplacement::fail(const AppError& error) {
  {
    std::lock_guard lock(mutex_);
    pending_.reset();
  }
  busy_.store(false);
  deps_.core->notify_error(error);
}

AppError QuickAddReplacement::failure_error(std::string_view detail, std::string_view message) {
  return core::unexpected_app_error_from_message(*deps_.core, kFailed, detail, kFailed, message);
}

bool QuickAddReplacement::app_shutting_down() { return deps_.host->dictation()->program_stopping(); }

// Returns a copy and leaves the request pending, so a page that reloads can read it again until it
// acknowledges.
std::optional<QuickAddReplacementRequest> QuickAddReplacement::read_request() {
  std::lock_guard lock(mutex_);
  return pending_;
}

void QuickAddReplacement::acknowledge(std::string_view id) {
  std::lock_guard lock(mutex_);
  // An acknowledgement with another id is ignored; a late one for an earlier request cannot clear
  // the current one or release its run.
  if (!pending_ || pending_->id != id) return;
  pending_.reset();
  busy_.store(false);
}

void register_quick_add_commands(core::CommandDispatcher& dispatcher) {
  using core::CommandCall;
  using core::CommandReply;
  dispatcher.set_handler("get_quick_add_replacement_request", [](CommandCall& call) -> CommandReply {
    VOXMERIN_COMMAND_TRY(quick_add, call.state<QuickAddReplacement>("quickAdd"));
    auto request = quick_add->read_request();
    return request ? CommandReply::value(serialize_quick_add_replacement_request(*request)) : CommandReply::null();
  });
  dispatcher.set_handler("acknowledge_quick_add_replacement_request", [](CommandCall& call) -> CommandReply {
    VOXMERIN_COMMAND_TRY(id, call.args.required<std::string>("id"));
    VOXMERIN_COMMAND_TRY(quick_add, call.state<QuickAddReplacement>("quickAdd"));
    quick_add->acknowledge(id);
    return CommandReply::null();
  });
}

}  // namespace voxmerin::recording
