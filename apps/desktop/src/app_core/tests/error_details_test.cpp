#include <gtest/gtest.h>

#include "error_details.hpp"
#include "voxmerin/diagnostics/app_error.hpp"

namespace voxmerin::app_core {
namespace {

using namespace std::chrono_literals;

class ErrorDetailsTest : public ::testing::Test {
 protected:
  ErrorDetailsTest()
      : queue(
            ErrorDetailsWindows{[this]() -> Result<void, core::WindowError> {
                                  // This error is what sends a request straight to the dialog;
                                  // with a window present the request stays queued instead.
                                  if (!main_exists)
                                    return Err(core::WindowError::of(core::WindowErrorKind::main_window_missing));
                                  // Showing the window also makes it visible, so a retain right
                                  // after a request counts without further setup.
                                  main_visible = true;
                                  return Ok{};
                                },
                                [this] { return main_exists && main_visible; }, [this] { ++events; },
                                [this](const AppError& e, const ErrorDetails& d) { dialogs.emplace_back(e.code, d); }},
            &clock) {}

  AppError error(std::string code) { return unexpected_app_error(code, "Не удалось.", std::nullopt); }
  std::vector<std::uint64_t> ids() {
    std::vector<std::uint64_t> out;
    for (auto& e : queue.pending()) out.push_back(e.id);
    return out;
  }
  std::vector<std::string> dialog_codes() {
    std::vector<std::string> out;
    for (auto& d : dialogs) out.push_back(d.first);
    return out;
  }

  FakeClock clock;
  bool main_exists = true;
  bool main_visible = false;
  int events = 0;
  std::vector<std::pair<std::string, ErrorDetails>> dialogs;
  // Declared last because its callbacks use the members above: they are built before the queue and
  // destroyed after it.
  ErrorDetailsQueue queue;
};

TEST_F(ErrorDetailsTest, RequestsAreNumberedListedAndAcknowledged) {
  queue.request(error("first"), {});
  queue.request(error("second"), {404, std::nullopt});
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(events, 2);
  // The two structures treat absent values differently: recovery and eventId are written as null,
  // while an absent httpStatus or response text is left out, giving {} for the first entry.
  EXPECT_EQ(serialize_error_details_entries(queue.pending()),
            R"([{"id":1,"error":{"code":"first","kind":"unexpected","message":"Не удалось.","recovery":null,)"
            R"("eventId":null},"details":{}},{"id":2,"error":{"code":"second","kind":"unexpected",)"
            R"("message":"Не удалось.","recovery":null,"eventId":null},"details":{"httpStatus":404}}])");
  // Id 77 was never issued; it is ignored and does not stop id 1 from being removed.
  queue.acknowledge({1, 77});
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2}));
  queue.acknowledge({});
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2}));
}

TEST_F(ErrorDetailsTest, MissingMainWindowShowsTheDialogAtOnce) {
  main_exists = false;
  queue.request(error("now"), {500, "body"});
  EXPECT_TRUE(queue.pending().empty());
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].second, (ErrorDetails{500, "body"}));
  EXPECT_EQ(queue.next_check(), std::nullopt);
}

TEST_F(ErrorDetailsTest, NeverRetainedRequestFallsBackAtTheFirstCheck) {
  queue.request(error("late"), {});
  // One millisecond short of the ten-second check, so the pass below must do nothing.
  clock.advance(9999ms);
  queue.run_due_checks();
  EXPECT_TRUE(dialogs.empty());
  clock.advance(1ms);
  queue.run_due_checks();
  EXPECT_EQ(dialog_codes(), (std::vector<std::string>{"late"}));
  EXPECT_TRUE(queue.pending().empty());
}

TEST_F(ErrorDetailsTest, FreshRetainKeepsRequestsUntilTheMainWindowStopsRetaining) {
  queue.request(error("kept"), {});
  // Thirty seconds go by, well past the first check at 10 s. Each retain comes just before the
  // check, so the check sees a retain of age zero.
  for (int i = 0; i < 10; ++i) {  // a front end that polls every 3 s
    clock.advance(3s);
    queue.retain();
    queue.run_due_checks();
  }
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(ids().size(), 1u);

  // Retained 9.9 s before a check is fresh (9 whole seconds) ...
  main_visible = false;
  // The next check is an absolute time; advancing by its distance from now lands exactly on it.
  // The dereference relies on the request still being queued.
  const auto next = *queue.next_check();
  clock.advance(next - clock.now_monotonic());
  queue.run_due_checks();
  EXPECT_TRUE(dialogs.empty()) << "the last retain is less than 10 whole seconds old";
  // ... and a hidden main window retains nothing, so the next check shows it.
  clock.advance(10s);
  // Ignored because main_visible is false, so the last retain that counts is still the one from
  // the loop, now over ten seconds old.
  queue.retain();
  queue.run_due_checks();
  EXPECT_EQ(dialog_codes(), (std::vector<std::string>{"kept"}));
}

// Timeline: request and retain at 0 s, second request at 9.9 s, first check at 10.0 s, new retain
// at 10.0 s, second check at 19.9 s. An age of 10.0 s is stale, while 9.9 s truncates to 9 and is
// fresh.
TEST_F(ErrorDetailsTest, WholeSecondsDecideFreshness) {
  queue.request(error("edge"), {});
  queue.retain();  // main window visible after the request showed it
  clock.advance(9900ms);
  queue.request(error("second"), {});
  clock.advance(100ms);  // the first check, 10.0 s after the retain
  queue.run_due_checks();
  // Only the request whose own check is due goes to the dialog; the second one is not due until
  // 19.9 s.
  EXPECT_EQ(dialog_codes(), (std::vector<std::string>{"edge"}));

  queue.retain();
  clock.advance(9900ms);  // the second request's check, 9.9 s after the retain
  queue.run_due_checks();
  EXPECT_EQ(dialog_codes(), (std::vector<std::string>{"edge"}));
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{2}));
}

TEST_F(ErrorDetailsTest, AcknowledgedRequestIsNeverShownNatively) {
  queue.request(error("seen"), {});
  queue.acknowledge({1});
  clock.advance(30s);
  queue.run_due_checks();
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(ErrorDetailsTest, WatcherThreadStopsPromptly) {
  ErrorDetailsQueue real(ErrorDetailsWindows{
      []() -> Result<void, core::WindowError> { return Ok{}; }, [] { return false; }, [] {},
      [&](const AppError& e, const ErrorDetails&) { dialogs.emplace_back(e.code, ErrorDetails{}); }});
  ASSERT_TRUE(real.start_watcher());
  real.stop_watcher();  // joins promptly with nothing queued
  // Read after stop_watcher has joined the thread, so the callback cannot be writing to the vector
  // at the same time.
  EXPECT_TRUE(dialogs.empty());
}

// Unknown keys are ignored, null equals absent, and an array is read by position. The status must
// fit 16 unsigned bits, so 65536 and -1 fail the whole read.
TEST(ErrorDetailsRecord, ReadsTheDetailsArgumentInBothForms) {
  struct Case {
    const char* text;
    std::optional<ErrorDetails> expected;
  } cases[] = {
      {R"({})", ErrorDetails{}},
      {R"({"httpStatus":404,"extra":1})", ErrorDetails{404, std::nullopt}},
      {R"({"httpStatus":null,"responseText":"x"})", ErrorDetails{std::nullopt, "x"}},
      {R"([502,"gateway"])", ErrorDetails{502, "gateway"}},
      {R"({"httpStatus":65536})", std::nullopt},
      {R"({"httpStatus":-1})", std::nullopt},
      {R"({"responseText":5})", std::nullopt},
  };
  for (auto& c : cases) {
    // The parse result is dereferenced unchecked, so each text in the table must be valid JSON;
    // only the conversion to ErrorDetails may fail.
    auto read = json::read_value<ErrorDetails>(*json::parse(c.text));
    EXPECT_EQ(read.ok(), c.expected.has_value()) << c.text;
    if (read && c.expected) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace voxmerin::app_core
