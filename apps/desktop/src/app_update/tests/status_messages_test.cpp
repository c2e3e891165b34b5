/*
 * Checks the update feature's pure logic: the status snapshot and its JSON text, the split of
 * failures into transient and lasting ones, and the error codes and Russian texts shown to the
 * user. The snapshot tests drive one object through download, install and failure steps in
 * sequence, so each block starts from the state the block before it left. The message tests go
 * from an operation and a failure kind to an AppError, first without a log, then with a real log
 * in a temporary folder. That log file is read back to tell which failures left a line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "voxmerin/app_update/failure.hpp"
#include "voxmerin/app_update/messages.hpp"
#include "voxmerin/app_update/status.hpp"
#include "voxmerin/diagnostics/app_error.hpp"
#include "voxmerin/testing/temp_folder.hpp"

namespace voxmerin::app_update {
namespace {

// Leaves `causes` empty, and the default message serves tests where only the kind decides the
// outcome.
UpdateFailure make(UpdateFailureKind kind, std::string message = "m") {
  return UpdateFailure{kind, std::move(message), {}};
}
// Shorthand for kinds that carry no HTTP status; those with one are built with
// UpdateFailureKind::http instead.
UpdateFailureKind k(UpdateFailureVariant v) { return failure_kind(v); }

TEST(UpdateSnapshot, CompactFormKeepsEveryKeyInOrder) {
  AppUpdateSnapshot s;
  s.currentVersion = "0.1.0";
  // The whole text is compared, so a moved, renamed or omitted key fails here. Unset optionals
  // must appear as null rather than be left out, and a fresh snapshot already has revision 1.
  EXPECT_EQ(serialize_app_update_snapshot(s),
            R"({"revision":1,"currentVersion":"0.1.0","status":"idle","availableVersion":null,"requiredGate":false,)"
            R"("downloadedBytes":0,"totalBytes":null,"progress":null,"error":null})");
  s.availableVersion = "2025.1203.7";
  s.status = AppUpdateStatus::Downloading;
  s.totalBytes = 1000;
  s.progress = 100.0;
  s.error = app_error_with_recovery(expected_app_error("update_network_dns", "x"), "y");
  // The progress is a double and keeps its fraction even when whole (100.0), while the byte counts
  // are written as integers.
  EXPECT_EQ(serialize_app_update_snapshot(s),
            R"({"revision":1,"currentVersion":"0.1.0","status":"downloading","availableVersion":"2025.1203.7",)"
            R"("requiredGate":false,"downloadedBytes":0,"totalBytes":1000,"progress":100.0,"error":{"code":)"
            R"("update_network_dns","kind":"expected","message":"x","recovery":"y","eventId":null}})");
  // JSON has no NaN, so a progress that is set but not a number must be written as null, just like
  // an unset one.
  s.progress = std::nan("");
  EXPECT_NE(serialize_app_update_snapshot(s).find(R"("progress":null)"), std::string::npos);
  s.progress = 12.5;
  EXPECT_NE(serialize_app_update_snapshot(s).find(R"("progress":12.5)"), std::string::npos);
}

TEST(UpdateSnapshot, DownloadAndInstallTransitions) {
  AppUpdateSnapshot s;
  s.status = AppUpdateStatus::Error;
  s.error = expected_app_error("c", "m");
  // The copy shows that a refused call changes nothing at all, the revision and the old error
  // included.
  const AppUpdateSnapshot before = s;
  EXPECT_EQ(begin_download(s).error(), "cannot download without a freshly checked update");
  EXPECT_EQ(s, before);

  // Only the version is added and the status is still Error, so a known available version is what
  // lets a failed update be downloaded again.
  s.availableVersion = "2025.101.2";
  ASSERT_TRUE(begin_download(s));
  EXPECT_EQ(s.status, AppUpdateStatus::Downloading);
  EXPECT_EQ(s.progress, 0.0);
  EXPECT_FALSE(s.error);
  // The revision began at 1 and the refused call did not touch it, so the one successful step
  // makes it 2.
  EXPECT_EQ(s.revision, 2u);

  // A version is set throughout, so the refusal comes from the status: knowing about an update, or
  // being midway through its download, is not enough to install it.
  for (auto status : {AppUpdateStatus::Available, AppUpdateStatus::Downloading, AppUpdateStatus::Installing,
                      AppUpdateStatus::Error}) {
    s.status = status;
    const auto unchanged = s;
    EXPECT_EQ(begin_install(s).error(), "cannot install an update that is not downloaded and verified");
    EXPECT_EQ(s, unchanged);
  }

  s.totalBytes = 1000;
  // A known total wins over the count passed in: with 1000 expected and 900 given, both fields end
  // at 1000.
  mark_downloaded(s, 900);
  EXPECT_EQ(s.downloadedBytes, 1000u);
  EXPECT_EQ(s.totalBytes, 1000u);
  // Without a total, the count passed in fills both fields, so 900 of 900 gives a progress of
  // 100.0.
  s.totalBytes.reset();
  mark_downloaded(s, 900);
  EXPECT_EQ(s.downloadedBytes, 900u);
  EXPECT_EQ(s.totalBytes, 900u);
  EXPECT_EQ(s.progress, 100.0);

  // A stale error is planted to show that starting the install clears it.
  s.error = expected_app_error("c", "m");
  ASSERT_TRUE(begin_install(s));
  EXPECT_EQ(s.status, AppUpdateStatus::Installing);
  EXPECT_FALSE(s.error);

  // Set beforehand so that the reset by the failed install is visible; the version, byte counts
  // and progress already hold values.
  s.requiredGate = true;
  mark_install_failed(s, expected_app_error("update_install_failed", "x"));
  EXPECT_EQ(s.status, AppUpdateStatus::Error);
  EXPECT_FALSE(s.availableVersion);
  EXPECT_FALSE(s.requiredGate);
  EXPECT_EQ(s.downloadedBytes, 0u);
  EXPECT_FALSE(s.totalBytes);
  EXPECT_FALSE(s.progress);
  // The failed install dropped the version, so a new check has to supply one before another
  // download can start.
  EXPECT_EQ(begin_download(s).error(), "cannot download without a freshly checked update");

  // The revision stops at the maximum; an unsigned increment would wrap to 0 and give a newer
  // snapshot a smaller number than an older one.
  s.revision = std::numeric_limits<std::uint64_t>::max();
  mark_downloaded(s, 1);
  EXPECT_EQ(s.revision, std::numeric_limits<std::uint64_t>::max());
}

TEST(UpdateFailureRecord, TransientKindsLogNamesAndDebugText) {
  // Of the HTTP statuses here, 408, 425, 429 and 500 to 599 count as transient. The false rows
  // fence those values: 424 and 426 sit on either side of 425, and 499 and 600 lie just outside
  // the 5xx range.
  const std::pair<UpdateFailureKind, bool> transient[] = {
      {k(UpdateFailureVariant::Network), true}, {k(UpdateFailureVariant::AccessDenied), true},
      {k(UpdateFailureVariant::Tls), true},     {k(UpdateFailureVariant::ConnectivityUnconfirmed), true},
      {UpdateFailureKind::http(408), true},     {UpdateFailureKind::http(425), true},
      {UpdateFailureKind::http(429), true},     {UpdateFailureKind::http(500), true},
      {UpdateFailureKind::http(599), true},     {UpdateFailureKind::http(404), false},
      {UpdateFailureKind::http(407), false},    {UpdateFailureKind::http(424), false},
      {UpdateFailureKind::http(426), false},    {UpdateFailureKind::http(499), false},
      {UpdateFailureKind::http(600), false},    {k(UpdateFailureVariant::InvalidManifest), false},
      {k(UpdateFailureVariant::Io), false},     {k(UpdateFailureVariant::Internal), false},
  };
  for (const auto& [kind, expected] : transient) {
    // The status is printed as well because the log name is plain "http" for a status kind and
    // would not tell which row failed.
    EXPECT_EQ(is_transient_update_failure(kind), expected) << update_failure_kind_log_name(kind) << kind.http_status;
  }
  EXPECT_EQ(update_failure_kind_log_name(k(UpdateFailureVariant::ConnectivityUnconfirmed)), "connectivity_unconfirmed");
  EXPECT_EQ(update_failure_kind_log_name(UpdateFailureKind::http(404)), "http");
  // Unlike the log name, the debug text keeps the status, as Http(404).
  EXPECT_EQ(update_failure_debug_text(make(UpdateFailureKind::http(404), "blockmap request returned HTTP 404")),
            R"(UpdateFailure { kind: Http(404), message: "blockmap request returned HTTP 404", causes: [] })");

  // The message must stay word for word, while the causes are derived from the text alone; make()
  // would have left them empty.
  const auto classified =
      update_failure_from_text(k(UpdateFailureVariant::Io), "create pending cache: x (os error 13)");
  EXPECT_EQ(classified.message, "create pending cache: x (os error 13)");
  EXPECT_FALSE(classified.causes.empty());
}

// One case of the table below: `operation` and `kind` are the input, the other four fields the
// expected AppError.
struct Row {
  UpdateOperation operation;
  UpdateFailureKind kind;
  std::string code;
  AppErrorKind error_kind;
  std::string message;
  std::string recovery;
};

TEST(UpdateErrorMessages, CodesAndTextsPerOperationAndKind) {
  // Shared by the Check and Install rows, since a time-out gives the same code and texts whichever
  // step it interrupts.
  const std::string timeout_recovery =
      "Сервер не ответил вовремя. Проверьте интернет, VPN и прокси, затем повторите попытку.";
  const std::string connectivity_message = "Не удалось подтвердить подключение к интернету.";
  // For HTTP kinds the operation picks the message and recovery, and transience picks the code's
  // ending and the error kind: Download with 503 gives update_download_unavailable and Expected,
  // with 600 update_download_failed and Unexpected. Connection failures such as Timeout, Tls or
  // Dns have codes and texts of their own and are Expected.
  const Row rows[] = {
      {UpdateOperation::Check, UpdateFailureKind::http(404), "update_check_failed", AppErrorKind::Unexpected,
       "Не удалось проверить обновления.", "Попробуйте ещё раз."},
      {UpdateOperation::Download, UpdateFailureKind::http(503), "update_download_unavailable", AppErrorKind::Expected,
       "Не удалось скачать обновление.", "Попробуйте скачать обновление ещё раз."},
      {UpdateOperation::Install, UpdateFailureKind::http(425), "update_install_unavailable", AppErrorKind::Expected,
       "Не удалось установить обновление.", "Проверьте обновления ещё раз."},
      {UpdateOperation::Check, UpdateFailureKind::http(407), "update_check_failed", AppErrorKind::Unexpected,
       "Не удалось проверить обновления.", "Попробуйте ещё раз."},
      {UpdateOperation::Check, UpdateFailureKind::http(599), "update_check_unavailable", AppErrorKind::Expected,
       "Не удалось проверить обновления.", "Попробуйте ещё раз."},
      {UpdateOperation::Download, UpdateFailureKind::http(600), "update_download_failed", AppErrorKind::Unexpected,
       "Не удалось скачать обновление.", "Попробуйте скачать обновление ещё раз."},
      {UpdateOperation::Install, k(UpdateFailureVariant::InvalidSignature), "update_install_failed",
       AppErrorKind::Unexpected, "Не удалось установить обновление.", "Проверьте обновления ещё раз."},
      {UpdateOperation::Check, k(UpdateFailureVariant::Timeout), "update_network_timeout", AppErrorKind::Expected,
       "Сервер обновлений не ответил вовремя.", timeout_recovery},
      {UpdateOperation::Install, k(UpdateFailureVariant::Timeout), "update_network_timeout", AppErrorKind::Expected,
       "Сервер обновлений не ответил вовремя.", timeout_recovery},
      {UpdateOperation::Download, k(UpdateFailureVariant::Network), "update_connectivity_unconfirmed",
       AppErrorKind::Expected, connectivity_message,
       "Не удалось подтвердить доступ в интернет. Проверьте сеть, DNS, VPN, прокси и антивирус, затем повторите "
       "попытку."},
      {UpdateOperation::Check, k(UpdateFailureVariant::Tls), "update_network_tls", AppErrorKind::Expected,
       "Ошибка защищённого соединения.",
       "Проверьте дату и время Windows, VPN, прокси и антивирус, затем повторите попытку."},
      {UpdateOperation::Check, k(UpdateFailureVariant::AccessDenied), "update_network_access_denied",
       AppErrorKind::Expected, "Доступ Voxmerin к серверу обновлений заблокирован.",
       "Проверьте брандмауэр, антивирус и сетевые правила для Voxmerin, затем повторите попытку."},
      {UpdateOperation::Check, k(UpdateFailureVariant::Proxy), "update_network_proxy", AppErrorKind::Expected,
       "Не удалось подключиться к серверу обновлений через прокси.",
       "Проверьте настройки прокси Windows. После их изменения перезапустите Voxmerin и повторите попытку."},
      {UpdateOperation::Check, k(UpdateFailureVariant::ServerUnreachable), "update_server_unreachable",
       AppErrorKind::Expected, "Интернет работает, но сервер обновлений недоступен.",
       "Интернет работает, но нужный сервер недоступен. Проверьте VPN, прокси и антивирус; сервис также может быть "
       "временно недоступен."},
      {UpdateOperation::Check, k(UpdateFailureVariant::Dns), "update_network_dns", AppErrorKind::Expected,
       "Не удалось определить адрес сервера обновлений.",
       "Не удалось определить адрес сервера. Проверьте DNS, VPN и настройки сети, затем повторите попытку."},
  };
  for (const Row& row : rows) {
    const AppError e = app_error_for_update_step_unreported(row.operation, make(row.kind));
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.kind, row.error_kind) << row.code;
    EXPECT_EQ(e.message, row.message) << row.code;
    EXPECT_EQ(e.recovery, row.recovery) << row.code;
    // Nothing is reported on this path, so there is no event id to show, yet the diagnostic is
    // still attached.
    EXPECT_FALSE(e.eventId);
    // An ASSERT, because the next line dereferences the diagnostic.
    ASSERT_TRUE(e.diagnostic);
    // The diagnostic names the failed step by operation alone, even where the user-facing code
    // describes the connection instead.
    EXPECT_EQ(e.diagnostic->operation, update_operation_failed_code(row.operation)) << row.code;
  }
}

// Returns the whole log as one string; if the file cannot be opened the result is empty, so a
// search for a line then fails.
std::string read_log(const std::filesystem::path& folder) {
  std::ifstream in(folder / "voxmerin.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UpdateErrorMessages, ExpectedFailuresAreLoggedAndOthersReported) {
  // Declared before the log handle and therefore destroyed after it, so the folder outlives the
  // log that writes into it.
  testing::TempFolder folder;
  AppLogHandle log = open_app_log(folder.path(), std::nullopt, {"session", "0.1.0"});
  // The last argument names the log event, not the error code: this line is logged as
  // update_download_failed while the user gets update_download_unavailable.
  const AppError expected = app_error_for_update_step(
      UpdateOperation::Download, make(UpdateFailureKind::http(503), "503 text"), &log, "update_download_failed");
  EXPECT_EQ(expected.code, "update_download_unavailable");
  const AppError unexpected = app_error_for_update_step(
      UpdateOperation::Check, make(UpdateFailureKind::http(404), "404 text"), &log, "manual_update_check_failed");
  EXPECT_EQ(unexpected.kind, AppErrorKind::Unexpected);
  // A text from a command is unexpected even when it reads like a time-out.
  const AppError command =
      app_error_for_update_command(log, UpdateOperation::Check, "update_channel_switch_failed", "operation timed out");
  // The same operation with a Timeout kind gives update_network_timeout and Expected in the table
  // above; here the wording alone must not lead there.
  EXPECT_EQ(command.code, "update_check_failed");
  EXPECT_EQ(command.kind, AppErrorKind::Unexpected);
  // With a null log the error is still built, but it gets no event id and its event name must not
  // reach the file, which the last check confirms.
  const AppError install = app_error_for_install_failure(UpdateOperation::Install, "hooks failed", nullptr,
                                                         "update_install_preflight_failed");
  EXPECT_EQ(install.code, "update_install_failed");
  EXPECT_FALSE(install.eventId);

  // Read once after all four calls, so the checks below see everything they wrote.
  const std::string lines = read_log(folder.path());
  // An expected failure is still logged at level "error". The search covers neighbouring fields
  // only, so the rest of the record may vary.
  EXPECT_NE(lines.find(R"("level":"error","event":"update_download_failed","message":"503 text")"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find(R"("event":"manual_update_check_failed","message":"404 text")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("event":"update_channel_switch_failed","message":"operation timed out")"), std::string::npos)
      << lines;
  // Absence alone would also hold for an empty log; the searches above show that the file was
  // written and read.
  EXPECT_EQ(lines.find("update_install_preflight_failed"), std::string::npos);
}

}  // namespace
}  // namespace voxmerin::app_update
