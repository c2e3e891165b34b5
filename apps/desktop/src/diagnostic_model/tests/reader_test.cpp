// Reading causes, cause lists, clipboard records and whole diagnostics back
// from parsed JSON values.

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "voxmerin/diagnostic_model/diagnostic.hpp"

namespace voxmerin {
namespace {

using testing::parse;

// Folds both results of the strict reader into one string, so a table row can state either the
// cause's debug text or "fails". The error message itself is not compared here.
std::string read_cause(std::string_view text) {
  auto c = deserialize_diagnostic_cause(parse(text));
  return c.ok() ? cause_debug_text(*c) : "fails";
}

// A category without members, such as channel_closed, ignores extra members in its object form but
// takes no second element as an array. The io and hresult rows show the stricter side: an unknown
// name is refused, even an empty one or one that differs just in case.
TEST(CauseReader, AcceptedAndRefusedForms) {
  // The JSON of one cause and the string read_cause must return for it.
  struct Case {
    const char* json;
    const char* result;
  };
  // Optional members depend on the form. As an object, io may drop os_code; as an array it needs
  // the null, so ["io","not_found"] fails, and so does ["process_exit"]. Trailing elements of
  // frontend and key_output may be left off. A kind may be a name or an object whose payload is
  // null or {}. In an update cause Http needs a number as its payload, while Timeout takes none.
  const Case cases[] = {
      {R"({"category":"channel_closed","kind":"x","os_code":[1,2]})", "ChannelClosed"},
      {R"(["channel_closed"])", "ChannelClosed"},
      {R"(["channel_closed",1])", "fails"},
      {R"({"kind":"not_found"})", "fails"},
      {R"([])", "fails"},
      {R"({"category":"IO"})", "fails"},
      {R"({"category":5})", "fails"},
      {R"("io")", "fails"},
      {R"(null)", "fails"},
      {R"({"category":"io","kind":"not_found"})", "Io { kind: NotFound, os_code: None }"},
      {R"({"category":"io","kind":"not_found","os_code":null})", "Io { kind: NotFound, os_code: None }"},
      {R"(["io","not_found"])", "fails"},
      {R"(["io","not_found",null])", "Io { kind: NotFound, os_code: None }"},
      {R"(["io","not_found",null,7])", "fails"},
      {R"({"category":"io","kind":"not_found","note":"x"})", "fails"},
      {R"({"category":"io","kind":"not_found","":null})", "fails"},
      {R"({"category":"io","kind":{"not_found":{}}})", "Io { kind: NotFound, os_code: None }"},
      {R"({"category":"io","kind":{"not_found":null}})", "Io { kind: NotFound, os_code: None }"},
      {R"({"category":"io","kind":{"not_found":1}})", "fails"},
      {R"({"category":"io","kind":3})", "fails"},
      {R"({"category":"io","kind":"other","os_code":-5})", "Io { kind: Other, os_code: Some(-5) }"},
      {R"({"category":"process_exit"})", "ProcessExit { code: None }"},
      {R"(["process_exit"])", "fails"},
      {R"(["frontend","TypeError"])", "Frontend { kind: TypeError, code: None }"},
      {R"(["frontend","TypeError",20,1])", "fails"},
      {R"(["key_output","send_input_failed"])",
       "KeyOutput { kind: SendInputFailed, clipboard: None, snapshot_attempt: None, stage: None, "
       "worker_failure: None, read_failure: None }"},
      {R"({"category":"key_output","kind":"send_input_failed","stage":"restor"})", "fails"},
      {R"({"category":"http","status":404.0})", "fails"},
      {R"({"category":"http","status":70000})", "fails"},
      {R"({"category":"http","status":700})", "Http { status: 700 }"},
      {R"({"category":"hresult","code":2147942405})", "fails"},
      {R"({"category":"hresult","code":-2147024891})", "Hresult { code: -2147024891 }"},
      {R"({"category":"hresult","Code":1})", "fails"},
      {R"({"category":"admin","reason":"timeout","os_code":-5})", "fails"},
      {R"({"category":"admin","reason":"timeout","os_code":4294967295})",
       "Admin { reason: Timeout, os_code: Some(4294967295) }"},
      {R"({"category":"json","line":"x","column":-1,"kind":"syntax"})", "fails"},
      {R"({"category":"json","kind":"syntax"})", "fails"},
      {R"(["json","syntax",3,14])", "Json { kind: Syntax, line: 3, column: 14 }"},
      {R"({"category":"update","kind":{"Http":503}})", "Update { kind: Http(503) }"},
      {R"({"category":"update","kind":"Http"})", "fails"},
      {R"({"category":"update","kind":{"Http":null}})", "fails"},
      {R"({"category":"update","kind":{"Http":70000}})", "fails"},
      {R"({"category":"update","kind":{"Timeout":null}})", "Update { kind: Timeout }"},
      {R"({"category":"update","kind":"Timeout"})", "Update { kind: Timeout }"},
      {R"(["handoff_io","decision_write","permission_denied",5])",
       "HandoffIo { step: DecisionWrite, kind: PermissionDenied, os_code: Some(5) }"},
      {R"({"category":"handoff_io","kind":"other"})", "fails"},
      {R"({"category":"unknown","lost_at":"opaque_error"})", "Unknown { lost_at: OpaqueError }"},
      {R"({"category":"window","stage":"unknown"})", "Window { stage: Unknown }"},
  };
  // Numbers are judged by type alone at this level: status 700 is read and 70000 is not, 404.0 is
  // no integer, and an HRESULT must be in signed form, so 2147942405 fails where -2147024891
  // passes. The narrower ranges belong to the list reader, tested in RangeRules.
  for (const auto& c : cases) EXPECT_EQ(read_cause(c.json), c.result) << c.json;
}

// Fills the optional members of a key_output cause, so that one lost or swapped on the way out or
// back breaks the equality. The zero os_code in the attempt must return as 0 and not as absent.
TEST(CauseReader, ReadsBackWhatIsWritten) {
  const Cause written =
      Cause::key_output({KeyOutputErrorKind::ClipboardRestoreFailed,
                         ClipboardDiagnostic{ClipboardOperation::SelectionCopy,
                                             ClipboardOutcome::PreparationFailed,
                                             {{ClipboardSnapshotFailure::Lock, 13, 4, 0, -2147024891}}},
                         ClipboardSnapshotAttempt{std::nullopt, 1, 2, 3, std::nullopt}, ClipboardStage::Restore,
                         ClipboardWorkerFailure::DeadlineExpired, ClipboardReadFailure::UnavailableUnicode});
  auto read = deserialize_diagnostic_cause(parse(write_cause_json(written)));
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(*read, written);
}

TEST(ClipboardReader, Records) {
  // The same pair serves both tables, one for whole clipboard records and one for single attempts.
  struct Case {
    const char* json;
    bool ok;
  };
  // A record needs between one and four attempts. Zero or five refuse it, with no cutting as for
  // cause lists. Operation, outcome and attempts are required in both forms, and a null outcome
  // does not count as given.
  const Case diagnostics[] = {
      {R"({"operation":"text_paste","outcome":"snapshot_recovered","attempts":[]})", false},
      {R"({"operation":"text_paste","outcome":"snapshot_recovered","attempts":[{"duration_ms":1}]})", true},
      {R"({"operation":"text_paste","outcome":"snapshot_recovered","attempts":[{"duration_ms":1},{"duration_ms":1},{"duration_ms":1},{"duration_ms":1}]})",
       true},
      {R"({"operation":"text_paste","outcome":"snapshot_recovered","attempts":[{"duration_ms":1},{"duration_ms":1},{"duration_ms":1},{"duration_ms":1},{"duration_ms":1}]})",
       false},
      {R"({"operation":"text_paste","attempts":[{"duration_ms":1}]})", false},
      {R"({"operation":{"text_paste":{}},"outcome":"snapshot_recovered","attempts":[{"duration_ms":1}]})", true},
      {R"(["selection_copy","fallback_without_restore",[{"duration_ms":3}]])", true},
      {R"(["selection_copy","fallback_without_restore"])", false},
      {R"({"operation":"text_paste","outcome":null,"attempts":[{"duration_ms":1}]})", false},
      {R"({"operation":"text_paste","outcome":"snapshot_recovered","attempts":[{"duration_ms":1}],"":1})", false},
  };
  for (const auto& c : diagnostics) {
    EXPECT_EQ(read_clipboard_diagnostic(parse(c.json)).ok(), c.ok) << c.json;
  }
  // As an object an attempt needs just duration_ms; as an array it needs its five places, nulls
  // included. The duration must be a whole number below 4294967296.
  const Case attempts[] = {
      {R"({"duration_ms":5})", true},
      {R"({"duration_ms":5,"":null})", false},
      {R"({"failure":null,"duration_ms":5,"note":1})", false},
      {R"([null,null,7,null,null])", true},
      {R"([null,null,7])", false},
      {R"({"duration_ms":5,"hresult":2147942405})", false},
      {R"({"duration_ms":5,"hresult":-2147024891})", true},
      {R"({"duration_ms":5.0})", false},
      {R"({"duration_ms":4294967296})", false},
      {R"({"duration_ms":1,"failure":"lock"})", true},
      {R"({"duration_ms":1,"failure":"Lock"})", false},
      {R"("x")", false},
  };
  for (const auto& c : attempts) {
    EXPECT_EQ(read_clipboard_snapshot_attempt(parse(c.json)).ok(), c.ok) << c.json;
  }
  // The count is judged before the unknown names that follow it.
  auto bad = read_clipboard_diagnostic(parse(R"({"operation":"paste","outcome":"x","attempts":[]})"));
  ASSERT_FALSE(bad.ok());
  // The names "paste" and "x" would be refused as well, so a failed read alone proves nothing
  // about the order. The message is what shows that the count was checked first.
  EXPECT_NE(bad.error().message.find("clipboard snapshot attempts"), std::string::npos);
}

// Joins ready-made JSON elements into an array. A length above 1 means something already follows
// the opening bracket, so the first element gets no comma and an empty list gives "[]".
std::string causes_json(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (const auto& e : elements) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

// The steps run in a fixed order: read the elements, keep the first eight, then drop those with
// values out of range. The three cases below tell this order apart from the others.
TEST(CauseListReader, CutToEightThenFiltered) {
  const std::string ok = R"({"category":"channel_closed"})";
  auto ten = deserialize_diagnostic_causes(parse(causes_json(std::vector<std::string>(10, ok))));
  ASSERT_TRUE(ten.ok());
  EXPECT_EQ(ten->size(), 8u);

  auto nine = std::vector<std::string>(8, ok);
  // The ninth element would be cut anyway, yet its unknown category still fails the whole list.
  // Elements past the limit are therefore read before the cut.
  nine.push_back(R"({"category":"nope"})");
  EXPECT_FALSE(deserialize_diagnostic_causes(parse(causes_json(nine))).ok());

  auto first_bad = std::vector<std::string>(9, ok);
  // Status 42 is well formed but out of range, so it is dropped and not treated as an error. Nine
  // elements are cut to eight and then lose this one, leaving seven; filtering before the cut
  // would have left eight.
  first_bad[0] = R"({"category":"http","status":42})";
  auto seven = deserialize_diagnostic_causes(parse(causes_json(first_bad)));
  ASSERT_TRUE(seven.ok());
  EXPECT_EQ(seven->size(), 7u);

  // A single cause outside an array is not taken as a list of one.
  EXPECT_FALSE(deserialize_diagnostic_causes(parse(R"({"category":"channel_closed"})")).ok());
}

// A cause of the right form with a number out of range disappears from the list without failing
// it.
TEST(CauseListReader, RangeRules) {
  struct Case {
    const char* cause;
    bool kept;
  };
  // Line and column stop at 9007199254740991, which is 2^53 - 1, the largest integer that JSON
  // readers working with doubles can hold without ambiguity. A status must lie between 100 and
  // 599, for update's Http as well. A frontend code of 25 is kept, while 26 and -1 are not, and a
  // missing code is no fault.
  const Case cases[] = {
      {R"({"category":"json","kind":"data","line":9007199254740991,"column":1})", true},
      {R"({"category":"json","kind":"data","line":9007199254740992,"column":1})", false},
      {R"({"category":"json","kind":"data","line":1,"column":9007199254740992})", false},
      {R"({"category":"http","status":100})", true},
      {R"({"category":"http","status":599})", true},
      {R"({"category":"http","status":99})", false},
      {R"({"category":"http","status":600})", false},
      {R"({"category":"update","kind":{"Http":404}})", true},
      {R"({"category":"update","kind":{"Http":700}})", false},
      {R"({"category":"update","kind":"Dns"})", true},
      {R"({"category":"frontend","kind":"Error","code":25})", true},
      {R"({"category":"frontend","kind":"Error","code":26})", false},
      {R"({"category":"frontend","kind":"Error","code":-1})", false},
      {R"({"category":"frontend","kind":"Error"})", true},
  };
  for (const auto& c : cases) {
    auto list = deserialize_diagnostic_causes(parse(std::string("[") + c.cause + "]"));
    // The list must read successfully even when its one cause is dropped; the size check after it
    // then tells kept from dropped.
    ASSERT_TRUE(list.ok()) << c.cause;
    EXPECT_EQ(list->size(), c.kept ? 1u : 0u) << c.cause;
  }
}

TEST(CauseLists, EqualityContainmentAppendMerge) {
  const CauseList list = {Cause::io(IoKind::NotFound, 2)};
  EXPECT_TRUE(cause_list_contains(list, Cause::io(IoKind::NotFound, 2)));
  // The kind matches but the OS code is missing, which makes it a different cause.
  EXPECT_FALSE(cause_list_contains(list, Cause::io(IoKind::NotFound)));

  ClipboardDiagnostic clip{ClipboardOperation::TextPaste, ClipboardOutcome::SnapshotRecovered, {{}}};
  auto a = Cause::key_output({.kind = KeyOutputErrorKind::ClipboardSetFailed, .clipboard = clip});
  // The two causes differ in nothing but the duration of one nested attempt, so the comparison has
  // to go down into the clipboard record.
  clip.attempts[0].duration_ms = 1;
  auto b = Cause::key_output({.kind = KeyOutputErrorKind::ClipboardSetFailed, .clipboard = clip});
  EXPECT_NE(a, b);

  CauseList six(6, Cause::task_cancelled());
  append_diagnostic_causes(six, CauseList(5, Cause::channel_closed()));
  // Appending applies no limit: 6 + 5 gives 11. The cut to eight seen in the list reader does not
  // happen here.
  EXPECT_EQ(six.size(), 11u);

  const Cause A = Cause::http(500), B = Cause::http(501), C = Cause::http(502);
  CauseList cleanup = {A};
  // The target already holds A, and the incoming list repeats it. Both repeats are skipped, and
  // the new causes are added in the order in which they first appear.
  merge_distinct_causes(cleanup, {A, B, A, C});
  EXPECT_EQ(cleanup, (CauseList{A, B, C}));
  CauseList full(8, Cause::task_cancelled());
  // A is not in the list yet, but the list already holds eight, so nothing is added. Merging
  // respects the limit that appending ignores.
  merge_distinct_causes(full, {A});
  EXPECT_EQ(full.size(), 8u);
}

// Builds a valid diagnostic and splices extra members in just before the closing brace. A
// non-empty argument must therefore begin with a comma.
std::string diagnostic_json(std::string_view members) {
  return std::string(
             R"({"operation":"desktop_save_settings","causes":[],"capture_file":"main.rs","capture_line":12,"stack_origin":"capture")") +
         std::string(members) + "}";
}

TEST(DiagnosticReader, WholeRecord) {
  auto d = diagnostic_from_json_value(parse(diagnostic_json("")));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->operation, "desktop_save_settings");
  EXPECT_EQ(d->capture_line, 12u);
  EXPECT_FALSE(d->startup);

  // A written diagnostic with both contexts reads back equal.
  Diagnostic full = new_diagnostic("notification_recovery", {Cause::io(IoKind::NotFound, 2)});
  full.startup = StartupContext{};
  // One default attempt in each context makes its list non-empty, so the nested attempt records
  // take part in the round trip too.
  full.startup->attempts.push_back(WidgetAttempt{});
  full.startup->build = {1, 4, 2};
  full.notification = NotificationRecoveryContext{};
  full.notification->attempts.push_back(NotificationAttempt{});
  auto back = diagnostic_from_json_value(parse(write_diagnostic_json(full)));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, full);
  // Takes the route through the value form without any text, which checks that writer against the
  // same reader.
  auto from_value = diagnostic_from_json_value(*diagnostic_to_json_value(full));
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(*from_value, full);
}

// Unsuitable text in operation or capture_file is replaced or shortened while the record is still
// read, in contrast to the members tested in StrictMembersMakeItAbsent.
TEST(DiagnosticReader, MemberNormalisation) {
  struct Case {
    const char* member;
    const char* value;
    const char* expected;
  };
  // An operation that is empty, has a space or has Cyrillic letters becomes "unknown". A capture
  // file is reduced to what follows the last slash or backslash, so the Windows path gives
  // main.rs. If nothing follows the separator the result is "<path>", but an empty name stays
  // empty.
  const Case cases[] = {
      {"operation", R"("")", "unknown"},           {"operation", R"("a b")", "unknown"},
      {"operation", R"("сбой")", "unknown"},       {"capture_file", R"("C:\\src\\app\\main.rs")", "main.rs"},
      {"capture_file", R"("src/app/")", "<path>"}, {"capture_file", R"("")", ""},
      {"capture_file", R"("main.rs")", "main.rs"},
  };
  for (const auto& c : cases) {
    json::Value v = parse(diagnostic_json(""));
    v.set(c.member, parse(c.value));
    auto d = diagnostic_from_json_value(v);
    ASSERT_TRUE(d.ok()) << c.value;
    // The member name in the row decides which field is compared, as the table mixes cases for
    // both.
    EXPECT_EQ(c.member == std::string("operation") ? d->operation : d->capture_file, c.expected);
  }
  json::Value v = parse(diagnostic_json(""));
  std::string cyrillic;
  // The letter takes two bytes in UTF-8, so the name is 400 bytes long. The limit counts bytes,
  // and 256 of them hold 128 letters.
  for (int i = 0; i < 200; ++i) cyrillic += "ф";
  v.set("capture_file", cyrillic);
  v.set("operation", std::string(64, 'a'));
  auto d = diagnostic_from_json_value(v);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->capture_file.size(), 256u);
  // An operation of 64 characters passes unchanged.
  EXPECT_EQ(d->operation, std::string(64, 'a'));
}

// Outside the two contexts and the text clean-up, a fault in one member loses the whole
// diagnostic: the lenient reader returns an empty optional instead of a partly filled record.
TEST(DiagnosticReader, StrictMembersMakeItAbsent) {
  // Most rows change one thing in an otherwise good record: a missing stack_origin, an unknown or
  // wrongly cased name, a cause that is no object, or a capture_line that is negative, fractional
  // in form, quoted or one past the 32-bit range. The two arrays have four and eight elements,
  // just outside the accepted lengths.
  const char* absent[] = {
      R"(null)",
      R"(5)",
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":1})",
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":1,"stack_origin":"capture","code":1})",
      R"({"Operation":"x","causes":[],"capture_file":"f","capture_line":1,"stack_origin":"capture"})",
      R"({"operation":"x","causes":[1],"capture_file":"f","capture_line":1,"stack_origin":"capture"})",
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":4294967296,"stack_origin":"capture"})",
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":-1,"stack_origin":"capture"})",
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":7.0,"stack_origin":"capture"})",
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":"7","stack_origin":"capture"})",
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":1,"stack_origin":"Panic"})",
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":1,"stack_origin":{"panic":{}}})",
      R"(["x",[],"f",1])",
      R"(["x",[],"f",1,"capture",null,null,null])",
  };
  for (const char* text : absent) EXPECT_FALSE(deserialize_diagnostic(parse(text))) << text;

  // An array may have five to seven elements, since the two contexts at its end may be null or
  // left off. Repeating a member name is accepted too.
  const char* present[] = {
      R"({"operation":"x","causes":[],"capture_file":"f","capture_line":4294967295,"stack_origin":{"panic":null}})",
      R"(["x",[],"f",1,"capture"])",
      R"(["x",[],"f",1,"capture",null])",
      R"(["x",[],"f",1,"capture",null,null])",
      R"({"operation":"x","operation":"desktop_save_settings","causes":[],"capture_file":"f","capture_line":1,"stack_origin":"capture"})",
  };
  for (const char* text : present) EXPECT_TRUE(deserialize_diagnostic(parse(text))) << text;
  // Index 4 is the row that gives operation twice, and the later value wins. Inserting a row
  // before it means changing this index.
  auto last = deserialize_diagnostic(parse(present[4]));
  EXPECT_EQ(last->operation, "desktop_save_settings");
}

// A record with an optional diagnostic member, as the command error has.
struct WithDiagnostic {
  std::string code;
  // Empty both when the diagnostic was not given and when it could not be read; the two cases
  // cannot be told apart afterwards.
  std::optional<Diagnostic> diagnostic;
};

}  // namespace
}  // namespace voxmerin

// An explicit specialisation cannot be declared inside the unnamed namespace, so that namespace is
// closed before this point and opened again after it. It also has to come before the first use of
// the record in the tests below.
template <>
struct voxmerin::json::Record<voxmerin::WithDiagnostic> {
  static constexpr std::string_view name = "WithDiagnostic";
  // The order of the fields is the order in which they are written, and also their position in the
  // array form. The codec given for diagnostic is what turns an unreadable value into an absent
  // one instead of an error for the record.
  static constexpr auto fields =
      std::tuple{required("code", &WithDiagnostic::code),
                 omitted_when_absent<OptionalDiagnosticCodec>("diagnostic", &WithDiagnostic::diagnostic)};
};

namespace voxmerin {
namespace {

TEST(OptionalDiagnosticMember, WrittenWhenPresentReadLeniently) {
  WithDiagnostic e{"x", std::nullopt};
  EXPECT_EQ(*json::to_compact(e), R"({"code":"x"})");
  e.diagnostic = new_diagnostic("op", {});
  const std::string text = *json::to_compact(e);
  // The nested diagnostic must match the stand-alone writer's text byte for byte, so the two ways
  // of writing it cannot drift apart.
  EXPECT_EQ(text, R"({"code":"x","diagnostic":)" + write_diagnostic_json(*e.diagnostic) + "}");
  auto back = json::read_value<WithDiagnostic>(parse(text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->diagnostic, e.diagnostic);
  // Null, a number, an incomplete object and an unsuitable object in the array form each leave
  // diagnostic empty, yet the record itself must still be read.
  for (const char* bad : {R"({"code":"x","diagnostic":null})", R"({"code":"x","diagnostic":5})",
                          R"({"code":"x","diagnostic":{"operation":"x"}})", R"(["x",{"code":1}])"}) {
    auto read = json::read_value<WithDiagnostic>(parse(bad));
    ASSERT_TRUE(read.ok()) << bad;
    EXPECT_FALSE(read->diagnostic) << bad;
  }
}

// These readers are stricter than the kinds inside a cause: an object form must carry exactly one
// name with a null payload. {"panic":{}} is refused here, while {"not_found":{}} is accepted in
// the cause table above.
TEST(PlainKindReaders, NullPayloadOnly) {
  EXPECT_EQ(*deserialize_stack_origin(parse(R"("panic")")), StackOrigin::Panic);
  EXPECT_EQ(*deserialize_stack_origin(parse(R"({"panic":null})")), StackOrigin::Panic);
  for (const char* bad : {R"("Panic")", R"({"panic":{}})", R"({})", R"(1)", R"({"panic":null,"capture":null})"}) {
    EXPECT_FALSE(deserialize_stack_origin(parse(bad)).ok()) << bad;
  }
  EXPECT_EQ(*deserialize_io_kind(parse(R"({"would_block":null})")), IoKind::WouldBlock);
}

}  // namespace
}  // namespace voxmerin
