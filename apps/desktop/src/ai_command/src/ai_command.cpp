/*
 * Turns a selection and an instruction into a JSON request, sends it through the HTTP helper and
 * reduces whatever comes back to either trimmed text or a short failure code. Those codes tie the
 * parts together: the transport classifier and the settings checks produce them, and one table
 * turns them into user-facing titles and recovery hints for both the command's notice and the
 * provider test. The command path runs strictly in order: copy, check settings, send, parse,
 * signal the end of the AI step, deliver. The provider test shares the URL builder, the sender and
 * the classifier, but asks for error statuses as ordinary answers so that it can show their
 * bodies. Nothing is kept between calls; settings, network options and services come in as
 * arguments.
 */
#include "voxmerin/ai_command/ai_command.hpp"

// libcurl's codes only: the request runs in the HTTP helper.
#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "voxmerin/app_update/http.hpp"
#include "voxmerin/app_update/url.hpp"
#include "voxmerin/common/utf.hpp"
#include "voxmerin/diagnostic_model/classify.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/http_exchange/http_exchange.hpp"
#include "voxmerin/json/json.hpp"
#include "voxmerin/text_delivery/text_delivery.hpp"

namespace voxmerin::ai_command {

// An absent failure selects the passed alternative of the result, a present one is copied into it.
// The serializer's result is dereferenced unchecked, so both alternatives must be serializable.
std::string serialize_ai_provider_test_result(const std::optional<AiProviderTestFailure>& failure) {
  return *json::to_compact(failure ? AiProviderTestResult{*failure} : AiProviderTestResult{AiProviderTestPassed{}});
}
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// Takes either a code from the table below or ready-made text; describe_ai_command_failure later
// strips the same prefix to get it back.
AiCommandFailure command_failure(std::string_view code) {
  return {AiCommandFailure::Kind::command_failed, std::string(kAiCommandFailedPrefix) + std::string(code)};
}

// Appends one object to an array the caller has already opened. "content" is written before "role"
// to keep the keys in ascending order.
void write_message(json::Writer& w, std::string_view content, std::string_view role) {
  w.element();
  w.begin_object();
  w.key("content");
  w.string_value(content);
  w.key("role");
  w.string_value(role);
  w.end_object();
}

// ---- transport ----

bool is_tls_setup_failure(int code) {
  // These codes concern certificates, ciphers or the TLS engine on this side, before any ordinary
  // handshake verdict. They are picked out here so that classify_ai_transport_error can call them
  // TLS failures without consulting the shared classifier.
  switch (static_cast<CURLcode>(code)) {
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

// ---- failure texts ----

struct FailureText {
  // Both views point at string literals here, so a FailureText can be returned and copied freely.
  // A row built from a temporary string would dangle.
  std::string_view title;
  std::string_view recovery;
};

// Shown for text that has no row of its own, for example the message about an over-long answer or
// an unparsable one.
constexpr FailureText kGeneralFailure{"Не удалось выполнить ИИ-команду.",
                                      "Проверьте настройки ИИ и повторите попытку."};

// Expects the bare code, without the "AI command failed: " prefix. Each code added to the
// classifier or to the settings checks needs a row here to get a specific notice.
FailureText failure_texts(std::string_view rest) {
  struct Row {
    std::string_view code, title, recovery;
  };
  static constexpr Row rows[] = {
      {"ai-http-400", "ИИ-провайдер отклонил запрос.", "Проверьте название модели."},
      {"ai-http-401", "ИИ-провайдер не принял API-ключ.", "Проверьте API-ключ."},
      {"ai-http-404", "ИИ-провайдер не нашёл модель или адрес.", "Проверьте название модели и Базовый URL."},
      {"ai-network-dns", "Не удалось определить адрес сервера ИИ.",
       "Не удалось определить адрес сервера. Проверьте DNS, VPN и настройки сети, затем повторите попытку."},
      {"ai-network-tls", "Ошибка защищённого соединения.",
       "Проверьте дату и время Windows, VPN, прокси и антивирус, затем повторите попытку."},
      {"ai-network-proxy", "Не удалось подключиться к серверу ИИ через прокси.",
       "Проверьте настройки прокси Windows. После их изменения перезапустите Voxmerin и повторите попытку."},
      {"ai-network-access-denied", "Доступ Voxmerin к серверу ИИ заблокирован.",
       "Проверьте брандмауэр, антивирус и сетевые правила для Voxmerin, затем повторите попытку."},
      {"ai-server-unreachable", "Интернет работает, но сервер ИИ недоступен.",
       "Интернет работает, но нужный сервер недоступен. Проверьте VPN, прокси и антивирус; сервис также может быть "
       "временно недоступен."},
      {"ai-connectivity-unconfirmed", "Не удалось подтвердить подключение к интернету.",
       "Не удалось подтвердить доступ в интернет. Проверьте сеть, DNS, VPN, прокси и антивирус, затем повторите "
       "попытку."},
      {"ai-request-timeout", "ИИ-запрос не успел выполниться.",
       "Сервер не ответил вовремя. Проверьте интернет, VPN и прокси, затем повторите попытку."},
      {"ai-empty-response", "Модель вернула пустой ответ.", "Проверьте название модели."},
      {"ai-instruction-empty", "Не указана инструкция для ИИ-команды.", "Укажите инструкцию в настройках команды."},
      {"ai-system-instruction-empty", "Не указана системная инструкция для ИИ-команды.",
       "Укажите системную инструкцию в настройках команды."},
      {"ai-provider-model-missing", "Не указана модель ИИ.", "Укажите модель в настройках ИИ."},
      {"ai-provider-base-url-missing", "Не указан Базовый URL.", "Укажите Базовый URL в настройках ИИ."},
  };
  // Exact codes are tried before the prefixes, so "ai-http-401" gets the hint about the API key
  // while "ai-http-503", which has no row, falls through to the general provider error.
  for (const Row& row : rows) {
    if (rest == row.code) return {row.title, row.recovery};
  }
  if (rest.starts_with("ai-http-")) return {"ИИ-провайдер вернул ошибку.", "Проверьте настройки ИИ."};
  if (rest.starts_with("ai-network-unavailable:")) {
    return {"Не удалось подключиться к серверу ИИ.", "Проверьте интернет или Базовый URL."};
  }
  return kGeneralFailure;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives nothing,
// whereas an empty file gives an empty string; from_environment has to handle the two separately.
std::optional<std::string> read_text_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a provider-test failure with the same texts the command's notice would use for this code.
// Status and raw body stay empty when no HTTP answer was received.
AiProviderTestFailure provider_failure(std::string_view code, std::optional<std::uint16_t> status = {},
                                       std::optional<std::string> raw = {}) {
  const FailureText texts = failure_texts(code);
  return {std::string(texts.title), std::string(texts.recovery), status, std::move(raw), std::string(code)};
}

}  // namespace

// ---- request ----

std::string build_chat_completions_url(std::string_view base_url) {
  std::string_view base = trim_unicode_white_space(base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Reached for a blank base or one made of slashes only. Both callers here refuse a blank base
  // URL before they build the address.
  if (base.empty()) return "/chat/completions";
  // Only the comparison uses the lower-cased copy; the returned URL keeps the user's spelling,
  // since paths may be case-sensitive.
  if (ascii_lower(base).ends_with("chat/completions")) return std::string(base);
  return std::string(base) + "/chat/completions";
}

std::string build_ai_command_body(const AiCommandSettings& settings, std::string_view instruction,
                                  std::string_view selection) {
  std::string user = "Инструкция пользователя:\n" + trimmed(instruction);
  // Without a selection the source heading is left out altogether, so the model gets the
  // instruction alone rather than an empty section.
  if (const std::string source = trimmed(selection); !source.empty()) user += "\n\nИсходный текст:\n" + source;
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("messages");
  w.begin_array();
  // The keys are written by hand in ascending order: messages, model, stream, temperature. A new
  // key has to be inserted at its sorted place.
  write_message(w, trimmed(settings.systemInstruction), "system");
  write_message(w, user, "user");
  w.end_array();
  w.key("model");
  w.string_value(trimmed(settings.model));
  w.key("stream");
  // The answer is parsed as one JSON document, so it must not arrive as a stream of events.
  w.bool_value(false);
  w.key("temperature");
  w.f64_value(0.2);
  w.end_object();
  return *std::move(w).finish();
}

std::string build_ai_provider_test_body(const AiCommandSettings& settings) {
  json::Writer w(json::Writer::Style::Pretty);
  w.begin_object();
  w.key("max_tokens");
  // The test only looks at the shape of the answer, so a handful of tokens is enough and keeps the
  // request cheap.
  w.u64_value(5);
  w.key("messages");
  w.begin_array();
  write_message(w, "ping", "user");
  w.end_array();
  w.key("model");
  w.string_value(trimmed(settings.model));
  w.key("stream");
  w.bool_value(false);
  w.end_object();
  return *std::move(w).finish();
}

// ---- transport ----

AiNetwork AiNetwork::from_environment() {
  AiNetwork network;
  // A variable set to an empty string counts as unset and leaves the extra root empty.
  if (const char* ca = std::getenv("VOXMERIN_AI_CA_FILE"); ca != nullptr && ca[0] != '\0') {
    // An unreadable file trusts nothing extra: TLS then fails visibly.
    network.extra_ca_pem = read_text_file(ca).value_or("unreadable");
    // An empty file would otherwise look exactly like "no extra root configured" and the wrong
    // setup would go unnoticed. The placeholder is not valid PEM, so it ends the same way as a
    // file that cannot be read.
    if (network.extra_ca_pem.empty()) network.extra_ca_pem = "unreadable";
  }
  network.probe = [] { return app_update::probe_connectivity(); };
  return network;
}

// Translates between this module's types and those of the HTTP helper. Failures are returned
// unclassified, because only the callers know whether a too-large answer needs its own text.
Result<AiHttpResponse, AiTransportFailure> send_ai_request(const AiNetwork& network, const AiHttpRequest& request) {
  http_exchange::HttpExchangeRequest exchange;
  exchange.method = "POST";
  exchange.url = request.url;
  // In libcurl's header syntax a name with nothing after the colon removes that header, so a
  // larger body is not held back waiting for "100 Continue".
  exchange.headers = {"Content-Type: application/json", "Expect:"};
  // The key is expected to be trimmed by the caller. An empty key adds no header at all, which
  // suits local endpoints that need no authentication.
  if (!request.api_key.empty()) exchange.headers.push_back("Authorization: Bearer " + request.api_key);
  exchange.body = request.body;
  exchange.protocols = "http,https";
  exchange.max_redirects = 10;
  // The command sets this and gets a status of 400 or above as a failure; the provider test clears
  // it and receives the status together with the body.
  exchange.fail_on_http_error = request.statuses_are_failures;
  exchange.deadline = network.timeout;
  exchange.extra_ca_pem = network.extra_ca_pem;
  auto answer = http_exchange::collect_http_exchange(exchange, kAiResponseLimit);
  if (!answer) {
    const http_exchange::HttpExchangeFailure& f = answer.error();
    return Err(AiTransportFailure{f.http_status, false, f.curl_code, f.os_error, f.connect_code, f.message});
  }
  // The helper reports an over-long body as a successful exchange with a flag, so it is turned
  // into a failure here. The curl code is only a filler: callers must test too_large before
  // classifying, or the code would be read as a transport problem.
  if (answer->too_large) {
    return Err(AiTransportFailure{std::nullopt, true, CURLE_WRITE_ERROR, 0, 0,
                                  "the answer is longer than " + std::to_string(kAiResponseLimit) + " bytes"});
  }
  return AiHttpResponse{answer->head.status, std::move(answer->body)};
}

// Checks run from the most specific evidence to the least: an HTTP status proves the server
// answered, then local TLS setup errors, then the shared classifier over curl code, errno, proxy
// answer and message.
std::string classify_ai_transport_error(const AiTransportFailure& failure, const std::function<bool()>& probe) {
  if (failure.http_status && *failure.http_status >= 400) return "ai-http-" + std::to_string(*failure.http_status);
  if (is_tls_setup_failure(failure.curl_code)) return "ai-network-tls";
  using Class = app_update::TransportFailureClass;
  switch (app_update::classify_http_client_failure(
      {failure.curl_code, failure.os_error, failure.connect_code, false, failure.message})) {
    case Class::Timeout: return "ai-request-timeout";
    case Class::Dns: return "ai-network-dns";
    case Class::Tls: return "ai-network-tls";
    case Class::Proxy: return "ai-network-proxy";
    case Class::AccessDenied: return "ai-network-access-denied";
    // The probe may use the network itself, so it runs only for this class, where the error alone
    // cannot tell a dead server from a dead connection. A missing probe counts as unconfirmed.
    case Class::NeedsProbe: return (probe && probe()) ? "ai-server-unreachable" : "ai-connectivity-unconfirmed";
    case Class::Network: break;
  }
  return "ai-network-unavailable";
}

// ---- answer ----

Result<AiCompletionResponse, json::ReadError> deserialize_ai_completion_response(std::string_view text) {
  return json::read_text<AiCompletionResponse>(text);
}

Result<AiCompletionMessage, json::ReadError> deserialize_ai_completion_message(std::string_view text) {
  return json::read_text<AiCompletionMessage>(text);
}

// ---- the command ----

void report_clipboard_selection_failure(core::CoreServices& core, std::string_view key_output_error) {
  // The same name serves as the report's operation and the error's code. Unlike
  // report_ai_command_failure, this treats the failure as unexpected, so report_failure runs first
  // and its result goes into the error shown to the user.
  const std::string_view operation = "clipboard_selection_failed";
  AppError error = unexpected_app_error(operation, "Не удалось получить выделенный текст.",
                                        core.report_failure(operation, key_output_error));
  error = app_error_with_diagnostic(std::move(error), diagnostic_from_message(operation, key_output_error));
  error = app_error_with_recovery(std::move(error), "Повторите ИИ-команду.");
  core::Notice item = core::error_notification_item(error);
  // Opens the main window rather than the settings, since no AI setting can cure a failed copy.
  item.action = NotificationAction{NotificationActionKind::openMain, {}};
  core.notify(item);
}

Result<std::string, AiCommandFailure> request_ai_answer(const AiNetwork& network, KeyOutputHandle& key_output,
                                                        core::CoreServices& core, const AiCommandSettings& settings,
                                                        std::string_view instruction) {
  // The copy comes first: the Ctrl+C reaches the application whatever the settings.
  auto copied = key_output_copy_selection(key_output);
  // The notice is shown before returning, and the kind tells the caller not to show another one.
  if (!copied) {
    report_clipboard_selection_failure(core, key_output_error_display(copied.error()));
    return Err(AiCommandFailure{AiCommandFailure::Kind::clipboard_selection_reported, "clipboard_selection_reported"});
  }
  // A copy that succeeded but yielded no text becomes an empty selection and is not an error; the
  // request then carries only the instruction.
  const std::string selection = trimmed(copied->value_or(""));

  // The order decides which code is reported when several values are blank: instruction, system
  // instruction, base URL, model. The null pointer stands for the instruction, which comes as a
  // parameter and not from the settings. The API key is not listed because it is optional.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"ai-instruction-empty", nullptr},
      {"ai-system-instruction-empty", &settings.systemInstruction},
      {"ai-provider-base-url-missing", &settings.baseUrl},
      {"ai-provider-model-missing", &settings.model},
  };
  for (const auto& [code, value] : required) {
    const std::string_view text = value != nullptr ? std::string_view(*value) : instruction;
    if (trim_unicode_white_space(text).empty()) return Err(command_failure(code));
  }

  AiHttpRequest request{build_chat_completions_url(settings.baseUrl),
                        build_ai_command_body(settings, instruction, selection), trimmed(settings.apiKey), true};
  auto response = send_ai_request(network, request);
  if (!response) {
    // Must come before the classifier, which has no case for an over-long answer.
    if (response.error().too_large) return Err(command_failure("Ответ AI-провайдера превышает лимит 1 МБ"));
    return Err(command_failure(classify_ai_transport_error(response.error(), network.probe)));
  }
  auto answer = deserialize_ai_completion_response(response->body);
  if (!answer) return Err(command_failure("Некорректный ответ AI-провайдера: " + answer.error().full_text()));
  std::string content;
  // Only the first choice counts. An empty list, a missing message, missing content and blank
  // content all leave the string empty and end as "ai-empty-response", even if a later choice has
  // text.
  if (!answer->choices.empty() && answer->choices.front().message && answer->choices.front().message->content) {
    content = trimmed(*answer->choices.front().message->content);
  }
  if (content.empty()) return Err(command_failure("ai-empty-response"));
  return content;
}

Result<std::string, AiCommandFailure> run_ai_command(const AiCommandContext& context, const AiCommandSettings& settings,
                                                     std::string_view instruction, TextInsertionMode mode,
                                                     std::uint64_t clipboard_restore_delay_ms,
                                                     const CancelToken& cancel) {
  // A failure returns from here, so ai_step_finished is not called for it and the caller has to
  // leave the AI phase itself. The core and key_output pointers must be set, as both are
  // dereferenced.
  const std::string answer =
      VOXMERIN_TRY(request_ai_answer(context.network, *context.key_output, *context.core, settings, instruction));
  // Signalled before the delivery, so that pasting or typing no longer counts as part of the AI
  // phase. It has therefore already run when the delivery fails or is cancelled.
  if (context.ai_step_finished) context.ai_step_finished();
  text_delivery::TextDeliveryOptions options;
  options.restore_delay = std::chrono::milliseconds(clipboard_restore_delay_ms);
  // Each mode maps to a single strategy with no fallback to the other: keyboard mode leaves the
  // clipboard out of the delivery, and any other mode pastes.
  options.strategy =
      mode == TextInsertionMode::Keyboard ? InsertionStrategy::UnicodeOnly : InsertionStrategy::ClipboardOnly;
  auto delivered = text_delivery::deliver_text_insertion(*context.core, *context.key_output, answer, options, cancel);
  if (!delivered) {
    const text_delivery::DeliveryFailure failure = delivered.error();
    // Cancellation is kept apart from the other delivery failures because those have already shown
    // their notice.
    return Err(AiCommandFailure{failure == text_delivery::DeliveryFailure::cancelled
                                    ? AiCommandFailure::Kind::cancelled
                                    : AiCommandFailure::Kind::insertion_reported,
                                std::string(text_delivery::delivery_failure_text(failure))});
  }
  return answer;
}

// ---- failures ----

AiFailurePresentation describe_ai_command_failure(std::string_view failure_text) {
  std::string_view rest = failure_text;
  // The prefix is optional, so "AI command failed: ai-http-404" and plain "ai-http-404" give the
  // same texts.
  if (rest.starts_with(kAiCommandFailedPrefix)) rest.remove_prefix(kAiCommandFailedPrefix.size());
  const FailureText texts = failure_texts(rest);
  return {std::string(texts.title), std::string(texts.recovery)};
}

// Meant for command_failed only; the other kinds have shown their notice already or need none. The
// full failure text goes to the diagnostic and the log, while the user sees the title and recovery
// from the table.
void report_ai_command_failure(core::CoreServices& core, std::string_view failure_text) {
  const std::string_view operation = "ai_command_failed";
  const AiFailurePresentation presentation = describe_ai_command_failure(failure_text);
  AppError error = expected_app_error(operation, presentation.title);
  error = app_error_with_diagnostic(std::move(error), diagnostic_from_message(operation, failure_text));
  error = app_error_with_recovery(std::move(error), presentation.recovery);
  core.log_app_error(operation, failure_text, error);
  core::Notice item = core::error_notification_item(error);
  item.action = NotificationAction{NotificationActionKind::openSettings, {}};
  core.notify(item);
}

// ---- provider test ----

std::optional<AiProviderTestFailure> test_ai_provider(const AiNetwork& network, const AiCommandSettings& settings) {
  // The base URL is checked before the model, as in the command. Neither instruction is required,
  // because the test body does not use them.
  if (trim_unicode_white_space(settings.baseUrl).empty()) {
    return AiProviderTestFailure{"Укажите Базовый URL.", "Укажите Базовый URL в настройках ИИ.", std::nullopt,
                                 std::nullopt, "ai-provider-base-url-missing"};
  }
  if (trim_unicode_white_space(settings.model).empty()) {
    return AiProviderTestFailure{"Укажите модель.", "Укажите модель в настройках ИИ.", std::nullopt, std::nullopt,
                                 "ai-provider-model-missing"};
  }
  const AiProviderTestFailure too_large{"Ответ AI-провайдера превышает лимит 1 МБ", "Проверьте настройки ИИ.",
                                        std::nullopt, std::nullopt, "ai-response-too-large"};
  // With statuses not treated as failures, a 401 comes back as a response and its body can be
  // shown to the user.
  AiHttpRequest request{build_chat_completions_url(settings.baseUrl), build_ai_provider_test_body(settings),
                        trimmed(settings.apiKey), false};
  auto response = send_ai_request(network, request);
  if (!response) {
    if (response.error().too_large) return too_large;
    std::string code = classify_ai_transport_error(response.error(), network.probe);
    // The test has no separate result for a general network failure and reports it as unconfirmed
    // connectivity, here without having asked the probe.
    if (code == "ai-network-unavailable") code = "ai-connectivity-unconfirmed";
    return provider_failure(code);
  }
  const std::uint16_t status = response->status;
  auto raw = excerpt_ai_response_body(response->body);
  // Anything outside 200 to 299 fails, including a redirect status that was not followed: a 304
  // gives "ai-http-304".
  if (status < 200 || status > 299) return provider_failure("ai-http-" + std::to_string(status), status, raw);
  auto parsed = json::parse(response->body);
  // Parsed loosely instead of through AiCompletionResponse: a wrong address that returns HTML or
  // other JSON should lead to the base URL hint, not to a parser message.
  const json::Value* choices = parsed && parsed->is_object() ? parsed->find("choices") : nullptr;
  if (choices == nullptr || !choices->is_array()) {
    return AiProviderTestFailure{"Ответ не похож на chat/completions.", "Проверьте Базовый URL.", status, raw,
                                 "ai-invalid-response"};
  }
  const auto& list = choices->as_array();
  // An object under "message" is enough and its content is not examined, so
  // {"choices":[{"message":{}}]} passes. With so few tokens allowed, a working model may well
  // return no text.
  const json::Value* message = !list.empty() && list.front().is_object() ? list.front().find("message") : nullptr;
  if (message == nullptr || !message->is_object()) return provider_failure("ai-empty-response", status, raw);
  return std::nullopt;
}

std::string summarize_ai_provider_test_failure(std::string_view code, std::optional<std::uint16_t> http_status,
                                               const std::optional<std::string>& raw, std::string_view base_url) {
  const auto url = app_update::Url::parse(trimmed(base_url));
  std::string host = url ? url->host() : "";
  // Covers both a URL that does not parse and one that parses without a host.
  if (host.empty()) host = "unknown";
  std::string out = "code=" + std::string(code) + " host=" + host;
  if (http_status) out += " status=" + std::to_string(*http_status);
  if (raw) out += " body=" + *raw;
  return out;
}

std::optional<std::string> excerpt_ai_response_body(std::string_view body) {
  constexpr std::size_t kLimit = 4096;
  if (body.empty()) return std::nullopt;
  std::string text;
  if (auto parsed = json::parse(body)) {
    // The limit is applied after re-indenting, since the added white space can push a body below
    // 4096 bytes over it.
    text = *json::to_pretty(*parsed);
  } else {
    text = repair_utf8(body);
  }
  if (text.size() <= kLimit) return text;
  // Steps back while the first byte to be dropped is a UTF-8 continuation byte. If a two-byte
  // letter occupies bytes 4095 and 4096, the cut moves from 4096 to 4095 and the whole letter
  // goes. The marker is appended afterwards, so the result can be slightly longer than the limit.
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\n… обрезано";
}

}  // namespace voxmerin::ai_command
