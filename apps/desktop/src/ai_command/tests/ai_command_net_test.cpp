// The AI request against the harness's HTTPS fixture (test CA): answers,
// statuses, unreadable and over-long bodies, a time-out; the AI command up to
// its answer and the provider test.

#include <gtest/gtest.h>

#include "fixture_server.hpp"
#include "voxmerin/ai_command/ai_command.hpp"
#include "voxmerin/common/base64.hpp"
#include "voxmerin/core/fake_core_services.hpp"
#include "voxmerin/key_output/recording_key_output.hpp"
#include "voxmerin/testing/files.hpp"
#include "voxmerin/testing/harness.hpp"

namespace voxmerin::ai_command {
namespace {

namespace fx = app_update::fixtures;
using Kind = AiCommandFailure::Kind;

// Drives the real sender against a local HTTPS server, with recorded keys and fake services in
// place of the desktop. A test scripts an answer, calls run() and then inspects what the server,
// the key log or the core has seen.
class AiNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VOXMERIN_NEED_ENV("VOXMERIN_TEST_HTTPS_URL");
    server_ = std::make_unique<fx::FixtureServer>();
    // The fixture's certificate comes from its own CA, so without this extra root the exchanges
    // would end as TLS failures.
    network_.extra_ca_pem = voxmerin::testing::read_file(server_->ca_file());
    // Reads the member at call time, so a test can change probe_answer_ between two runs.
    network_.probe = [this] { return probe_answer_; };
    // A default for tests that must fail before sending. If a request did go out, it would hit a
    // port with no server and produce a different failure.
    settings_.baseUrl = "https://127.0.0.1:1/never-asked";
    settings_.model = "m";
    settings_.systemInstruction = "system";
    // The padding around the key and the selection below checks that both are trimmed before they
    // are sent.
    settings_.apiKey = " sk-secret ";
    keys_->selection = "  выделенный текст ";
    handle_ = new_key_output_handle(std::make_unique<voxmerin::testing::RecordingKeyOutput>(keys_));
  }

  // Each answer at an endpoint of its own, which the settings then name.
  void answer(int status, std::string body, std::map<std::string, std::string> options = {}) {
    // A fresh endpoint per answer keeps the recorded requests apart, so requests() returns only
    // those made since the latest script.
    endpoint_ = "v" + std::to_string(++answers_);
    // The trailing slash makes each request also exercise the slash removal in
    // build_chat_completions_url.
    settings_.baseUrl = server_->base() + server_->path(endpoint_) + "/";
    server_->script(endpoint_ + "/chat/completions",
                    fx::Route{status, std::move(body), {"Content-Type:application/json"}, std::move(options)});
  }
  std::vector<json::Value> requests() { return server_->requests(endpoint_ + "/chat/completions"); }
  Result<std::string, AiCommandFailure> run(std::string_view instruction = "Переведи") {
    return request_ai_answer(network_, *handle_, core_, settings_, instruction);
  }

  std::unique_ptr<fx::FixtureServer> server_;
  std::string endpoint_;
  int answers_ = 0;
  AiNetwork network_;
  bool probe_answer_ = false;
  AiCommandSettings settings_;
  std::shared_ptr<voxmerin::testing::KeyOutputLog> keys_ = std::make_shared<voxmerin::testing::KeyOutputLog>();
  std::shared_ptr<KeyOutputHandle> handle_;
  voxmerin::testing::FakeCoreServices core_;
};

TEST_F(AiNetTest, AnswerOfTheFirstChoiceWithTheRequestAsSpecified) {
  // The padded first answer must come back trimmed, and the second choice must be ignored.
  answer(200, R"({"choices":[{"message":{"role":"assistant","content":"  Hello  "}},{"message":{"content":"no"}}]})");
  EXPECT_EQ(run(), "Hello");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  EXPECT_EQ(request.find("method")->as_string(), "POST");
  const auto* headers = request.find("headers");
  EXPECT_EQ(headers->find("Content-Type")->as_string(), "application/json");
  EXPECT_EQ(headers->find("Authorization")->as_string(), "Bearer sk-secret");
  // The fixture records the body as base64, so it is decoded before being compared byte for byte
  // with the builder's output.
  const std::string body = *decode_strict_base64(request.find("body_b64")->as_string());
  EXPECT_EQ(body, build_ai_command_body(settings_, "Переведи", "выделенный текст"));
  EXPECT_EQ(keys_->copies, 1);
}

TEST_F(AiNetTest, TheAnswerIsDeliveredAfterTheAiStep) {
  auto core = std::make_shared<voxmerin::testing::FakeCoreServices>();
  std::vector<std::string> steps;
  // Shares the fixture's key handle, so pastes and typed text land in keys_, but uses a core of
  // its own.
  AiCommandContext context{core, handle_, [&] { steps.push_back("ai step finished"); }, network_};
  CancelToken cancel;
  const auto command = [&](TextInsertionMode mode) {
    answer(200, R"({"choices":[{"message":{"content":"Answer"}}]})");
    return run_ai_command(context, settings_, "Переведи", mode, 700, cancel);
  };
  EXPECT_EQ(command(TextInsertionMode::Clipboard), "Answer");
  EXPECT_EQ(command(TextInsertionMode::Keyboard), "Answer");
  // One entry in each list shows that clipboard mode only pasted and keyboard mode only typed.
  EXPECT_EQ(keys_->pasted, std::vector<std::string>{"Answer"});
  EXPECT_EQ(keys_->typed, std::vector<std::string>{"Answer"});
  EXPECT_EQ(steps.size(), 2u);

  // The token stays cancelled from here on. The request is still sent and answered; only the
  // delivery is called off, so the paste count remains at one.
  cancel.request();
  EXPECT_EQ(command(TextInsertionMode::Clipboard).error(), (AiCommandFailure{Kind::cancelled, "cancelled"}));
  EXPECT_EQ(keys_->pasted.size(), 1u);
  settings_.model = "";
  EXPECT_EQ(command(TextInsertionMode::Clipboard).error(),
            (AiCommandFailure{Kind::command_failed, "AI command failed: ai-provider-model-missing"}));
  // Two successful runs and the cancelled one signalled the end of the AI step. The run without a
  // model failed earlier and did not.
  EXPECT_EQ(steps.size(), 3u);
}

TEST_F(AiNetTest, BlankKeySendsNoAuthorization) {
  // White space only, so the key is empty after trimming and the header must be absent rather than
  // an empty bearer token.
  settings_.apiKey = "   ";
  answer(200, R"({"choices":[{"message":{"content":"ok"}}]})");
  EXPECT_EQ(run(), "ok");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].find("headers")->find("Authorization"), nullptr);
}

TEST_F(AiNetTest, FailureTexts) {
  struct Case {
    int status;
    std::string body;
    std::string failure;
  };
  const std::string prefix = "AI command failed: ";
  // Covers a status with its own text, one without, the ways an answer can be empty, unparsable
  // content and bodies over the limit. A list as content is a parse failure, not an empty answer.
  const Case cases[] = {
      {401, R"({"error":"bad key"})", prefix + "ai-http-401"},
      {503, "busy", prefix + "ai-http-503"},
      {200, R"({"choices":[]})", prefix + "ai-empty-response"},
      {200, R"({"choices":[{"message":{"content":"   "}},{"message":{"content":"later"}}]})",
       prefix + "ai-empty-response"},
      {200, R"({"choices":[{}]})", prefix + "ai-empty-response"},
      {200, R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})",
       prefix + "Некорректный ответ AI-провайдера: "},
      {200, "<html>", prefix + "Некорректный ответ AI-провайдера: "},
      {200, std::string(kAiResponseLimit + 1, ' '), prefix + "Ответ AI-провайдера превышает лимит 1 МБ"},
      {200, std::string(5 * kAiResponseLimit, ' '), prefix + "Ответ AI-провайдера превышает лимит 1 МБ"},
  };
  for (const Case& c : cases) {
    answer(c.status, c.body);
    auto r = run();
    ASSERT_FALSE(r.ok()) << c.failure;
    // Only the start is compared, because the parser appends its own description to the
    // invalid-answer text.
    EXPECT_TRUE(r.error().text.starts_with(c.failure)) << r.error().text << " for " << c.body.substr(0, 80);
    EXPECT_EQ(r.error().text.find("sk-secret"), std::string::npos);
  }
  // Exactly the limit is read (and here is white space only).
  std::string exact = R"({"choices":[{"message":{"content":"fits"}}]})";
  // Pads the JSON with spaces to exactly 1,048,576 bytes. Together with the limit-plus-one case
  // above, this pins the boundary: the limit itself is accepted, one byte more is not.
  exact.resize(kAiResponseLimit, ' ');
  answer(200, exact);
  EXPECT_EQ(run(), "fits");
}

TEST_F(AiNetTest, TimeOutAndUnreachableServer) {
  // Well below the fixture's delay of 3000 ms, so the deadline expires before the answer arrives.
  network_.timeout = std::chrono::milliseconds(700);
  answer(200, R"({"choices":[]})", {{"delay_ms", "3000"}});
  EXPECT_EQ(run().error().text, "AI command failed: ai-request-timeout");

  settings_.baseUrl = "https://127.0.0.1:1/v1";  // nothing listens there
  // The same refused connection gives two different codes, depending only on what the probe says.
  probe_answer_ = true;
  EXPECT_EQ(run().error().text, "AI command failed: ai-server-unreachable");
  probe_answer_ = false;
  EXPECT_EQ(run().error().text, "AI command failed: ai-connectivity-unconfirmed");
}

TEST_F(AiNetTest, SettingsAreCheckedAfterTheCopy) {
  // The blanks pile up: first the model, then the base URL as well, then the instruction too. Each
  // run reports the value that comes earliest in the check order.
  settings_.model = " ";
  EXPECT_EQ(run().error().text, "AI command failed: ai-provider-model-missing");
  settings_.baseUrl = "";
  EXPECT_EQ(run().error().text, "AI command failed: ai-provider-base-url-missing");
  EXPECT_EQ(run("  ").error().text, "AI command failed: ai-instruction-empty");
  // All three runs copied the selection although none of them got as far as a request.
  EXPECT_EQ(keys_->copies, 3);
  EXPECT_TRUE(requests().empty());

  // The settings are still blank here, yet the copy failure is the one reported, because the copy
  // comes before the checks.
  keys_->copy_error = key_output_error(KeyOutputErrorKind::clipboard_open_failed, "clipboard busy");
  EXPECT_EQ(run().error(), (AiCommandFailure{Kind::clipboard_selection_reported, "clipboard_selection_reported"}));
  ASSERT_EQ(core_.items.size(), 1u);
  EXPECT_EQ(core_.items[0].error->code, "clipboard_selection_failed");
  EXPECT_EQ(core_.items[0].message, "Не удалось получить выделенный текст.");
  EXPECT_EQ(core_.items[0].error->recovery, "Повторите ИИ-команду.");
  EXPECT_EQ(core_.items[0].action->type, NotificationActionKind::openMain);
  // A failed copy is also sent as a failure report, in addition to the notice.
  ASSERT_EQ(core_.reports.size(), 1u);
  EXPECT_EQ(core_.reports[0].first, "clipboard_selection_failed");
}

TEST_F(AiNetTest, ProviderTest) {
  AiCommandSettings s = settings_;
  // The provider test must work without instructions and without a key.
  s.instruction = s.systemInstruction = s.apiKey = "";
  const auto test = [&](int status, std::string body) {
    answer(status, std::move(body));
    // answer() changes only the fixture's settings, so the new endpoint has to be carried over to
    // the local copy.
    s.baseUrl = settings_.baseUrl;
    return test_ai_provider(network_, s);
  };
  // A message without content is enough to pass.
  EXPECT_EQ(test(200, R"({"choices":[{"message":{}}]})"), std::nullopt);
  const auto body = *decode_strict_base64(requests().back().find("body_b64")->as_string());
  EXPECT_EQ(body, build_ai_provider_test_body(s));

  auto failed = test(401, R"({"error":{"message":"no"}})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, "ai-http-401");
  EXPECT_EQ(failed->title, "ИИ-провайдер не принял API-ключ.");
  EXPECT_EQ(failed->httpStatus, 401);
  // The compact body comes back re-indented, which shows that raw holds the excerpt and not the
  // received bytes.
  EXPECT_EQ(failed->raw, "{\n  \"error\": {\n    \"message\": \"no\"\n  }\n}");

  failed = test(200, R"({"choices": []})");
  EXPECT_EQ(failed->code, "ai-empty-response");
  EXPECT_EQ(failed->raw, "{\n  \"choices\": []\n}");
  failed = test(200, R"({"data":1})");
  EXPECT_EQ(failed->code, "ai-invalid-response");
  // 5013 bytes of plain ASCII, so the cut falls exactly at 4096 with no character to step around.
  const std::string page = "<html>" + std::string(5000, 'p') + "</html>";
  failed = test(200, page);
  EXPECT_EQ(failed->code, "ai-invalid-response");
  EXPECT_EQ(failed->title, "Ответ не похож на chat/completions.");
  EXPECT_EQ(failed->raw, page.substr(0, 4096) + "\n… обрезано");
  failed = test(500, "");
  // An empty body gives no raw text at all, rather than an empty string.
  EXPECT_EQ(failed->raw, std::nullopt);
  failed = test(200, std::string(kAiResponseLimit + 1, ' '));
  EXPECT_EQ(failed->code, "ai-response-too-large");
  // An over-long answer is reported as a failed exchange, so no status reaches the result even
  // though the server sent 200.
  EXPECT_EQ(failed->httpStatus, std::nullopt);

  s.baseUrl = "127.0.0.1/no-scheme";
  // Had the probe been asked, its positive answer would have given "ai-server-unreachable"
  // instead.
  probe_answer_ = true;  // not asked
  failed = test_ai_provider(network_, s);
  EXPECT_EQ(failed->code, "ai-connectivity-unconfirmed");
  // The address does not yield a host without a scheme, and absent status and body leave out their
  // fields entirely.
  EXPECT_EQ(summarize_ai_provider_test_failure(failed->code, failed->httpStatus, failed->raw, s.baseUrl),
            "code=ai-connectivity-unconfirmed host=unknown");

  // With both values blank the base URL is reported first; once it is filled in below, the missing
  // model is next.
  s.baseUrl = " ";
  s.model = "";
  EXPECT_EQ(test_ai_provider(network_, s)->code, "ai-provider-base-url-missing");
  s.baseUrl = "https://x";
  failed = test_ai_provider(network_, s);
  EXPECT_EQ(failed->code, "ai-provider-model-missing");
  EXPECT_EQ(failed->title, "Укажите модель.");
}

}  // namespace
}  // namespace voxmerin::ai_command
