#pragma once

// The AI command: the user's selection and spoken instruction sent to their
// chat-completions endpoint, the answer put in place of the selection; and
// the provider test of the settings page, which sends a minimal request to
// the same endpoint.
//
//   auto answer = run_ai_command(context, settings_copy, instruction, mode, restore_ms, shutdown);
//   if (!answer && answer.error().kind == AiCommandFailure::Kind::command_failed) {
//     report_ai_command_failure(core, answer.error().text);
//   }
//
//   std::optional<AiProviderTestFailure> failed = test_ai_provider(settings);
//
// The API key is sent as a bearer token only; it is never written to a log
// record, a report or a failure text.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "voxmerin/ai_command/ai_command_failure.hpp"
#include "voxmerin/core/core_services.hpp"
#include "voxmerin/core/runtime_seams.hpp"
#include "voxmerin/common/cancel_token.hpp"
#include "voxmerin/common/result.hpp"
#include "voxmerin/json/error.hpp"
#include "voxmerin/key_output/key_output.hpp"
#include "voxmerin/records/ai_completion.hpp"
#include "voxmerin/records/desktop_settings.hpp"
#include "voxmerin/records/frontend_results.hpp"
#include "voxmerin/text_insertion/trigger_matching.hpp"

namespace voxmerin::ai_command {

// The reply of desktop_test_ai (AiProviderTestResult): "ok" without a
// failure, otherwise the failure (AiProviderTestFailure).
std::string serialize_ai_provider_test_result(const std::optional<AiProviderTestFailure>& failure);

// ---- request -----------------------------------------------------------------

// The trimmed base URL without trailing "/", followed by "/chat/completions"
// unless it ends with "chat/completions" already (ASCII case ignored).
std::string build_chat_completions_url(std::string_view base_url);

// The request bodies, keys in ascending order, two-space indentation.
std::string build_ai_command_body(const AiCommandSettings& settings, std::string_view instruction,
                                  std::string_view selection);
std::string build_ai_provider_test_body(const AiCommandSettings& settings);

// ---- transport ---------------------------------------------------------------

inline constexpr std::size_t kAiResponseLimit = 1'048'576;

// What every AI request shares; tests shorten the time-out and add their CA.
struct AiNetwork {
  std::chrono::milliseconds timeout{60'000};  // the whole exchange
  std::string extra_ca_pem;                   // one more trusted root (tests only), PEM text
  std::function<bool()> probe;                // the connectivity probe

  // The defaults, the extra root of the test-only VOXMERIN_AI_CA_FILE and the
  // program's connectivity probe.
  static AiNetwork from_environment();
};

struct AiHttpRequest {
  std::string url;
  std::string body;
  std::string api_key;                // trimmed; empty: no Authorization header
  bool statuses_are_failures = true;  // an answer of 400 or above fails the call
};

struct AiHttpResponse {
  std::uint16_t status = 0;
  std::string body;  // at most kAiResponseLimit bytes
};

// A failed exchange: an answer status of 400 or above (when statuses are
// failures), a body over the limit, or a failure of the HTTP client.
struct AiTransportFailure {
  std::optional<std::uint16_t> http_status;
  bool too_large = false;
  int curl_code = 0;      // CURLcode
  int os_error = 0;       // errno of the failed system call, 0 when none
  long connect_code = 0;  // the proxy's answer to CONNECT, 0 when none
  std::string message;    // the client's own description (no key, no body)
};

// POST with "Content-Type: application/json" and, for a key, the bearer
// token; redirects followed; the body read up to the limit plus one byte.
Result<AiHttpResponse, AiTransportFailure> send_ai_request(const AiNetwork& network, const AiHttpRequest& request);

// "ai-http-<status>", "ai-request-timeout", "ai-network-dns", "ai-network-tls",
// "ai-network-proxy", "ai-network-access-denied", "ai-server-unreachable" /
// "ai-connectivity-unconfirmed" (the probe asked), else "ai-network-unavailable".
// A too-large failure is the caller's to handle before.
std::string classify_ai_transport_error(const AiTransportFailure& failure, const std::function<bool()>& probe);

// ---- answer ------------------------------------------------------------------

Result<AiCompletionResponse, json::ReadError> deserialize_ai_completion_response(std::string_view text);
Result<AiCompletionMessage, json::ReadError> deserialize_ai_completion_message(std::string_view text);

// ---- the command -------------------------------------------------------------

inline constexpr std::string_view kAiCommandFailedPrefix = "AI command failed: ";

// Up to the answer: the selection copied first (a failed copy is reported and
// its notice shown here: clipboard_selection_reported), then the settings
// checked, the request sent and the answer read. The trimmed answer, or
// command_failed with "AI command failed: " followed by a code or text.
Result<std::string, AiCommandFailure> request_ai_answer(const AiNetwork& network, KeyOutputHandle& key_output,
                                                        core::CoreServices& core, const AiCommandSettings& settings,
                                                        std::string_view instruction);

// What the whole command needs of the program.
struct AiCommandContext {
  std::shared_ptr<core::CoreServices> core;  // log, reports and the notices with their action
  std::shared_ptr<KeyOutputHandle> key_output;
  std::function<void()> ai_step_finished;  // the application leaves the AI phase
  AiNetwork network = AiNetwork::from_environment();
};

// The whole command: request_ai_answer, the AI step marked finished, then the
// answer delivered (paste for the clipboard mode with the clipboard restored
// after `clipboard_restore_delay_ms`, typing for the keyboard mode; `cancel`
// stops it). The inserted answer, or a failure of request_ai_answer,
// insertion_reported ("text_insertion_reported": the delivery showed its
// notice) or cancelled ("cancelled").
Result<std::string, AiCommandFailure> run_ai_command(const AiCommandContext& context, const AiCommandSettings& settings,
                                                     std::string_view instruction, TextInsertionMode mode,
                                                     std::uint64_t clipboard_restore_delay_ms,
                                                     const CancelToken& cancel);

// ---- failures ----------------------------------------------------------------

// The notice of a failed request or answer (command_failed, the only
// failure whose notice is not shown yet): its title and recovery.
struct AiFailurePresentation {
  std::string title;
  std::string recovery;
  bool operator==(const AiFailurePresentation&) const = default;
};

AiFailurePresentation describe_ai_command_failure(std::string_view failure_text);
// Logs the failure ("ai_command_failed", expected), then shows its notice
// with the action that opens the settings.
void report_ai_command_failure(core::CoreServices& core, std::string_view failure_text);

// ---- provider test -----------------------------------------------------------

// Nothing when the provider answered like a chat-completions endpoint.
std::optional<AiProviderTestFailure> test_ai_provider(const AiNetwork& network, const AiCommandSettings& settings);
// "code=<c> host=<h>[ status=<s>][ body=<raw>]"; the host of the trimmed base
// URL, "unknown" when it has none.
std::string summarize_ai_provider_test_failure(std::string_view code, std::optional<std::uint16_t> http_status,
                                               const std::optional<std::string>& raw, std::string_view base_url);
// Nothing for an empty body; JSON re-indented, other text with invalid UTF-8
// replaced; cut at 4096 bytes on a character boundary with "\n… обрезано".
std::optional<std::string> excerpt_ai_response_body(std::string_view body);

}  // namespace voxmerin::ai_command
