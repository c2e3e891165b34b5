/*
 * Pins the texts and small formats exchanged between the page and the shell, and the rule that a
 * call gets one answer. The first tests feed pure functions fixed input: rejection wording, JSON
 * quoting, event names and channel references. The Responder tests pass a recording callback and
 * let the responder go out of scope before checking, so that an answer given by its destructor
 * counts too.
 */
#include <voxmerin/shell/ipc.hpp>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace voxmerin {
namespace {

TEST(RejectionTexts, MatchTheWordingThePagesClassify) {
  EXPECT_EQ(command_not_found_text("desktop_get_Home"), "Command desktop_get_Home not found");
  // An empty name is not special-cased, which leaves two spaces in a row.
  EXPECT_EQ(command_not_found_text(""), "Command  not found");
  // The message is built in two steps: missing_key_reason supplies the part after the colon,
  // invalid_args_text the part before it.
  EXPECT_EQ(
      invalid_args_text("ids", "acknowledge_error_details", missing_key_reason("acknowledge_error_details", "ids")),
      "invalid args `ids` for command `acknowledge_error_details`: command acknowledge_error_details missing "
      "required key ids");
  EXPECT_EQ(bytes_payload_text("desktop_add_files", "paths"),
            "command desktop_add_files expected a value for key paths but the IPC call used a bytes payload");
  // The page recognises a missing state by: the prefix, the command in
  // backquotes after " on command ", " You must call" and the closing words.
  const std::string text = state_not_managed_text("state", "desktop_get_home");
  EXPECT_TRUE(text.starts_with("state not managed for field `state`"));
  EXPECT_NE(text.find(" on command `desktop_get_home`"), std::string::npos);
  EXPECT_NE(text.find(" You must call"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" before using this command"));
}

TEST(JsonQuote, EscapesWhatJsonRequires) {
  EXPECT_EQ(json_quote("plain"), "\"plain\"");
  EXPECT_EQ(json_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_quote("\n\t\x01"), "\"\\n\\t\\u0001\"");
  EXPECT_EQ(json_quote("привет"), "\"привет\"");
}

TEST(EventNames, OnlyTheSafeAlphabetIsAccepted) {
  for (const char* ok : {"desktop-home-changed", "widget-state", "a/b:c_d", "X1"}) EXPECT_TRUE(is_valid_event_name(ok));
  for (const char* bad : {"", "a b", "x');alert(1);('", "ä", "a.b"}) EXPECT_FALSE(is_valid_event_name(bad));
}

TEST(ChannelReference, ParsesOnlyTheExactForm) {
  EXPECT_EQ(parse_channel_reference("__CHANNEL__:17"), 17u);
  // Zero is a valid id, so failure has to be an empty optional and not 0.
  EXPECT_EQ(parse_channel_reference("__CHANNEL__:0"), 0u);
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:1x", "__CHANNEL__:-1", "CHANNEL:1", "__CHANNEL__: 1"}) {
    EXPECT_FALSE(parse_channel_reference(bad).has_value()) << bad;
  }
}

TEST(Responder, AnswersExactlyOnceEvenWhenRacing) {
  std::atomic<int> answers{0};
  std::string first;
  {
    // `first` needs no lock as long as the callback runs once; it is read only after the threads
    // are joined.
    Responder responder([&](bool ok, std::string json) {
      ++answers;
      first = (ok ? "ok:" : "err:") + json;
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { responder.resolve(std::to_string(i)); });
    for (auto& t : threads) t.join();
    // All eight resolves are over by now, so this rejection must be ignored.
    responder.reject_text("late");
    EXPECT_TRUE(responder.answered());
  }
  EXPECT_EQ(answers.load(), 1);
  EXPECT_TRUE(first.starts_with("ok:"));
}

TEST(Responder, ADroppedResponderRejectsTheCall) {
  std::string answer;
  bool ok = true;
  {
    Responder responder([&](bool o, std::string json) { ok = o, answer = json; }, "slow_command");
  }
  EXPECT_FALSE(ok);
  // The answer is JSON text, hence the quotes inside the string.
  EXPECT_EQ(answer, "\"command slow_command ended without an answer\"");
}

}  // namespace
}  // namespace voxmerin
