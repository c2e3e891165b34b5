/*
 * Checks the JSON forms of application errors and the lines that the failure reporters write. The
 * first tests compare exact text, since key order and null fields are part of the format, and read
 * both object and array input. The reporter tests write to a log in a test folder with a fake
 * clock and then read the file back.
 */
#include "voxmerin/diagnostics/app_error.hpp"

#include <gtest/gtest.h>

#include "test_folder.hpp"
#include "voxmerin/diagnostics/failure_reporters.hpp"
#include "voxmerin/json/codec.hpp"

namespace voxmerin {
namespace {

using namespace testing_support;

// A parse failure is reported with its text, and an empty value is returned so that the test can
// go on without reading a missing result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(AppErrorJson, TextAndValueForms) {
  EXPECT_EQ(write_app_error_json(
                expected_app_error("file_export_format_unsupported", "Этот формат экспорта не поддерживается.")),
            "{\"code\":\"file_export_format_unsupported\",\"kind\":\"expected\","
            "\"message\":\"Этот формат экспорта не поддерживается.\",\"recovery\":null,\"eventId\":null}");
  Diagnostic d = new_diagnostic("x", {Cause::hresult(-1)});
  AppError e =
      app_error_with_diagnostic(app_error_with_recovery(unexpected_app_error("c", "m", std::string("id")), "r"), d);
  EXPECT_EQ(write_app_error_json(e),
            "{\"code\":\"c\",\"kind\":\"unexpected\",\"message\":\"m\",\"recovery\":\"r\",\"eventId\":\"id\","
            "\"diagnostic\":" +
                write_diagnostic_json(d) + "}");
  EXPECT_TRUE(write_diagnostic_json(d).starts_with("{\"operation\":\"x\",\"causes\":"));
  // The route through a JSON value sorts the keys, at the top level and inside the diagnostic,
  // whereas the direct writer above keeps a fixed order with "code" and "kind" first.
  json::Writer w;
  json::write_value(w, app_error_to_json_value(e));
  EXPECT_TRUE(w.buffer().starts_with("{\"code\":\"c\",\"diagnostic\":{\"capture_file\":"));
  EXPECT_TRUE(
      w.buffer().ends_with("},\"eventId\":\"id\",\"kind\":\"unexpected\",\"message\":\"m\",\"recovery\":\"r\"}"));
  // A second recovery or diagnostic replaces the first.
  e = app_error_with_diagnostic(app_error_with_recovery(e, "r2"), new_diagnostic("y", {}));
  EXPECT_EQ(e.recovery, "r2");
  EXPECT_EQ(e.diagnostic->operation, "y");
}

TEST(AppErrorJson, Reading) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  // Accepted input may leave out optional fields, carry unknown ones, give the kind as an object
  // with one key, or be an array of 5 or 6 elements in field order. Arrays of 4 or 7, a
  // differently cased kind and a missing required field are refused.
  const Case cases[] = {
      {R"({"code":"c","kind":"unexpected","message":"m"})", true, ""},
      {R"({"code":"c","kind":"unexpected","message":"m","diagnostic":null,"extra":1})", true, ""},
      {R"({"code":"c","kind":{"unexpected":null},"message":"m","recovery":"r","eventId":null})", true, ""},
      {R"(["c","expected","m",null,null])", true, ""},
      {R"(["c","expected","m",null,null,{"operation":"x","causes":[],"capture_file":"a.cpp","capture_line":3,"stack_origin":"panic"}])",
       true, ""},
      {R"({"code":"c","kind":"expected","message":"m","diagnostic":{"operation":"x"}})", false, "missing field"},
      {R"({"code":"c","message":"m"})", false, "missing field `kind`"},
      {R"({"kind":"expected"})", false, "missing field `code`"},
      {R"({"code":"c","kind":"Expected","message":"m"})", false, "unknown variant `Expected`"},
      {R"({"code":1,"kind":"expected","message":"m"})", false, "invalid type"},
      {R"(["c","expected","m",null])", false, "invalid length 4, expected struct AppError with 6 elements"},
      {R"(["c","expected","m",null,null,null,null])", false, "invalid length 7"},
      {R"("text")", false, "invalid type"},
  };
  for (const Case& c : cases) {
    auto r = deserialize_app_error_value(parse(c.text));
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // The error text is looked at only if the read really failed; a wrong outcome has already been
    // reported by the line above.
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  auto r = deserialize_app_error_value(parse(R"({"code":"c","kind":"unexpected","message":"m"})"));
  ASSERT_TRUE(r);
  // Fields absent from the input must equal unset ones, not empty strings.
  EXPECT_EQ(*r, unexpected_app_error("c", "m", std::nullopt));
  // Every position is filled here, which shows that each element lands in its own field and that
  // "panic" becomes the matching enum value.
  auto array = deserialize_app_error_value(parse(
      R"(["c","expected","m","r","id",{"operation":"x","causes":[],"capture_file":"a.cpp","capture_line":3,"stack_origin":"panic"}])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->recovery, "r");
  EXPECT_EQ(array->eventId, "id");
  ASSERT_TRUE(array->diagnostic);
  EXPECT_EQ(array->diagnostic->stack_origin, StackOrigin::Panic);
}

using ReporterTest = FolderTest;

TEST_F(ReporterTest, ErrorLinesCarryTheEventIdWhenThereIsOne) {
  FakeClock clock;
  auto log = open_app_log(folder_ / "logs", folder_ / "temp", {"s", "0.1.0"}, {&clock, {}, {}});
  log_error_event_with_report_id(log, "desktop_update_event_failed", "bad", std::nullopt);
  log_error_event_with_report_id(log, "desktop_update_event_failed", "bad", std::string("abc"));
  // Reporting is off here: the reporter writes the bare text and gives no id.
  EXPECT_FALSE(report_operation_message(log, "desktop_home_changed_emit_failed", "window closed"));
  const auto lines = lines_of(read_file(folder_ / "logs" / "voxmerin.jsonl"));
  // One line for each of the three calls, in call order, so the indexes below match the calls
  // above.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"level\":\"error\",\"event\":\"desktop_update_event_failed\",\"message\":\"bad\","),
            std::string::npos);
  // The id is appended to the message text itself; the first line, logged without an id, ends its
  // message at "bad".
  EXPECT_NE(lines[1].find("\"message\":\"bad; sentry_event_id=abc\""), std::string::npos);
  EXPECT_NE(lines[2].find("\"event\":\"desktop_home_changed_emit_failed\",\"message\":\"window closed\","),
            std::string::npos);
  // A record written without extra fields leaves the key out.
  EXPECT_EQ(lines[2].find("fields"), std::string::npos);
}

}  // namespace
}  // namespace voxmerin

namespace voxmerin {
namespace {

TEST_F(ReporterTest, OperationErrorLogsTheErrorTextWithoutItsSources) {
  FakeClock clock;
  auto log = open_app_log(folder_ / "logs", folder_ / "temp", {"s", "0.1.0"}, {&clock, {}, {}});
  // EACCES is 13 on Linux, which is where the number in the expected message comes from.
  const IoError error = IoError::from_errno(EACCES);
  EXPECT_FALSE(report_operation_error(log, "settings_save_failed", error, error.display()));
  const auto lines = lines_of(read_file(folder_ / "logs" / "voxmerin.jsonl"));
  // A single line means that the error and its display text are not logged separately.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"event\":\"settings_save_failed\",\"message\":\"Permission denied (os error 13)\""),
            std::string::npos);
}

}  // namespace
}  // namespace voxmerin
