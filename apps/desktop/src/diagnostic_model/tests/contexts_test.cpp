// The start-up and notification recovery contexts: written and value forms,
// the strict readers and the lenient readers of a Diagnostic's members.

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"
#include "voxmerin/diagnostic_model/startup_facts.hpp"

namespace voxmerin {
namespace {

using testing::parse;

// Hands the writer's output back as a value, so that a test can compare it, search it or parse it
// again in one expression.
std::string written(const StartupContext& c) {
  std::string out;
  write_startup_context_json(c, out);
  return out;
}

std::string written(const NotificationRecoveryContext& c) {
  std::string out;
  write_notification_recovery_context_json(c, out);
  return out;
}

// Sets just the result and the stage. The other members keep their defaults, which the expected
// text in NullAndOmittedMembers spells out: transparent mode, no_message capture, cleanup
// not_needed and two empty cause lists.
WidgetAttempt first_success() {
  WidgetAttempt a;
  a.result = AttemptResult::Succeeded;
  a.stage = AttemptStage::Ready;
  return a;
}

// An unset member takes one of two forms: startup_log, jsonl_log and elevated are written as null,
// while cleanup_issue, elevation_hresult and log_root leave no trace in the text until they hold a
// value.
TEST(StartupContextForms, NullAndOmittedMembers) {
  StartupContext c;
  c.attempts = {first_success()};
  c.outcome = StartupOutcome::Succeeded;
  c.build = {1, 4, 2};
  // Comparing the whole text pins the member order as well as the values, so reordering the
  // written members breaks this check even if a reader would still accept the result.
  EXPECT_EQ(
      written(c),
      R"({"attempts":[{"mode":"transparent","result":"success","stage":"ready","causes":[],"capture":"no_message","truncated":false,"cleanup":"not_needed","cleanup_causes":[]}],"outcome":"success","startup_log":null,"jsonl_log":null,"windows_version":{"components":null,"reason":"unavailable","hresult":null},"detected_webview_version":{"components":null,"reason":"unavailable","hresult":null},"build":[1,4,2],"elevated":null})");

  c.attempts[0].cleanup_issue = CleanupState::RequestFailed;
  // Zero is a value here, not a missing code. It has to appear as "elevation_hresult":0 although
  // elevated itself stays null.
  c.elevation_hresult = 0;
  c.log_root = LogRootResolution{LogRootSource::Environment, -2147024894, true};
  c.startup_log = LogState{LogSink::Temp, true, {{LogSink::Primary, LogStage::Append, 13, IoKind::PermissionDenied}}};
  const std::string text = written(c);
  // The searched text includes both neighbours, which fixes the place of cleanup_issue between
  // cleanup and cleanup_causes.
  EXPECT_NE(text.find(R"("cleanup":"not_needed","cleanup_issue":"request_failed","cleanup_causes":[])"),
            std::string::npos);
  // The last two braces close log_root and then the context itself, so this also checks that
  // log_root is the final member.
  EXPECT_NE(
      text.find(
          R"("elevated":null,"elevation_hresult":0,"log_root":{"source":"environment","known_folder_hresult":-2147024894,"environment_differs":true}})"),
      std::string::npos);
  EXPECT_NE(
      text.find(
          R"("startup_log":{"sink":"temp","written":true,"failures":[{"sink":"primary","stage":"append","os_code":13,"kind":"permission_denied"}]})"),
      std::string::npos);

  // The value form iterates its members by name, not in written order: build comes second here but
  // follows the version members in the text. There are ten keys because elevation_hresult and
  // log_root were both set above.
  auto value = startup_context_to_json_value(c);
  ASSERT_TRUE(value.ok());
  std::vector<std::string> keys;
  for (const auto& [k, _] : value->as_object()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"attempts", "build", "detected_webview_version", "elevated", "elevation_hresult",
                                      "jsonl_log", "log_root", "outcome", "startup_log", "windows_version"}));
}

TEST(StartupContextReader, FormsAndLimits) {
  StartupContext c;
  c.attempts = {first_success()};
  c.build = {1, 2};
  // Serves as the accepted starting point for the table below. Each row changes one member of a
  // copy, so a refusal can be put down to that member.
  const json::Value good = parse(written(c));
  ASSERT_TRUE(deserialize_optional_startup_context(good));
  EXPECT_EQ(*deserialize_optional_startup_context(good), c);

  // Array form: ten members, the last two may be left off.
  const std::string eight = R"([[],"fatal",null,null,{"reason":"unavailable"},{"reason":"unavailable"},[],null])";
  // Eight elements reach as far as elevated, here null. The two left off are elevation_hresult and
  // log_root, the same two that the writer omits when unset.
  EXPECT_TRUE(read_startup_context(parse(eight)).ok());
  // Seven elements stop at build. Elevated may be null, but in the array form its place still has
  // to be filled.
  EXPECT_FALSE(
      read_startup_context(parse(R"([[],"fatal",null,null,{"reason":"unavailable"},{"reason":"unavailable"},[]])"))
          .ok());
  // Eleven elements are one more than the context has members, and the surplus is refused, not
  // ignored.
  EXPECT_FALSE(
      read_startup_context(
          parse(R"([[],"fatal",null,null,{"reason":"unavailable"},{"reason":"unavailable"},[],null,null,null,1])"))
          .ok());
  // Every VersionState member needs its element in the array form.
  json::Value version = parse(written(c));
  // The third element stands for hresult. The object form may leave hresult out, as the
  // {"reason":"unavailable"} values above do, but the array form must write its null.
  version.set("windows_version", parse(R"([null,"available",null])"));
  EXPECT_TRUE(read_startup_context(version).ok());
  version.set("windows_version", parse(R"([null,"available"])"));
  EXPECT_FALSE(read_startup_context(version).ok());

  // One member to replace or add, its new JSON, and whether the whole context is still read
  // afterwards.
  struct Change {
    const char* key;
    const char* value;
    bool kept;
  };
  // The rows sit on both sides of a limit where there is one: four build components pass and five
  // do not, two log failures pass and three do not, and 2147483648 is one above the largest signed
  // 32-bit value. Version components may be null even with the reason "available", but an empty
  // list is refused. A plain name may also be written as an object with a null payload, so
  // {"temp":null} passes while {"temp":1} and {"recovered":{}} do not.
  const Change changes[] = {
      {"build", "[1,2,3,4]", true},
      {"build", "[1,2,3,4,5]", false},
      {"windows_version", R"({"components":[],"reason":"available"})", false},
      {"windows_version", R"({"components":[1,2,3,4,5],"reason":"available"})", false},
      {"windows_version", R"({"components":null,"reason":"available"})", true},
      {"startup_log",
       R"({"sink":"temp","written":false,"failures":[{"sink":"temp","stage":"reset","kind":"other"},{"sink":"temp","stage":"reset","kind":"other"}]})",
       true},
      {"startup_log",
       R"({"sink":"temp","written":false,"failures":[{"sink":"temp","stage":"reset","kind":"other"},{"sink":"temp","stage":"reset","kind":"other"},{"sink":"temp","stage":"reset","kind":"other"}]})",
       false},
      {"startup_log", R"({"sink":{"temp":null},"written":false,"failures":[]})", true},
      {"startup_log", R"({"sink":{"temp":1},"written":false,"failures":[]})", false},
      {"startup_log", R"({"sink":"Temp","written":false,"failures":[]})", false},
      {"outcome", R"("recovered")", true},
      {"outcome", R"({"recovered":{}})", false},
      {"elevation_hresult", "1.0", false},
      {"elevation_hresult", "2147483648", false},
      {"elevation_hresult", "-5", true},
      {"extra", "1", false},
  };
  for (const auto& ch : changes) {
    // A fresh copy for each row keeps an earlier refused change from spoiling the rows after it.
    json::Value v = good;
    v.set(ch.key, parse(ch.value));
    // The lenient reader reports trouble by returning an empty optional. One bad member costs the
    // whole context, not just that member.
    EXPECT_EQ(deserialize_optional_startup_context(v).has_value(), ch.kept) << ch.key << " " << ch.value;
  }
  EXPECT_FALSE(deserialize_optional_startup_context(parse("\"x\"")));
  EXPECT_FALSE(deserialize_optional_startup_context(json::Value{}));
}

// The two limits act differently: surplus causes within an attempt are cut off, while a surplus
// attempt makes the whole context unreadable.
TEST(StartupContextReader, AttemptLimitAndCauseCut) {
  json::Value attempt = parse(
      R"({"mode":"opaque","result":"failed","stage":"native_handle","causes":[],"capture":"captured","truncated":true,"cleanup":"timeout","cleanup_causes":[]})");
  // Nine causes are one more than an attempt keeps.
  json::Array causes(9, parse(R"({"category":"task_cancelled"})"));
  attempt.set("causes", json::Value(causes));
  // Both logs and elevated are missing here. In the object form an absent optional member is
  // accepted just like a null one.
  json::Value context = parse(
      R"({"outcome":"fatal","windows_version":{"reason":"unavailable"},"detected_webview_version":{"reason":"unavailable"},"build":[]})");
  context.set("attempts", json::Value(json::Array(3, attempt)));
  auto three = deserialize_optional_startup_context(context);
  ASSERT_TRUE(three);
  // Looking at the third attempt shows that the cut to eight is applied beyond the first one.
  EXPECT_EQ(three->attempts[2].causes.size(), 8u);
  context.set("attempts", json::Value(json::Array(4, attempt)));
  EXPECT_FALSE(deserialize_optional_startup_context(context));
  // The list goes back to a single attempt, within the limit, so the unknown member is the one
  // remaining reason for a refusal.
  attempt.set("unknown", 1);
  context.set("attempts", json::Value(json::Array(1, attempt)));
  EXPECT_FALSE(deserialize_optional_startup_context(context));
}

TEST(NotificationContextForms, WrittenValueAndRead) {
  NotificationRecoveryContext c;
  c.primary.stage = NotificationStage::ReadyTimeout;
  c.primary.causes = {Cause::window_creation_failed()};
  // Here attempts is left out because it is empty and runtime_capture because it is unset, whereas
  // cleanup and retry are written as null.
  EXPECT_EQ(
      written(c),
      R"({"primary":{"stage":"ready_timeout","runtime_truncated":false,"causes":[{"category":"window_creation_failed"}]},"cleanup":null,"cleanup_state":"not_started","retry":null,"outcome":"failed"})");

  c.attempts = {NotificationAttempt{}};
  c.primary.runtime_capture = CaptureState::Captured;
  EXPECT_NE(
      written(c).find(
          R"("attempts":[{"mode":"transparent","result":"started","failure":null,"cleanup":null,"cleanup_state":"not_started"}])"),
      std::string::npos);
  EXPECT_NE(written(c).find(R"("runtime_capture":"captured","runtime_truncated":false)"), std::string::npos);
  auto value = notification_recovery_context_to_json_value(c);
  ASSERT_TRUE(value.ok());
  // The first and last keys are enough to show ordering by name, since the written text opens with
  // primary instead.
  EXPECT_EQ(value->as_object().begin()->first, "attempts");
  EXPECT_EQ(value->as_object().rbegin()->first, "retry");

  auto back = deserialize_optional_notification_recovery_context(parse(written(c)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(NotificationContextReader, Rules) {
  // Leaves out runtime_capture and runtime_truncated and gives the stage as an object with a null
  // payload. The reader must accept this and take the missing flag as false.
  const std::string facts = R"({"stage":{"ready_timeout":null},"causes":[]})";
  auto read = read_notification_failure_facts(parse(facts));
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->runtime_truncated);
  EXPECT_EQ(read->stage, NotificationStage::ReadyTimeout);
  EXPECT_FALSE(read_notification_failure_facts(parse(R"({"stage":"readyTimeout","causes":[]})")).ok());
  // Three elements end before causes, which has no default in the array form. The next line adds
  // an empty list and is accepted.
  EXPECT_FALSE(read_notification_failure_facts(parse(R"(["create",null,false])")).ok());
  EXPECT_TRUE(read_notification_failure_facts(parse(R"(["create",null,false,[]])")).ok());

  // Left without its closing brace, so that the cases below can either close it or add an attempts
  // member first.
  const std::string base = R"({"primary":)" + facts + R"(,"cleanup_state":"failed","outcome":"recovered")";
  auto ctx = read_notification_recovery_context(parse(base + "}"));
  ASSERT_TRUE(ctx.ok());
  EXPECT_TRUE(ctx->attempts.empty());
  // Primary is required and null does not stand in for it, unlike cleanup and retry.
  EXPECT_FALSE(
      read_notification_recovery_context(parse(R"({"primary":null,"cleanup_state":"failed","outcome":"recovered"})"))
          .ok());

  const std::string attempt = R"({"mode":"opaque","result":"failed","cleanup_state":"destroyed"})";
  std::string three = R"(,"attempts":[)" + attempt + "," + attempt + "," + attempt + "]}";
  std::string four = R"(,"attempts":[)" + attempt + "," + attempt + "," + attempt + "," + attempt + "]}";
  // Three attempts are the most a context may hold. The fourth in the next line loses the whole
  // context instead of being cut off.
  EXPECT_TRUE(deserialize_optional_notification_recovery_context(parse(base + three)));
  EXPECT_FALSE(deserialize_optional_notification_recovery_context(parse(base + four)));
  EXPECT_FALSE(deserialize_optional_notification_recovery_context(
      parse(base + R"(,"attempts":[{"mode":"opaque","result":"failed","cleanup_state":"destroyed","x":1}]})")));

  // Array form: five members required, attempts may be left off, six at most.
  const std::string arr = "[" + facts + R"(,null,"failed",null,"recovered")";
  EXPECT_TRUE(read_notification_recovery_context(parse(arr + "]")).ok());
  EXPECT_TRUE(read_notification_recovery_context(parse(arr + ",[]]")).ok());
  EXPECT_FALSE(read_notification_recovery_context(parse(arr + ",[],1]")).ok());
  // Four elements leave outcome without a place, so the required part of the array is incomplete.
  EXPECT_FALSE(read_notification_recovery_context(parse("[" + facts + R"(,null,"failed",null])")).ok());
}

// Startup is a string and notification has a null primary, so neither can be read. Both must end
// up absent while the diagnostic around them is still accepted with its own members.
TEST(DiagnosticContexts, BadContextsLeaveTheRestIntact) {
  const std::string head =
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":1,"stack_origin":"capture")";
  auto d = deserialize_diagnostic(parse(head + R"(,"startup":"text","notification":{"primary":null}})"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->startup);
  EXPECT_FALSE(d->notification);
  EXPECT_EQ(d->operation, "x");
}

TEST(VersionComponents, Parsing) {
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(parse_version_components("1.4.2"), V({1, 4, 2}));
  EXPECT_EQ(parse_version_components("7"), V({7}));
  EXPECT_EQ(parse_version_components("1.2.3.4"), V({1, 2, 3, 4}));
  // The largest unsigned 32-bit value still fits in one component; 4294967296 in the list below is
  // the first that does not.
  EXPECT_EQ(parse_version_components("4294967295"), V({4294967295u}));
  // Parsing is all or nothing: an empty part, a sign, a space, a letter, a suffix or a fifth part
  // gives no components at all, not the valid ones before it.
  for (const char* bad : {"", "1..2", "1.", ".1", "+1", "1 .2", "1.a", "4294967296", "1.2.3.4.5", "1.2-beta"}) {
    EXPECT_FALSE(parse_version_components(bad)) << bad;
  }
}

TEST(StartupFacts, VersionStatesAndHresults) {
  using V = std::vector<std::uint32_t>;
  // The decimal text is one 64-bit number holding four 16-bit parts, highest first. 10 * 2^48
  // leaves 1248137411, which is 19045 * 65536 + 4291, hence 10, 0, 19045, 4291.
  const VersionState win = version_state_from_device_family("2814751015243971");
  EXPECT_EQ(win.components, V({10, 0, 19045, 4291}));
  EXPECT_EQ(win.reason, MetadataState::Available);
  // One leading plus is accepted, and a small number lands in the lowest part.
  EXPECT_EQ(version_state_from_device_family("+5").components, V({0, 0, 0, 5}));
  // The last text is 2^64, one more than the 64-bit number can hold.
  for (const char* bad : {"", "+", "-1", "10.0", " 1", "18446744073709551616"}) {
    const VersionState v = version_state_from_device_family(bad);
    EXPECT_EQ(v.reason, MetadataState::InvalidFormat) << bad;
    EXPECT_FALSE(v.components || v.hresult) << bad;
  }

  EXPECT_EQ(webview_version_state(std::string("2.40.5")).components, V({2, 40, 5}));
  EXPECT_EQ(webview_version_state(std::string("2.40-beta")).reason, MetadataState::InvalidFormat);
  // The code comes from the WindowsError carried along with the opaque error. Without one, as in
  // the last case of this group, the hresult stays empty.
  const VersionState failed = webview_version_state(Err(AnyError(OpaqueError{"x"}, WindowsError{-2147024894})));
  EXPECT_EQ(failed.reason, MetadataState::QueryFailed);
  EXPECT_EQ(failed.hresult, -2147024894);
  EXPECT_FALSE(webview_version_state(Err(AnyError(OpaqueError{"x"}))).hresult);

  EXPECT_EQ(hresult_from_win32(0), 0);
  // A non-zero Win32 code is placed in the low bits of 0x80070000 and read as signed: 5 gives
  // 0x80070005, which is -2147024891. Zero stays zero, as the line before checks.
  EXPECT_EQ(hresult_from_win32(5), -2147024891);
  EXPECT_EQ(hresult_from_win32(2), -2147024894);
  // This asks about the running test process, so the answer depends on how the tests were started.
  // The check is just that there is one.
  EXPECT_TRUE(query_process_elevation().elevated.has_value());
}

}  // namespace
}  // namespace voxmerin
