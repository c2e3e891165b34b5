/*
 * Pins down how a KeyOutputError reads, is named and is copied. Errors are built with a kind and a
 * message, given codes, a clipboard diagnostic or causes, and then compared with exact display
 * text or with fragments of the debug form. The names of the kinds are checked in both directions
 * over the whole enum, so renaming or reordering a kind shows up here.
 */
#include <gtest/gtest.h>

#include "voxmerin/key_output/key_output_error.hpp"

namespace voxmerin {
namespace {

TEST(KeyOutputErrorDisplay, ShowsCodesInOrderAndTheCauseChain) {
  KeyOutputError plain(KeyOutputErrorKind::send_input_failed, "nothing went out");
  EXPECT_EQ(key_output_error_display(plain), "SendInputFailed: nothing went out");

  KeyOutputError coded(KeyOutputErrorKind::clipboard_open_failed, "busy");
  coded.os_code = 5;
  // HRESULTs are kept signed: 0x80070005 is 2147942405 unsigned, which less 2^32 is the
  // -2147024891 the display prints in decimal.
  coded.hresult = static_cast<std::int32_t>(0x80070005u);
  EXPECT_EQ(key_output_error_display(coded), "ClipboardOpenFailed: busy (os error 5) (HRESULT -2147024891)");

  KeyOutputError chain(KeyOutputErrorKind::unicode_typing_failed, "a");
  // append_cause takes the chain by value and hands it back, hence the move and reassignment. Each
  // new cause goes to the far end, so the display reads a, b, busy, d in the order of the calls.
  chain = append_cause(std::move(chain), KeyOutputError(KeyOutputErrorKind::partial_send_input, "b"));
  chain = append_cause(std::move(chain), coded);
  chain = append_cause(std::move(chain), KeyOutputError(KeyOutputErrorKind::send_input_failed, "d"));
  EXPECT_EQ(key_output_error_display(chain),
            "UnicodeTypingFailed: a; caused by: PartialSendInput: b; caused by: ClipboardOpenFailed: busy "
            "(os error 5) (HRESULT -2147024891); caused by: SendInputFailed: d");
}

TEST(KeyOutputErrorNames, SerialisedAndTextNamesOfEveryKind) {
  // Row i has to describe the kind whose enum value is i, since the loop casts its index to the
  // kind. A new kind needs its row at the same position; a count larger than the table would read
  // past its end.
  const std::pair<std::string_view, std::string_view> names[] = {
      {"clipboard_window_create_failed", "ClipboardWindowCreateFailed"},
      {"clipboard_open_failed", "ClipboardOpenFailed"},
      {"clipboard_snapshot_failed", "ClipboardSnapshotFailed"},
      {"clipboard_empty_failed", "ClipboardEmptyFailed"},
      {"clipboard_alloc_failed", "ClipboardAllocFailed"},
      {"clipboard_lock_failed", "ClipboardLockFailed"},
      {"clipboard_set_failed", "ClipboardSetFailed"},
      {"clipboard_verify_failed", "ClipboardVerifyFailed"},
      {"clipboard_restore_failed", "ClipboardRestoreFailed"},
      {"input_state_conflict", "InputStateConflict"},
      {"send_input_failed", "SendInputFailed"},
      {"partial_send_input", "PartialSendInput"},
      {"invalid_shortcut", "InvalidShortcut"},
      {"empty_shortcut", "EmptyShortcut"},
      {"unicode_typing_failed", "UnicodeTypingFailed"},
      {"unsupported_platform", "UnsupportedPlatform"},
  };
  for (int i = 0; i < kKeyOutputErrorKindCount; ++i) {
    auto kind = static_cast<KeyOutputErrorKind>(i);
    EXPECT_EQ(key_output_error_kind_name(kind), names[i].first);
    EXPECT_EQ(key_output_error_kind_text_name(kind), names[i].second);
    EXPECT_EQ(key_output_error_kind_from_name(names[i].first), kind);
  }
  // Only the exact serialised spelling is parsed back: other letter case, the text name and
  // hyphens for underscores all give nullopt.
  EXPECT_EQ(key_output_error_kind_from_name("Send_Input_Failed"), std::nullopt);
  EXPECT_EQ(key_output_error_kind_from_name("SendInputFailed"), std::nullopt);
  EXPECT_EQ(key_output_error_kind_from_name("send-input-failed"), std::nullopt);
  EXPECT_EQ(clipboard_snapshot_failure_name(ClipboardSnapshotFailure::lock), "lock");
  EXPECT_EQ(clipboard_worker_failure_name(ClipboardWorkerFailure::deadline_expired), "deadline_expired");
  EXPECT_EQ(clipboard_stage_name(ClipboardStage::cleanup_marker), "cleanup_marker");
  EXPECT_EQ(clipboard_outcome_name(ClipboardOutcome::snapshot_recovered), "snapshot_recovered");
}

TEST(KeyOutputErrorCopy, IsDeepAndDebugFormListsEveryField) {
  KeyOutputError error(KeyOutputErrorKind::clipboard_restore_failed, "outer");
  set_clipboard_diagnostic(error, {ClipboardOperation::selection_copy,
                                   ClipboardOutcome::fallback_without_restore,
                                   {ClipboardSnapshotAttempt{ClipboardSnapshotFailure::lock, 49161, 3, 5, {}}}});
  error = append_cause(std::move(error), KeyOutputError(KeyOutputErrorKind::clipboard_open_failed, "inner"));
  KeyOutputError copy = error;
  EXPECT_EQ(copy, error);
  // Changing the copy's cause and diagnostic would show through in the original if the two shared
  // them.
  copy.cause->message = "changed";
  copy.clipboard->attempts.clear();
  EXPECT_EQ(error.cause->message, "inner");
  EXPECT_EQ(error.clipboard->attempts.size(), 1u);
  std::string debug = key_output_error_debug(error);
  // Fields that are not set are still listed, as None.
  EXPECT_NE(debug.find("KeyOutputError { kind: ClipboardRestoreFailed, message: \"outer\", os_code: None"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find("operation: selection_copy, outcome: fallback_without_restore"), std::string::npos);
  EXPECT_NE(debug.find("cause: Some(KeyOutputError { kind: ClipboardOpenFailed"), std::string::npos);
}

}  // namespace
}  // namespace voxmerin
