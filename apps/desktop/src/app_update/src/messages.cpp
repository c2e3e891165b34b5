/*
 * Turns update failures into application errors with a code, a Russian message and a recovery
 * hint. The public functions differ in where the failure comes from and how it is reported, and
 * they all end in map_failure. That function separates expected cases, meaning connection trouble
 * and temporary HTTP statuses, from unexpected ones. Expected cases get at most a plain log
 * record, while unexpected ones can be reported and then carry an event id. Both kinds get a
 * diagnostic built from the original failure.
 */
#include "voxmerin/app_update/messages.hpp"

#include <optional>
#include <source_location>

#include "voxmerin/app_update/failure.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"

namespace voxmerin::app_update {
namespace {

// The views point at string literals, so a copy may outlive the call that made it.
struct Texts {
  std::string_view code;
  std::string_view message;
  std::string_view recovery;
};

// failed_code marks an unexpected failure and unavailable_code a temporary HTTP status; both share
// the message and the recovery text.
struct OperationTexts {
  std::string_view failed_code;
  std::string_view unavailable_code;
  std::string_view message;
  std::string_view recovery;
};

const OperationTexts& operation_texts(UpdateOperation operation) {
  // Rows are picked by the numeric value of the operation without a bounds check, so their order
  // must follow UpdateOperation and a new operation needs a row here.
  static constexpr OperationTexts kTexts[] = {
      {"update_check_failed", "update_check_unavailable", "Не удалось проверить обновления.", "Попробуйте ещё раз."},
      {"update_download_failed", "update_download_unavailable", "Не удалось скачать обновление.",
       "Попробуйте скачать обновление ещё раз."},
      {"update_install_failed", "update_install_unavailable", "Не удалось установить обновление.",
       "Проверьте обновления ещё раз."},
  };
  return kTexts[static_cast<std::size_t>(operation)];
}

// The texts of a connection kind, or none.
std::optional<Texts> connection_texts(UpdateFailureVariant variant) {
  // These texts do not depend on the operation: a timeout reads the same during a check and a
  // download.
  switch (variant) {
    case UpdateFailureVariant::Timeout:
      return Texts{"update_network_timeout", "Сервер обновлений не ответил вовремя.",
                   "Сервер не ответил вовремя. Проверьте интернет, VPN и прокси, затем повторите попытку."};
    case UpdateFailureVariant::Dns:
      return Texts{"update_network_dns", "Не удалось определить адрес сервера обновлений.",
                   "Не удалось определить адрес сервера. Проверьте DNS, VPN и настройки сети, затем повторите "
                   "попытку."};
    case UpdateFailureVariant::Tls:
      return Texts{"update_network_tls", "Ошибка защищённого соединения.",
                   "Проверьте дату и время Windows, VPN, прокси и антивирус, затем повторите попытку."};
    case UpdateFailureVariant::AccessDenied:
      return Texts{"update_network_access_denied", "Доступ Voxmerin к серверу обновлений заблокирован.",
                   "Проверьте брандмауэр, антивирус и сетевые правила для Voxmerin, затем повторите попытку."};
    case UpdateFailureVariant::Proxy:
      return Texts{"update_network_proxy", "Не удалось подключиться к серверу обновлений через прокси.",
                   "Проверьте настройки прокси Windows. После их изменения перезапустите Voxmerin и повторите "
                   "попытку."};
    case UpdateFailureVariant::ServerUnreachable:
      return Texts{"update_server_unreachable", "Интернет работает, но сервер обновлений недоступен.",
                   "Интернет работает, но нужный сервер недоступен. Проверьте VPN, прокси и антивирус; сервис "
                   "также может быть временно недоступен."};
    // Both kinds share one code, so only the diagnostic can still tell them apart.
    case UpdateFailureVariant::Network:
    case UpdateFailureVariant::ConnectivityUnconfirmed:
      return Texts{"update_connectivity_unconfirmed", "Не удалось подтвердить подключение к интернету.",
                   "Не удалось подтвердить доступ в интернет. Проверьте сеть, DNS, VPN, прокси и антивирус, затем "
                   "повторите попытку."};
    // Http also lands here; expected_texts decides on it by its status.
    default: return std::nullopt;
  }
}

// The texts of an expected case, or none for an unexpected one.
std::optional<Texts> expected_texts(UpdateOperation operation, const UpdateFailureKind& kind) {
  if (auto texts = connection_texts(kind.variant)) return texts;
  if (kind.variant == UpdateFailureVariant::Http && is_temporary_http_status(kind.http_status)) {
    const auto& op = operation_texts(operation);
    // A temporary status during a download gives update_download_unavailable. Any other status
    // yields no texts, and map_failure falls back to update_download_failed.
    return Texts{op.unavailable_code, op.message, op.recovery};
  }
  return std::nullopt;
}

// How a mapping logs and reports: not at all, as a step, or as a text.
enum class Reporting : std::uint8_t { None, Step, Message };

AppError map_failure(UpdateOperation operation, const UpdateFailure& failure, const AppLogHandle* log,
                     std::string_view name, Reporting reporting, std::string_view original_text,
                     std::source_location where) {
  const auto& op = operation_texts(operation);
  AppError error;
  if (auto texts = expected_texts(operation, failure.kind)) {
    // An expected failure leaves only an error-level record, without an event id. If no timestamp
    // can be had the record is skipped, and a failed write is ignored, so logging never changes
    // the returned error.
    if (log != nullptr && reporting != Reporting::None) {
      if (auto ts = app_log_time_ms_now(*log)) {
        (void)write_app_log_record(*log, *ts, AppLogLevel::error, name, failure.message);
      }
    }
    error = app_error_with_recovery(expected_app_error(texts->code, texts->message), texts->recovery);
  } else {
    // Stays empty when there is no log or reporting is None; the error is then built without an
    // event id.
    std::optional<std::string> event_id;
    if (log != nullptr && reporting == Reporting::Step) {
      event_id = report_operation_error(*log, name, AnyError(failure), failure.message, where);
    } else if (log != nullptr && reporting == Reporting::Message) {
      event_id = report_operation_message(*log, name, original_text, where);
    }
    error = app_error_with_recovery(unexpected_app_error(op.failed_code, op.message, std::move(event_id)), op.recovery);
  }
  // The diagnostic uses the operation's failed code even in expected cases: a DNS failure during a
  // check shows update_network_dns to the user but has update_check_failed in its diagnostic.
  return app_error_with_diagnostic(std::move(error), diagnostic_from_error(op.failed_code, AnyError(failure), where));
}

}  // namespace

std::string_view update_operation_failed_code(UpdateOperation operation) {
  return operation_texts(operation).failed_code;
}

AppError app_error_for_update_step_unreported(UpdateOperation operation, const UpdateFailure& failure) {
  // With no log and Reporting::None nothing is written, so an unexpected failure has no event id.
  // current() is evaluated here, so the location names this function and not its caller.
  return map_failure(operation, failure, nullptr, {}, Reporting::None, {}, std::source_location::current());
}

AppError app_error_for_update_step(UpdateOperation operation, const UpdateFailure& failure, const AppLogHandle* log,
                                   std::string_view event_name) {
  return map_failure(operation, failure, log, event_name, Reporting::Step, {}, std::source_location::current());
}

AppError app_error_for_update_command(const AppLogHandle& log, UpdateOperation operation, std::string_view report_name,
                                      std::string_view failure_text) {
  // The caller has only a text, so the failure is built from it with Internal as the kind passed
  // in. The untouched text goes along as well, since an unexpected failure is reported with it and
  // not with failure.message.
  const UpdateFailure failure = update_failure_from_text(failure_kind(UpdateFailureVariant::Internal), failure_text);
  return map_failure(operation, failure, &log, report_name, Reporting::Message, failure_text,
                     std::source_location::current());
}

AppError app_error_for_install_failure(UpdateOperation operation, std::string_view failure_text,
                                       const AppLogHandle* log, std::string_view report_name) {
  const UpdateFailure failure = update_failure_from_text(failure_kind(UpdateFailureVariant::Internal), failure_text);
  // Unlike in app_error_for_update_command, log may be null here; the error is then still built,
  // but nothing is recorded.
  return map_failure(operation, failure, log, report_name, Reporting::Message, failure_text,
                     std::source_location::current());
}

}  // namespace voxmerin::app_update
