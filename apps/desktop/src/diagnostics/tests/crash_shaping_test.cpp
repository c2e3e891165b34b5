/*
 * Checks how a crash event is stripped of personal data and rebuilt, and tries the helpers around
 * it: DSN parsing, settings from the environment and stack capture. Most shaping tests fill an
 * event, pass it through prepare_crash_event and inspect the result. Without a readable
 * "diagnostic" entry in extra, little more than stacks, filtered exceptions and a few tags remain;
 * with one, the message, tags and exception list are derived from it. The last test walks the
 * running program's own stack, using a function placed outside the unnamed namespace.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "voxmerin/diagnostics/crash_reporting.hpp"

namespace voxmerin {
namespace {

// Builds the JSON that prepare_crash_event looks for under the "diagnostic" key of extra. Causes
// are numbered from 0 in their code, so a test can tell which ones were kept and in what order.
json::Value diagnostic(std::string operation, std::size_t causes, std::string file = "src/a.cpp") {
  json::Value v = json::Object{};
  v.set("operation", std::move(operation));
  json::Array list;
  for (std::size_t i = 0; i < causes; ++i)
    list.push_back(json::Object{{"category", "hresult"}, {"code", static_cast<std::uint64_t>(i)}});
  v.set("causes", std::move(list));
  v.set("capture_file", std::move(file));
  v.set("capture_line", 12);
  v.set("stack_origin", "capture");
  return v;
}

// Numbers each frame in its function, file and line, so that trimming and order can be checked.
// The paths, source lines and variables are there to be removed, with one Windows and one POSIX
// path to cover both separators.
StackTrace frames(std::size_t n) {
  StackTrace t;
  for (std::size_t i = 0; i < n; ++i) {
    StackFrame f;
    f.function = "f" + std::to_string(i);
    f.filename = "C:\\Users\\someone\\src\\file" + std::to_string(i) + ".cpp";
    f.abs_path = "/home/someone/src/file.cpp";
    f.lineno = static_cast<std::uint32_t>(i);
    f.pre_context = {"secret"};
    f.context_line = "int x = secret;";
    f.post_context = {"secret"};
    f.vars = json::Object{{"password", "hunter2"}};
    t.frames.push_back(std::move(f));
  }
  return t;
}

// A report with everything a client could put in.
CrashEvent full_event() {
  CrashEvent e;
  e.message = "user text";
  e.logger = "logger";
  // Of these four just display_version survives: the build number holds more than digits and dots,
  // and the other two are dropped as well.
  e.tags = {{"display_version", "1.2.3"}, {"build_number", "1-beta"}, {"identity_kind", "x"}, {"os", "linux"}};
  e.user_id = "someone";
  e.request = json::Object{{"url", "http://x"}};
  e.server_name = "host.local";
  e.culprit = "c";
  e.transaction = "t";
  e.contexts = json::Object{{"os", json::Object{{"name", "Linux"}}}};
  e.extra = json::Object{{"path", "/home/someone"}};
  e.breadcrumbs = {json::Object{{"message", "b"}}};
  e.fingerprint = std::vector<std::string>{"a"};
  e.modules = json::Object{{"m", "1"}};
  ExceptionRecord x;
  x.type = "std::runtime_error";
  x.value = "failed to open /home/someone/secret";
  x.mechanism = json::Object{{"type", "generic"}};
  // More frames than the 128 that are kept, so the limit is exercised.
  x.stacktrace = frames(300);
  e.exceptions.push_back(x);
  ThreadRecord t;
  t.name = "voxmerin-processing";
  t.stacktrace = frames(3);
  e.threads.push_back(t);
  DebugImage image;
  image.code_file = "/home/someone/app/libvoxmerin.so";
  image.debug_file = "C:\\build\\voxmerin.pdb";
  e.debug_images.push_back(image);
  return e;
}

TEST(CrashShaping, AReportWithoutDiagnosticKeepsOnlyFilteredExceptions) {
  const CrashEvent out = prepare_crash_event(full_event(), std::nullopt);
  ASSERT_EQ(out.exceptions.size(), 1u);
  // Both the type and the text are replaced, because an exception message can quote a path, as
  // this one does.
  EXPECT_EQ(out.exceptions[0].type, "UnknownError");
  EXPECT_EQ(out.exceptions[0].value, "[Filtered]");
  EXPECT_FALSE(out.exceptions[0].mechanism);
  EXPECT_FALSE(out.message);
  EXPECT_FALSE(out.logger);
  EXPECT_FALSE(out.user_id);
  // The runtime and surface tags were not in the input; shaping adds them itself.
  EXPECT_EQ(out.tags, (std::map<std::string, std::string>{
                          {"display_version", "1.2.3"}, {"runtime", "native"}, {"surface", "desktop"}}));
  EXPECT_FALSE(out.request || out.server_name || out.culprit || out.transaction);
  EXPECT_TRUE(out.contexts.empty() && out.extra.empty() && out.breadcrumbs.empty() && out.modules.empty());
  EXPECT_EQ(out.fingerprint, std::vector<std::string>{});
  const StackTrace& stack = *out.exceptions[0].stacktrace;
  // The stack is cut from the end: frames f0 to f127 stay and f128 to f299 go.
  ASSERT_EQ(stack.frames.size(), 128u);
  EXPECT_EQ(stack.frames[0].function, "f0");
  // The backslash counts as a separator even on a POSIX system, so a Windows path is also reduced
  // to its last part.
  EXPECT_EQ(stack.frames[5].filename, "file5.cpp");
  EXPECT_EQ(stack.frames[5].lineno, 5u);
  EXPECT_FALSE(stack.frames[5].abs_path || stack.frames[5].context_line || stack.frames[5].vars);
  EXPECT_TRUE(stack.frames[5].pre_context.empty() && stack.frames[5].post_context.empty());
  EXPECT_FALSE(out.threads[0].name);
  EXPECT_EQ(out.debug_images[0].code_file, "libvoxmerin.so");
  EXPECT_EQ(out.debug_images[0].debug_file, "voxmerin.pdb");
}

TEST(CrashShaping, TagValuesOtherThanDigitsAndDotsAreDropped) {
  struct Case {
    std::string value;
    bool kept;
  };
  // The length limit is inclusive: 64 characters pass and 65 do not. An empty value contains no
  // forbidden character and is kept.
  for (const Case& c : {Case{"1.2.3", true}, Case{"1.2.3a", false}, Case{"1-2", false},
                        Case{std::string(64, '1'), true}, Case{std::string(65, '1'), false}, Case{"", true}}) {
    CrashEvent e;
    e.tags = {{"display_version", c.value}};
    EXPECT_EQ(prepare_crash_event(e, std::nullopt).tags.count("display_version"), c.kept ? 1u : 0u) << c.value;
  }
}

TEST(CrashShaping, TheDiagnosticRebuildsTheExceptionList) {
  CrashEvent e = full_event();
  // Takes the place of the extra data set by full_event. Ten causes are two more than shaping
  // keeps.
  e.extra = json::Object{{"diagnostic", diagnostic("settings_save", 10, "/home/someone/src/settings.cpp")}};
  const CrashEvent out = prepare_crash_event(e, std::string("0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10"));
  ASSERT_EQ(out.exceptions.size(), 8u);
  EXPECT_EQ(out.exceptions[0].type, "settings_save");
  // The first eight causes, codes 0 to 7, become exceptions in reverse order, so index 0 holds
  // code 7 and index 7 holds code 0. All of full_event's own exceptions are replaced.
  EXPECT_EQ(out.exceptions[0].value, "{\"category\":\"hresult\",\"code\":7}");
  EXPECT_EQ(out.exceptions[7].value, "{\"category\":\"hresult\",\"code\":0}");
  EXPECT_FALSE(out.exceptions[0].stacktrace);
  // The original stack moves to the last entry, the one made from the first cause, and is still
  // cut to 128 frames.
  ASSERT_TRUE(out.exceptions[7].stacktrace);
  EXPECT_EQ(out.exceptions[7].stacktrace->frames.size(), 128u);
  EXPECT_EQ(out.message, "settings_save");
  EXPECT_EQ(out.tags.at("event"), "settings_save");
  EXPECT_EQ(out.tags.at("identity_kind"), "installation");
  // The identifier passed as the second argument takes the place of the user id that came with the
  // event, and identity_kind is set to match.
  EXPECT_EQ(out.user_id, "0f8e1c52-6a4b-4c1e-9d3f-2b7a5e8c9d10");
  ASSERT_EQ(out.extra.size(), 1u);
  const json::Value& d = out.extra.at("diagnostic");
  // The diagnostic kept in extra is cleaned too: its file loses the folders and its list of causes
  // is cut to eight.
  EXPECT_EQ(d.find("capture_file")->as_string(), "settings.cpp");
  EXPECT_EQ(d.find("causes")->as_array().size(), 8u);
}

TEST(CrashShaping, OperationsAndFileNamesAreNormalised) {
  struct Case {
    std::string operation, file, operation_out, file_out;
  };
  // An operation with a space, an empty one or one of 65 characters becomes "unknown", while 64
  // characters pass. A file path ending in a separator has no last part and becomes "<path>"; a
  // name of 200 characters is cut to 128.
  for (const Case& c :
       {Case{"has space", "a/b/", "unknown", "<path>"}, Case{"", "x\\y.cpp", "unknown", "y.cpp"},
        Case{std::string(65, 'a'), "plain.cpp", "unknown", "plain.cpp"},
        Case{std::string(64, 'a'), "z/" + std::string(200, 'n'), std::string(64, 'a'), std::string(128, 'n')}}) {
    CrashEvent e;
    e.extra = json::Object{{"diagnostic", diagnostic(c.operation, 1, c.file)}};
    const CrashEvent out = prepare_crash_event(e, std::nullopt);
    EXPECT_EQ(out.tags.at("event"), c.operation_out);
    EXPECT_EQ(out.extra.at("diagnostic").find("capture_file")->as_string(), c.file_out);
  }
  Diagnostic spaced;
  spaced.operation = "a b";
  // Converting a Diagnostic directly applies the same rule for operations, without going through
  // prepare_crash_event.
  EXPECT_EQ(diagnostic_to_crash_event(spaced, ReportLevel::error).message, "unknown");
  // A diagnostic that does not read counts as none.
  CrashEvent broken;
  // Has an operation but no causes or capture details, which is not enough to be read. The entry
  // is then dropped from extra and no message is derived from it.
  broken.extra = json::Object{{"diagnostic", json::Object{{"operation", "x"}}}};
  const CrashEvent out = prepare_crash_event(broken, std::nullopt);
  EXPECT_FALSE(out.message);
  EXPECT_TRUE(out.extra.empty());
}

TEST(CrashShaping, DsnForms) {
  auto dsn = parse_dsn("https://abc@o1.example.invalid:8443/prefix/42");
  ASSERT_TRUE(dsn);
  // The last path segment is the project, and what precedes it stays as a prefix before "api". The
  // public key is left out of the URL and kept separately.
  EXPECT_EQ(dsn->store_url(), "https://o1.example.invalid:8443/prefix/api/42/store/");
  EXPECT_EQ(dsn->public_key, "abc");
  // In order: empty text, no scheme, an unsupported scheme, no key, no project, no host, and an
  // empty project.
  for (const char* bad : {"", "abc", "ftp://k@h/1", "http://h/1", "http://k@h", "http://k@/1", "http://k@h/"}) {
    EXPECT_FALSE(parse_dsn(bad)) << bad;
  }
}

TEST(CrashShaping, SettingsComeFromTheEnvironmentWhenUsable) {
  auto env = [](std::map<std::string, std::string> vars) {
    // Captures the map by value, because the returned lookup is used after the parameter has gone.
    // A name not in the map gives nullopt, like an unset variable.
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  ReportingSettings s = resolve_reporting_settings(env({}));
  EXPECT_EQ(s.display_version, "0.1.0");
  EXPECT_EQ(s.build_number, "0");
  EXPECT_EQ(s.release, "voxmerin-desktop@0.1.0");
  EXPECT_EQ(s.environment, "production");
  EXPECT_EQ(s.dsn, "");
  // Surrounding blanks are trimmed, and a value made of blanks alone counts as unset, so the build
  // number returns to its default.
  s = resolve_reporting_settings(env({{"VOXMERIN_DISPLAY_VERSION", " 2.5.1 "}, {"VOXMERIN_BUILD_NUMBER", "   "}}));
  EXPECT_EQ(s.display_version, "2.5.1");
  EXPECT_EQ(s.build_number, "0");
  // The release does not follow the display version: it keeps 0.1.0 although that was set to
  // 2.5.1.
  EXPECT_EQ(s.release, "voxmerin-desktop@0.1.0");
  // This byte cannot occur in valid UTF-8, so the value is ignored and the default applies.
  s = resolve_reporting_settings(env({{"VOXMERIN_BUILD_NUMBER", "\xFF"}}));
  EXPECT_EQ(s.build_number, "0");
}

}  // namespace

// A function of the program itself (not in the unnamed namespace, not
// exported): only the program's full symbol table names it.
StackTrace stack_seen_by_a_program_function();
// Must not be inlined: the test looks for this function by name, and inlined code would have no
// frame of its own to find.
[[gnu::noinline]] StackTrace stack_seen_by_a_program_function() {
  StackTrace trace = capture_current_stack();
  asm volatile("" ::: "memory");  // keeps this frame on the stack (no tail call)
  return trace;
}

namespace {

TEST(CrashStack, FramesOfTheProgramAreNamedWithTheirModule) {
  StackTrace trace = stack_seen_by_a_program_function();
  // Function and module names are looked up here, after the capture, so this has to come before
  // the search.
  symbolize_stack(trace);
  // Searches by part of the name so that a differently written signature is still found; the exact
  // text is then compared separately. If nothing matches, the whole stack is printed with the
  // failure.
  const auto named = std::find_if(trace.frames.begin(), trace.frames.end(), [](const StackFrame& f) {
    return f.function && f.function->find("stack_seen_by_a_program_function") != std::string::npos;
  });
  ASSERT_NE(named, trace.frames.end()) << format_stack_text(trace);
  EXPECT_EQ(named->function, "voxmerin::stack_seen_by_a_program_function()");
  EXPECT_TRUE(named->package && !named->package->empty());
  // Frames in shared libraries keep their exported names (the C library's start of the thread or program).
  EXPECT_TRUE(std::any_of(trace.frames.begin(), trace.frames.end(), [](const StackFrame& f) {
    return f.package && f.package->find("libc.so") != std::string::npos;
  })) << format_stack_text(trace);
  // In the text form the name stands between a space and an opening bracket, so this also checks
  // the layout around it.
  EXPECT_NE(format_stack_text(trace).find(" voxmerin::stack_seen_by_a_program_function() ("), std::string::npos);
}

}  // namespace
}  // namespace voxmerin
