/*
 * Runs crash reporting against a local HTTP server and checks the JSON that arrives, not just the
 * return values. A sending test passes its own environment variables to init, captures an event,
 * flushes, and reads the body back through received. The index given there counts requests in
 * order of arrival since the test began. The cases cover a missing or bad DSN, a full diagnostic,
 * a panic whose text must stay private, a missing identity folder, and the event id written to the
 * application log.
 */
#include <gtest/gtest.h>

#include <map>

#include "http_sink.hpp"
#include "test_folder.hpp"
#include "voxmerin/diagnostics/crash_reporting.hpp"
#include "voxmerin/json/codec.hpp"

namespace voxmerin {
namespace {

using namespace testing_support;

class CrashSinkTest : public FolderTest {
 protected:
  // The lambda keeps its own copy of the map, so lookups still work after init returns. A name
  // that is not in the map reads as unset, never as the value on the machine running the test.
  MonitoringSetup init(std::map<std::string, std::string> vars) {
    CrashReportingOptions options;
    options.getenv = [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return init_crash_reporting("ru.voxmerin.desktop", options);
  }
  // The port differs from run to run, so the DSN is built at run time. Its user part comes back as
  // sentry_key in the request head, and 42 as the project in /api/42/store/.
  std::string dsn() const { return "http://public-key@127.0.0.1:" + std::to_string(sink_.port()) + "/42"; }
  // The index is zero-based, so received(1) waits until two requests have arrived. If they don't
  // come in time, the test is marked failed and an empty value is returned, with `request` left
  // untouched.
  json::Value received(std::size_t index, SinkRequest* request = nullptr) {
    auto requests = sink_.wait_for(index + 1);
    EXPECT_GT(requests.size(), index);
    if (requests.size() <= index) return {};
    if (request) *request = requests[index];
    auto v = json::parse(requests[index].body);
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }

  HttpSink sink_;
};

TEST_F(CrashSinkTest, ReportingIsOffWithoutADsnAndRefusesABadOne) {
  // No DSN is a normal configuration and gives no message. A malformed one also leaves reporting
  // off, but says why.
  MonitoringSetup off = init({});
  EXPECT_FALSE(off.message || off.identity || off.guard);
  EXPECT_FALSE(capture_message_event("x", ReportLevel::error));
  MonitoringSetup bad = init({{"SENTRY_DSN", "not a dsn"}});
  EXPECT_EQ(bad.message, "invalid SENTRY_DSN; monitoring disabled");
  EXPECT_FALSE(bad.guard);
}

TEST_F(CrashSinkTest, ADiagnosticReportArrivesShaped) {
  MonitoringSetup setup =
      init({{"SENTRY_DSN", dsn()}, {"LOCALAPPDATA", folder_.string()}, {"VOXMERIN_DISPLAY_VERSION", "3.1.4"}});
  ASSERT_TRUE(setup.guard);
  EXPECT_FALSE(setup.message);
  ASSERT_TRUE(setup.identity);
  // The identity handed back must be the text stored on disk, in a folder named after the
  // application id.
  EXPECT_EQ(read_file(folder_ / "ru.voxmerin.desktop" / "sentry-installation-id"), *setup.identity);

  Diagnostic diagnostic = new_diagnostic("settings_save", {Cause::hresult(-2147024891), Cause::panic_payload_hidden()});
  // Only the last part of this path may reach the report, because the folders can contain a user
  // name. The check on capture_file below expects just store.cpp.
  diagnostic.capture_file = "/home/someone/voxmerin/src/store.cpp";
  auto id = capture_diagnostic_event(diagnostic, ReportLevel::error);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  ASSERT_TRUE(flush_crash_reports(std::chrono::seconds(5)));

  SinkRequest request;
  const json::Value report = received(0, &request);
  EXPECT_TRUE(request.head.starts_with("POST /api/42/store/ HTTP/1.1"));
  EXPECT_NE(request.head.find("sentry_key=public-key"), std::string::npos);
  // The returned id has 36 characters, 32 hex digits and 4 hyphens. The event carries it without
  // hyphens, so they are removed before comparing.
  std::string plain_id = *id;
  std::erase(plain_id, '-');
  EXPECT_EQ(report.find("event_id")->as_string(), plain_id);
  EXPECT_EQ(report.find("level")->as_string(), "error");
  EXPECT_EQ(report.find("message")->as_string(), "settings_save");
  EXPECT_EQ(report.find("release")->as_string(), "voxmerin-desktop@0.1.0");
  EXPECT_EQ(report.find("environment")->as_string(), "production");
  // Comparing whole objects, here and for the tags, also fails on an added field, so nothing extra
  // about the user can slip in unnoticed.
  EXPECT_EQ(*report.find("user"), json::Value(json::Object{{"id", *setup.identity}}));
  EXPECT_EQ(*report.find("tags"), json::Value(json::Object{{"build_number", "0"},
                                                           {"display_version", "3.1.4"},
                                                           {"event", "settings_save"},
                                                           {"identity_kind", "installation"},
                                                           {"runtime", "native"},
                                                           {"surface", "desktop"}}));
  EXPECT_EQ(*report.find("fingerprint"), json::Value(json::Array{}));
  for (const char* gone : {"server_name", "contexts", "breadcrumbs", "request", "logger", "modules"}) {
    EXPECT_FALSE(report.find(gone)) << gone;
  }
  const json::Array& exceptions = report.find("exception")->find("values")->as_array();
  ASSERT_EQ(exceptions.size(), 2u);
  // Sentry lists exceptions from the innermost cause outwards. The two causes therefore arrive in
  // reverse: the hidden payload given second is entry 0, and the HRESULT given first is entry 1.
  EXPECT_EQ(exceptions[0].find("type")->as_string(), "settings_save");
  EXPECT_EQ(exceptions[0].find("value")->as_string(), "{\"category\":\"panic_payload_hidden\"}");
  EXPECT_EQ(exceptions[1].find("value")->as_string(), "{\"category\":\"hresult\",\"code\":-2147024891}");
  EXPECT_FALSE(exceptions[1].find("stacktrace"));
  // The capturing thread is attached, without its name, with a stack.
  const json::Array& threads = report.find("threads")->find("values")->as_array();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads[0].find("name"));
  EXPECT_FALSE(threads[0].find("stacktrace")->find("frames")->as_array().empty());
  const json::Value& extra = *report.find("extra");
  ASSERT_EQ(extra.as_object().size(), 1u);
  EXPECT_EQ(extra.find("diagnostic")->find("capture_file")->as_string(), "store.cpp");
  // Stack frames hold addresses, which can be turned into symbols later only if the loaded images
  // are listed too.
  EXPECT_FALSE(report.find("debug_meta")->find("images")->as_array().empty());

  // A panic report never carries the panic text.
  auto panic_id = capture_panic_event("password=hunter2", std::source_location::current());
  ASSERT_TRUE(panic_id);
  ASSERT_TRUE(flush_crash_reports(std::chrono::seconds(5)));
  SinkRequest panic_request;
  // The diagnostic above was request 0 on this sink, so the panic is request 1.
  const json::Value panic = received(1, &panic_request);
  // The raw body is searched instead of one parsed field, so the text would be found wherever it
  // ended up.
  EXPECT_EQ(panic_request.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(panic.find("level")->as_string(), "fatal");
  EXPECT_EQ(panic.find("tags")->find("event")->as_string(), "panic");
  const json::Array& panic_exceptions = panic.find("exception")->find("values")->as_array();
  ASSERT_EQ(panic_exceptions.size(), 1u);
  EXPECT_EQ(panic_exceptions[0].find("type")->as_string(), "panic");
  EXPECT_EQ(panic_exceptions[0].find("value")->as_string(),
            "{\"category\":\"unknown\",\"lost_at\":\"string_reporting_boundary\"}");
  // Here the stack sits on the exception itself, while the diagnostic above had it only on the
  // thread.
  EXPECT_TRUE(panic_exceptions[0].find("stacktrace"));
  EXPECT_EQ(panic.find("extra")->find("diagnostic")->find("capture_file")->as_string(), "crash_sink_test.cpp");
  EXPECT_EQ(panic.find("extra")->find("diagnostic")->find("stack_origin")->as_string(), "panic");
}

TEST_F(CrashSinkTest, WithoutALocalDataFolderReportsGoWithoutIdentity) {
  MonitoringSetup setup = init({{"SENTRY_DSN", dsn()}});
  ASSERT_TRUE(setup.guard);
  // A missing identity is a warning, not a failure: the guard is still set and events are still
  // sent.
  EXPECT_EQ(setup.message, "Sentry installation identity unavailable; events will have no installation count");
  EXPECT_FALSE(setup.identity);
  ASSERT_TRUE(capture_message_event("startup_probe", ReportLevel::warning));
  ASSERT_TRUE(flush_crash_reports(std::chrono::seconds(5)));
  const json::Value report = received(0);
  EXPECT_FALSE(report.find("user"));
  EXPECT_FALSE(report.find("tags")->find("identity_kind"));
  EXPECT_EQ(report.find("message")->as_string(), "startup_probe");
  // A message event keeps one exception entry: the cause of its empty text.
  ASSERT_TRUE(report.find("exception"));
  const json::Array& exceptions = report.find("exception")->find("values")->as_array();
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].find("type")->as_string(), "startup_probe");
  EXPECT_EQ(exceptions[0].find("value")->as_string(),
            "{\"category\":\"unknown\",\"lost_at\":\"string_reporting_boundary\"}");
}

}  // namespace
}  // namespace voxmerin

#include "voxmerin/diagnostics/failure_reporters.hpp"

namespace voxmerin {
namespace {

TEST_F(CrashSinkTest, ReporterLineNamesTheSameEventIdItReturns) {
  MonitoringSetup setup = init({{"SENTRY_DSN", dsn()}, {"LOCALAPPDATA", folder_.string()}});
  ASSERT_TRUE(setup.guard);
  FakeClock clock;
  auto log = open_app_log(folder_ / "logs", folder_ / "temp", {"s", "0.1.0"}, {&clock, {}, {}});
  auto id = report_operation_message(log, "desktop_home_changed_emit_failed", "window closed");
  ASSERT_TRUE(id);
  ASSERT_TRUE(flush_crash_reports(std::chrono::seconds(5)));
  const json::Value report = received(0);
  EXPECT_EQ(report.find("tags")->find("event")->as_string(), "desktop_home_changed_emit_failed");
  // The id stands in the log exactly as returned, and the closing quote right after it shows that
  // nothing follows it in the message.
  EXPECT_NE(
      read_file(folder_ / "logs" / "voxmerin.jsonl").find("\"message\":\"window closed; sentry_event_id=" + *id + "\""),
      std::string::npos);
}

}  // namespace
}  // namespace voxmerin
