/*
 * Drives the widget window once startup has recorded a live attempt: it pushes status snapshots
 * into the page, shows or hides the window, and switches it between a click-through form and a
 * taller interactive error form. The label is looked up afresh in WidgetLabels for each operation,
 * so a call made before a window is live either returns quietly or reports a missing widget. Three
 * atomics, the last revision, the visibility and the error mode, are shared between callers and
 * the delayed hide, which rereads them to decide whether hiding is still wanted. Window work goes
 * through WindowDisplay, and page content goes out both as a script and as a shell event.
 */
#include "voxmerin/windows/widget_runtime.hpp"

#include "voxmerin/frontend_contract/event_table.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/records/frontend_results.hpp"
#include "windows_internal.hpp"

namespace voxmerin::windows {

// The result carries its own quotes and escapes, so it can be spliced into a script as a complete
// expression, as in window["name"].
std::string js_string_literal(std::string_view text) {
  std::string out;
  out.reserve(128);
  json::append_json_string(out, text);
  return out;
}

// The typeof guard makes the script harmless to run again, which matters because
// emit_widget_snapshot puts it in front of each snapshot. Until the page sets the ready global to
// exactly true, a level is parked in the pending global, where a newer one overwrites it, so at
// most the latest early level survives. After that, levels go out as DOM events and nothing is
// stored.
std::string widget_audio_bridge_script() {
  const std::string fn = js_string_literal(kWidgetAudioLevelGlobal);
  const std::string ready = js_string_literal(kWidgetAudioLevelReadyGlobal);
  const std::string pending = js_string_literal(kWidgetPendingAudioLevelGlobal);
  const std::string event = js_string_literal(kWidgetAudioLevelDomEvent);
  return "(function(){if(typeof window[" + fn + "]===\"function\")return;window[" + fn +
         "]=function(sequence,streamId,barLevel,voiceActive,emittedAtMs){var level={sequence:sequence,streamId:"
         "streamId,barLevel:barLevel,voiceActive:voiceActive,emittedAtMs:emittedAtMs};if(window[" +
         ready + "]===true){window.dispatchEvent(new CustomEvent(" + event + ",{detail:level}));}else{window[" +
         pending + "]=level;}};})();";
}

WidgetRuntime::WidgetRuntime(WindowDisplay display, std::shared_ptr<WidgetLabels> labels)
    : display_(std::move(display)), labels_(std::move(labels)) {}

namespace {

std::optional<std::string> join(std::optional<std::string> a, std::optional<std::string> b) {
  return join_window_errors(std::move(a), std::move(b));
}

Result<void, core::WindowError> as_result(std::optional<std::string> error) {
  if (error) return Err(core::WindowError::shell(std::move(*error)));
  return Ok{};
}

}  // namespace

// Returns an error if any part fails, but a failed snapshot does not stop the window from being
// shown or its hide from being scheduled; both messages are joined. Positioning failures do return
// early, before the page is told anything.
Result<void, core::WindowError> WidgetRuntime::present_widget_status(const WidgetSnapshot& snapshot) {
  const bool visible = snapshot.status != WidgetStatus::Hidden;
  // Revision and visibility are stored before the label check, so they stay correct even when no
  // widget exists yet. A hide still waiting from an older snapshot sees the new values and gives
  // up.
  last_presented_revision_.store(snapshot.revision, std::memory_order_relaxed);
  visible_.store(visible, std::memory_order_relaxed);
  const bool error_mode = error_mode_.load(std::memory_order_relaxed);
  const std::optional<std::string> label = labels_->live_label();
  if (!label || !display_.shell().exists(*label))
    return Err(core::WindowError::of(core::WindowErrorKind::widget_missing));

  // Error mode keeps the window up whatever the status says: a Hidden snapshot with error mode on
  // still takes this branch and gets the error height.
  if (visible || error_mode) {
    const double height = error_mode ? kWidgetErrorHeight : kWidgetHeight;
    auto position = widget_position_on_primary_monitor(display_.shell(), height);
    if (!position) return Err(core::WindowError::shell("failed to position widget: " + position.error()));
    if (auto moved = display_.shell().set_logical_position(*label, *position); !moved) {
      return Err(core::WindowError::shell("failed to position widget window: " + moved.error()));
    }
    // The snapshot is sent before the show call, so the page is handed its new state before the
    // window is brought up.
    std::optional<std::string> snapshot_error;
    if (auto emitted = emit_widget_snapshot(*label, snapshot); !emitted) snapshot_error = emitted.error();
    Result<void, std::string> shown = Ok{};
    if (error_mode) {
      // show_window_interactive only turns off cursor pass-through. This call also makes the
      // window focusable and clears the native style bits left by an earlier passive show.
      shown = display_.set_window_click_through(*label, false);
      if (shown) shown = display_.show_window_interactive(*label, kWidgetWidth, kWidgetErrorHeight);
    } else {
      shown = display_.show_window_passive(*label, kWidgetWidth, kWidgetHeight);
    }
    std::optional<std::string> show_error;
    if (!shown) show_error = "failed to show widget window: " + shown.error();
    return as_result(join(std::move(snapshot_error), std::move(show_error)));
  }

  std::optional<std::string> snapshot_error;
  if (auto emitted = emit_widget_snapshot(*label, snapshot); !emitted) snapshot_error = emitted.error();
  std::optional<std::string> hide_error;
  // Sharing ownership keeps the runtime alive while the timer sleeps. It requires that the object
  // is already held by a shared_ptr, otherwise shared_from_this throws.
  auto self = shared_from_this();
  const std::uint64_t revision = snapshot.revision;
  // The page learns of the hidden state at once, while the window stays up for at least another
  // 130 ms before hide_later is asked to remove it.
  auto spawned = display_.timers().spawn("voxmerin-widget-hide", [self, name = *label, revision] {
    self->display_.timers().sleep_for(std::chrono::milliseconds(130));
    self->hide_later(name, revision);
  });
  if (!spawned) hide_error = "failed to schedule widget hide: " + spawned.error();
  return as_result(join(std::move(snapshot_error), std::move(hide_error)));
}

// Asks the shell to paint the page without showing it until the page sets its warmed-up global or
// the time limit passes. The outcome is only logged, so callers can't tell from here whether a
// frame was drawn.
void WidgetRuntime::prepare_first_frame() {
  const std::optional<std::string> label = labels_->live_label();
  if (!label) return;
  const auto started = display_.timers().now();
  auto self = shared_from_this();
  // The page says when it has drawn its visible look.
  const std::string ready = "window[" + js_string_literal(kWidgetWarmedUpGlobal) + "] === true";
  auto asked = display_.shell().paint_unseen(*label, ready, kWidgetFirstFrameLimit, [self, started](bool painted) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(self->display_.timers().now() - started);
    LogFields fields;
    fields["painted"] = json::Value(painted);
    fields["elapsed_ms"] = json::Value(static_cast<std::uint64_t>(took.count()));
    self->display_.core().log(
        painted ? AppLogLevel::info : AppLogLevel::warning, "widget_first_frame_prepared",
        painted ? "the widget page drew its first frame" : "the widget page drew no frame in time", std::move(fields));
  });
  if (!asked) {
    display_.core().log(AppLogLevel::warning, "widget_first_frame_prepared", asked.error());
  }
}

// The checks sit inside the posted task because the status can change both during the delay and
// while the task is queued. Example: revision 7 is Hidden and schedules a hide, then revision 8
// arrives as visible within 130 ms; the task finds 8 instead of 7 and leaves the window alone.
void WidgetRuntime::hide_later(const std::string& label, std::uint64_t revision) {
  auto self = shared_from_this();
  display_.post_window_task("widget_hide_failed", [self, label, revision] {
    if (!self->display_.host().app_state_managed() || self->display_.core().shutting_down() ||
        !self->display_.shell().exists(label)) {
      return;
    }
    if (self->last_presented_revision_.load(std::memory_order_relaxed) != revision || self->visible() ||
        self->error_mode()) {
      return;
    }
    if (auto hidden = self->display_.hide_window(label); !hidden) {
      (void)self->display_.core().report_failure("widget_hide_failed", hidden.error());
    }
  });
}

// Sends the same JSON over two channels and succeeds only if both work. If one fails the result is
// still an error, but its text says the other succeeded. A serialization failure counts against
// both, since neither has anything to send.
Result<void, std::string> WidgetRuntime::emit_widget_snapshot(std::string_view label, const WidgetSnapshot& snapshot) {
  std::optional<std::string> bridge_error;
  auto json = json::to_compact(snapshot);
  if (!json) {
    bridge_error = json.error().message;
  } else {
    const std::string global = js_string_literal(kWidgetSnapshotGlobal);
    // The bridge comes first in the script, then the global is assigned, then the event is fired.
    // A page that has not attached its listener yet can still read the snapshot from the global.
    std::string script = widget_audio_bridge_script();
    script += "window[" + global + "]=" + *json + ";";
    script += "window.dispatchEvent(new CustomEvent(" + js_string_literal(kWidgetSnapshotDomEvent) +
              ",{detail:window[" + global + "]}));";
    if (auto evaluated = display_.shell().evaluate_script(label, std::move(script)); !evaluated) {
      bridge_error = "failed to evaluate widget snapshot: " + evaluated.error();
    }
  }
  std::optional<std::string> event_error;
  if (!json) {
    event_error = json.error().message;
  } else if (auto emitted = display_.shell().emit(frontend_contract::events::widget_state, *json); !emitted) {
    event_error = emitted.error();
  }
  if (!bridge_error && !event_error) return Ok{};
  if (bridge_error && !event_error) return Err(*bridge_error + "; state_event_fallback=succeeded");
  if (!bridge_error) return Err("state_event_failed=" + *event_error + "; snapshot_bridge=succeeded");
  return Err("snapshot_bridge_failed=" + *bridge_error + "; state_event_failed=" + *event_error);
}

// A call from a window other than the live one is ignored and counts as success. The flag is set
// before the form is applied so that a pending hide already sees error mode; if switching on
// fails, both flag and form are put back.
Result<void, std::string> WidgetRuntime::set_widget_error_mode(std::string_view calling_label, bool enabled) {
  const std::optional<std::string> label = labels_->live_label();
  if (!label || calling_label != *label) return Ok{};
  if (!display_.shell().exists(*label)) return Err(std::string("widget window is unavailable"));
  error_mode_.store(enabled, std::memory_order_relaxed);
  auto applied = apply_widget_form(*label, enabled);
  if (applied) return Ok{};
  if (enabled) {
    error_mode_.store(false, std::memory_order_relaxed);
    (void)apply_widget_form(*label, false);
  }
  return Err("failed to set widget error mode: " + applied.error());
}

// Also serves as the rollback path, so it must work from either form. Position is recomputed
// because the two heights differ and the bottom edge has to stay put.
Result<void, std::string> WidgetRuntime::apply_widget_form(const std::string& label, bool error_form) {
  VOXMERIN_TRY(display_.set_window_click_through(label, !error_form));
  const double height = error_form ? kWidgetErrorHeight : kWidgetHeight;
  VOXMERIN_WINDOWS_TRY_ASSIGN(position, widget_position_on_primary_monitor(display_.shell(), height));
  VOXMERIN_TRY(display_.shell().set_logical_position(label, position));
  if (error_form) return display_.show_window_interactive(label, kWidgetWidth, kWidgetErrorHeight);
  // Leaving error mode returns to what the last snapshot asked for: shown passively if it was
  // visible, otherwise cut back to the normal size and hidden.
  if (visible()) return display_.show_window_passive(label, kWidgetWidth, kWidgetHeight);
  VOXMERIN_TRY(display_.set_window_logical_size(label, kWidgetWidth, kWidgetHeight));
  return display_.hide_window(label);
}

void WidgetRuntime::show_widget_error_dialog(std::string_view calling_label, const AppError& error) {
  const std::optional<std::string> label = labels_->live_label();
  if (!label || calling_label != *label) return;
  display_.host().show_native_error_dialog(kWidgetErrorDialogTitle, error);
}

}  // namespace voxmerin::windows
