// The command error record: its compact form with and without a diagnostic,
// and reading one handed back by the front end.

#include "voxmerin/records/app_error.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

AppError failed_save() {
  AppError e{"settings_save_failed",
             AppErrorKind::Unexpected,
             "Не удалось сохранить настройки.",
             "Повторите попытку.",
             "ev-7",
             std::nullopt};
  e.diagnostic = new_diagnostic("settings_save", {Cause::io(IoKind::PermissionDenied, 13)});
  e.diagnostic->capture_file = "store.cpp";
  e.diagnostic->capture_line = 42;
  return e;
}

TEST(AppError, CompactFormWithAndWithoutDiagnostic) {
  AppError plain = failed_save();
  plain.diagnostic.reset();
  plain.recovery.reset();
  EXPECT_EQ(write_app_error_json(plain),
            R"({"code":"settings_save_failed","kind":"unexpected",)"
            R"("message":"Не удалось сохранить настройки.","recovery":null,"eventId":"ev-7"})");
  const AppError with = failed_save();
  EXPECT_EQ(write_app_error_json(with),
            R"({"code":"settings_save_failed","kind":"unexpected",)"
            R"("message":"Не удалось сохранить настройки.","recovery":"Повторите попытку.",)"
            R"("eventId":"ev-7","diagnostic":)" +
                write_diagnostic_json(*with.diagnostic) + "}");
}

TEST(AppError, ReadFromTheFrontEndWithALenientDiagnostic) {
  const AppError with = failed_save();
  EXPECT_EQ(value_read<AppError>(write_app_error_json(with)), with);

  AppError without = with;
  without.diagnostic.reset();
  for (const char* bad : {R"("diagnostic":null)", R"("diagnostic":{"operation":1})",
                          R"("diagnostic":[1,2])", R"("diagnostic":"x")"}) {
    const std::string json =
        R"({"code":"settings_save_failed","kind":"unexpected","message":"Не удалось сохранить настройки.",)"
        R"("recovery":"Повторите попытку.","eventId":"ev-7",)" +
        std::string(bad) + "}";
    EXPECT_EQ(value_read<AppError>(json), without) << bad;
  }
  EXPECT_EQ(value_error<AppError>(R"({"code":"c","message":"m"})"),
            (Failure{D, "missing field `kind`"}));
  EXPECT_EQ(value_error<AppError>(R"({"code":"c","kind":"fatal","message":"m"})"),
            (Failure{D, "unknown variant `fatal`, expected `expected` or `unexpected`"}));
  EXPECT_EQ(value_read<AppError>(R"(["c","expected","m"])"),
            (AppError{"c", AppErrorKind::Expected, "m", std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace voxmerin
