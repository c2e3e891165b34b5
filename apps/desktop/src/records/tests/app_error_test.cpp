// The command error record: its compact form with and without a diagnostic,
// and reading one handed back by the front end.

#include "voxmerin/records/app_error.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace voxmerin {
namespace {

using namespace records_test;

// An error with every member filled in; the tests clear single members to get the other cases.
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

// The two optional kinds of member are written differently when empty: recovery stays as null,
// while the diagnostic key is left out altogether.
TEST(AppError, CompactFormWithAndWithoutDiagnostic) {
  AppError plain = failed_save();
  plain.diagnostic.reset();
  plain.recovery.reset();
  EXPECT_EQ(write_app_error_json(plain),
            R"({"code":"settings_save_failed","kind":"unexpected",)"
            R"("message":"Не удалось сохранить настройки.","recovery":null,"eventId":"ev-7"})");
  const AppError with = failed_save();
  // The diagnostic is compared with its own writer's output, so this test covers only where it is
  // placed and not its inner form.
  EXPECT_EQ(write_app_error_json(with),
            R"({"code":"settings_save_failed","kind":"unexpected",)"
            R"("message":"Не удалось сохранить настройки.","recovery":"Повторите попытку.",)"
            R"("eventId":"ev-7","diagnostic":)" +
                write_diagnostic_json(*with.diagnostic) + "}");
}

TEST(AppError, ReadFromTheFrontEndOrAsARecordMember) {
  const AppError with = failed_save();
  // Written and read back through a parsed value, the error must compare equal, diagnostic
  // included.
  EXPECT_EQ(value_read<AppError>(write_app_error_json(with)), with);
  EXPECT_EQ(*json::read_text<AppError>(write_app_error_json(with)), with) << "text and value read alike";

  AppError without = with;
  without.diagnostic.reset();
  // Left open after the last comma, so that each case below can append its own diagnostic member
  // and the closing brace.
  const std::string head =
      R"({"code":"settings_save_failed","kind":"unexpected","message":"Не удалось сохранить настройки.",)"
      R"("recovery":"Повторите попытку.","eventId":"ev-7",)";
  // An explicit null reads the same as a missing diagnostic.
  EXPECT_EQ(value_read<AppError>(head + R"("diagnostic":null})"), without);
  // A diagnostic that does not read makes the whole error unreadable.
  for (const char* bad : {R"("diagnostic":{"operation":1})", R"("diagnostic":[1,2])", R"("diagnostic":"x")"}) {
    EXPECT_FALSE(json::read_value<AppError>(*json::parse(head + bad + "}")).ok()) << bad;
  }
  // recovery and eventId are absent here too, but only kind is reported, because those two may be
  // left out.
  EXPECT_EQ(value_error<AppError>(R"({"code":"c","message":"m"})"), (Failure{D, "missing field `kind`"}));
  EXPECT_EQ(value_error<AppError>(R"({"code":"c","kind":"fatal","message":"m"})"),
            (Failure{D, "unknown variant `fatal`, expected `expected` or `unexpected`"}));
  // Five elements are the shortest array form: the nulls stand for recovery and eventId, and the
  // diagnostic is left empty.
  EXPECT_EQ(value_read<AppError>(R"(["c","expected","m",null,null])"),
            (AppError{"c", AppErrorKind::Expected, "m", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(json::read_value<AppError>(*json::parse(R"(["c","expected","m"])")).ok()) << "five or six elements";
}

}  // namespace
}  // namespace voxmerin
