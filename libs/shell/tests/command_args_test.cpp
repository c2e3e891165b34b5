/*
 * Checks how the JSON argument text of a call becomes typed values, and how a refusal reads. Tests
 * build an Invocation with call(), parse it with CommandArgs::from and then look keys up through
 * required or optional. Refusal has two stages: from fails on text it can't read, the lookups fail
 * on a missing key or a wrong shape. Several messages are compared in full, so rewording one
 * breaks these tests.
 */
#include <voxmerin/shell/command_args.hpp>

#include <gtest/gtest.h>

namespace voxmerin {
namespace {

// The responder's callback does nothing, so its answer is discarded and only the parse result
// matters.
Invocation call(std::string command, std::string args) {
  return Invocation{std::move(command), std::move(args), "main", Responder([](bool, std::string) {})};
}

// Folds both stages into one string: `payload: ` plus the error when parsing fails, the bare error
// when the lookup is refused, `ok` when the value is accepted. A wrongly accepted value thus shows
// up as a text mismatch.
template <class T>
std::string required_error(const std::string& args, const char* key = "value") {
  auto parsed = CommandArgs::from(call("cmd_x", args));
  if (!parsed) return "payload: " + parsed.error();
  auto r = parsed->required<T>(key);
  return r ? "ok" : r.error();
}

TEST(CommandArgs, ReadsPresentArgumentsByType) {
  auto args = CommandArgs::from(
      call("desktop_update_file_text", R"({"id":"f1","text":"привет","n":3,"x":2.5,"on":true,"ids":[1,2]})"));
  ASSERT_TRUE(args);
  EXPECT_EQ(args->required<std::string>("id").value(), "f1");
  EXPECT_EQ(args->required<std::string>("text").value(), "привет");
  EXPECT_EQ(args->required<uint64_t>("n").value(), 3u);
  EXPECT_EQ(args->required<double>("x").value(), 2.5);
  EXPECT_EQ(args->required<double>("n").value(), 3.0);  // a whole number is a float too
  EXPECT_TRUE(args->required<bool>("on").value());
  EXPECT_EQ(args->required<std::vector<uint64_t>>("ids").value(), (std::vector<uint64_t>{1, 2}));
}

TEST(CommandArgs, AMissingRequiredKeyIsRefusedNamingKeyAndCommand) {
  auto args = CommandArgs::from(call("acknowledge_error_details", "{}"));
  ASSERT_TRUE(args);
  auto ids = args->required<std::vector<uint64_t>>("ids");
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(),
            "invalid args `ids` for command `acknowledge_error_details`: command acknowledge_error_details missing "
            "required key ids");
  // A command called without an argument object has no keys at all.
  EXPECT_EQ(CommandArgs::from(call("acknowledge_error_details", "null"))->required<bool>("ids").error(), ids.error());
}

TEST(CommandArgs, OptionalArgumentsMayBeAbsentOrNull) {
  auto args = CommandArgs::from(call("request_error_details", R"({"error":{},"details":null})"));
  ASSERT_TRUE(args);
  // The outer result says whether the lookup was refused, the inner optional whether there is a
  // value; null and absent both succeed with nullopt.
  EXPECT_EQ(args->optional<std::string>("details").value(), std::nullopt);
  EXPECT_EQ(args->optional<std::string>("absent").value(), std::nullopt);
  EXPECT_FALSE(args->optional<std::string>("error"));  // present, but not a string
}

TEST(CommandArgs, ValuesOfTheWrongShapeAreRefusedWithTheReadersReason) {
  const std::string prefix = "invalid args `value` for command `cmd_x`: ";
  // For u64, 3.5 is an invalid type, while -1 is an integer out of range and so an invalid value.
  // Null is refused here, unlike with optional.
  struct Case {
    std::string error;
    const char* reason;
  } cases[] = {
      {required_error<uint64_t>(R"({"value":3.5})"), "invalid type: floating point `3.5`, expected u64"},
      {required_error<uint64_t>(R"({"value":-1})"), "invalid value: integer `-1`, expected u64"},
      {required_error<uint64_t>(R"({"value":"3"})"), "invalid type: string \"3\", expected u64"},
      {required_error<uint64_t>(R"({"value":null})"), "invalid type: null, expected u64"},
      {required_error<bool>(R"({"value":1})"), "invalid type: integer `1`, expected a boolean"},
      {required_error<bool>(R"({"value":"yes"})"), "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, prefix + c.reason);
  EXPECT_TRUE(required_error<std::string>(R"({"value":5})").starts_with(prefix));
}

TEST(CommandArgs, AnUnreadablePayloadIsRefused) {
  auto args = CommandArgs::from(call("cmd_x", "{\"value\":"));
  ASSERT_FALSE(args);
  // No key is named, because parsing fails before any lookup.
  EXPECT_TRUE(args.error().starts_with("invalid args for command `cmd_x`: ")) << args.error();
  // Nesting deeper than the reader allows is refused, not recursed into.
  auto deep = CommandArgs::from(call("cmd_x", std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(deep);
}

}  // namespace
}  // namespace voxmerin
