// The AI command's pure parts: URL, request bodies, answer reading, failure
// classes and texts, the provider test's excerpt and summary.

#include <curl/curl.h>
#include <errno.h>
#include <gtest/gtest.h>

#include "voxmerin/ai_command/ai_command.hpp"
#include "voxmerin/core/fake_core_services.hpp"

namespace voxmerin::ai_command {
namespace {

// Feeds literal inputs to the AI command's functions and checks the text, codes and records that
// come back; nothing here sends a request. Transport failures are built by hand from curl codes,
// and the notice test runs on a fake core that keeps what was logged and shown. The codes tie the
// parts together: classification yields one such as ai-http-503, and the presentation turns a text
// holding that code into a title and a recovery hint. Many expectations are whole strings, so a
// change of key order, indentation or user wording fails here.
TEST(AiCommandRequest, ChatCompletionsUrl) {
  // White space and all trailing slashes go first, then the suffix is added unless the base
  // already ends in it in any letter case; the caller's spelling is kept. So " / " shrinks to
  // nothing and yields just "/chat/completions".
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/api", "https://h/api/chat/completions"},
      {" https://h/api/ ", "https://h/api/chat/completions"},
      {"https://h/api///", "https://h/api/chat/completions"},
      {"https://h/v1/Chat/Completions/", "https://h/v1/Chat/Completions"},
      {"https://h/v1/CHAT/COMPLETIONS", "https://h/v1/CHAT/COMPLETIONS"},
      {" / ", "/chat/completions"},
      {"", "/chat/completions"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(build_chat_completions_url(base), url) << base;
}

TEST(AiCommandRequest, BodiesAreSortedAndIndented) {
  AiCommandSettings s;
  // Outer spaces must be trimmed, while the inner quotes must survive as JSON escapes.
  s.model = " gpt \"mini\" ";
  s.systemInstruction = " Ты редактор. ";
  // The instruction comes before the source text, and both are trimmed: "  Привет\n " ends up as
  // "Привет". The `\\n` in the expected text is an escape inside the JSON string, the plain `\n` a
  // real line break of the indented body.
  EXPECT_EQ(build_ai_command_body(s, " Переведи ", "  Привет\n "),
            "{\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"content\": \"Ты редактор.\",\n"
            "      \"role\": \"system\"\n"
            "    },\n"
            "    {\n"
            "      \"content\": \"Инструкция пользователя:\\nПереведи\\n\\nИсходный текст:\\nПривет\",\n"
            "      \"role\": \"user\"\n"
            "    }\n"
            "  ],\n"
            "  \"model\": \"gpt \\\"mini\\\"\",\n"
            "  \"stream\": false,\n"
            "  \"temperature\": 0.2\n"
            "}");
  // No selection (or white space only): no source-text part.
  EXPECT_NE(build_ai_command_body(s, "Переведи", " \n").find("\"Инструкция пользователя:\\nПереведи\""),
            std::string::npos);
  // The same settings still hold a system instruction, yet only the model is taken from them.
  EXPECT_EQ(build_ai_provider_test_body(s),
            "{\n"
            "  \"max_tokens\": 5,\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"content\": \"ping\",\n"
            "      \"role\": \"user\"\n"
            "    }\n"
            "  ],\n"
            "  \"model\": \"gpt \\\"mini\\\"\",\n"
            "  \"stream\": false\n"
            "}");
}

TEST(AiCommandAnswer, Reading) {
  // White space around the document and the unknown key `x` are accepted, a choice without a
  // message is kept as an empty one, and content is not trimmed.
  auto ok = deserialize_ai_completion_response(R"( {"choices":[{"message":{"content":" a "}},{}],"x":[1]} )");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->choices[0].message->content, " a ");
  EXPECT_FALSE(ok->choices[1].message);
  // A repeated key is an error rather than the last one winning, and content given as a list of
  // parts is refused.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"choices":[],"choices":[]})", "duplicate field `choices`"},
      {R"({"choices":[{"message":{"content":[{"type":"text"}]}}]})", "invalid type"},
      {R"({"object":"x"})", "missing field `choices`"},
      {"<html>", "expected value"},
  };
  for (const auto& [text, part] : failures) {
    auto r = deserialize_ai_completion_response(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().full_text().find(part), std::string::npos) << r.error().full_text();
  }
  // Nesting beyond the reader's limit is refused, not recursed into.
  const std::string deep = R"({"choices":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The 100000 brackets sit under the unknown key `x`, so they are skipped and the answer still
  // reads well.
  EXPECT_TRUE(deserialize_ai_completion_response(deep).ok());
  // Under `choices`, whose value is really read, 200 nested arrays are enough to make the reading
  // fail.
  const std::string deep_choice = R"({"choices":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(deserialize_ai_completion_response(deep_choice).ok());
  // An explicit null is a valid message without content, not an error.
  EXPECT_EQ(deserialize_ai_completion_message(R"({"content":null})")->content, std::nullopt);
}

TEST(AiCommandFailures, TransportClasses) {
  struct Case {
    AiTransportFailure failure;
    bool probe;
    const char* code;
  };
  // A failure without an HTTP status; the system error and the proxy's CONNECT status stay 0
  // unless a row sets them.
  const auto client = [](CURLcode code, int os_error = 0, long connect = 0) {
    return AiTransportFailure{std::nullopt, false, code, os_error, connect, "x"};
  };
  AiTransportFailure http = client(CURLE_HTTP_RETURNED_ERROR);
  // The status supplies the number in the code: 503 gives "ai-http-503".
  http.http_status = 503;
  // CURLE_COULDNT_CONNECT alone does not settle the class: a CONNECT status of 407 means the
  // proxy, EACCES denied access, and ECONNREFUSED with a successful probe an unreachable server.
  const Case cases[] = {
      {http, true, "ai-http-503"},
      {client(CURLE_OPERATION_TIMEDOUT), true, "ai-request-timeout"},
      {client(CURLE_COULDNT_RESOLVE_HOST), true, "ai-network-dns"},
      {client(CURLE_PEER_FAILED_VERIFICATION), true, "ai-network-tls"},
      {client(CURLE_SSL_CACERT_BADFILE), true, "ai-network-tls"},
      {client(CURLE_COULDNT_CONNECT, 0, 407), true, "ai-network-proxy"},
      {client(CURLE_COULDNT_CONNECT, EACCES), true, "ai-network-access-denied"},
      {client(CURLE_COULDNT_CONNECT, ECONNREFUSED), true, "ai-server-unreachable"},
      {client(CURLE_RECV_ERROR, ECONNRESET), false, "ai-connectivity-unconfirmed"},
      {client(CURLE_URL_MALFORMAT), true, "ai-network-unavailable"},
      {client(CURLE_TOO_MANY_REDIRECTS), true, "ai-network-unavailable"},
  };
  for (const Case& c : cases) {
    // The probe is passed as a callback, so the classifier decides whether to ask for it.
    EXPECT_EQ(classify_ai_transport_error(c.failure, [&] { return c.probe; }), c.code) << c.code;
  }
}

TEST(AiCommandFailures, Presentation) {
  struct Case {
    const char* text;
    const char* title;
    const char* recovery;
  };
  // The "AI command failed: " prefix is optional. 401 has its own text while 503 gets the general
  // HTTP one, and ai-network-unavailable gets the connection text only when a detail follows it.
  const Case cases[] = {
      {"AI command failed: ai-http-401", "ИИ-провайдер не принял API-ключ.", "Проверьте API-ключ."},
      {"AI command failed: ai-http-503", "ИИ-провайдер вернул ошибку.", "Проверьте настройки ИИ."},
      {"AI command failed: ai-instruction-empty", "Не указана инструкция для ИИ-команды.",
       "Укажите инструкцию в настройках команды."},
      {"ai-request-timeout", "ИИ-запрос не успел выполниться.",
       "Сервер не ответил вовремя. Проверьте интернет, VPN и прокси, затем повторите попытку."},
      {"AI command failed: ai-network-unavailable: refused", "Не удалось подключиться к серверу ИИ.",
       "Проверьте интернет или Базовый URL."},
      {"AI command failed: ai-network-unavailable", "Не удалось выполнить ИИ-команду.",
       "Проверьте настройки ИИ и повторите попытку."},
      {"AI command failed: Некорректный ответ AI-провайдера: x", "Не удалось выполнить ИИ-команду.",
       "Проверьте настройки ИИ и повторите попытку."},
  };
  for (const Case& c : cases) {
    // The extra parentheses keep the macro from splitting the braced initializer at its comma.
    EXPECT_EQ(describe_ai_command_failure(c.text), (AiFailurePresentation{c.title, c.recovery})) << c.text;
  }
}

TEST(AiCommandFailures, ReportingLogsThenShowsTheNoticeThatOpensTheSettings) {
  testing::FakeCoreServices core;
  const std::string text = "AI command failed: ai-http-401";
  report_ai_command_failure(core, text);
  ASSERT_EQ(core.logged_errors.size(), 1u);
  EXPECT_EQ(core.logged_errors[0].code, "ai_command_failed");
  EXPECT_TRUE(core.reports.empty()) << "an expected failure is logged, not reported";
  // Must stop the test on a mismatch, since the next line indexes the first item.
  ASSERT_EQ(core.items.size(), 1u);
  const core::Notice& shown = core.items[0];
  EXPECT_EQ(shown.message, "ИИ-провайдер не принял API-ключ.");
  EXPECT_EQ(shown.error->code, "ai_command_failed");
  EXPECT_EQ(shown.error->kind, AppErrorKind::Expected);
  EXPECT_EQ(shown.error->recovery, "Проверьте API-ключ.");
  EXPECT_EQ(shown.error->diagnostic->operation, "ai_command_failed");
  EXPECT_EQ(shown.severity, NotificationSeverity::Warning);
  EXPECT_EQ(shown.action->type, NotificationActionKind::openSettings);
}

TEST(AiProviderTest, ResultWritesEveryKey) {
  EXPECT_EQ(serialize_ai_provider_test_result(std::nullopt), R"({"status":"ok"})");
  // Absent values are written as null, so a failure keeps all its keys.
  EXPECT_EQ(serialize_ai_provider_test_result(AiProviderTestFailure{"t", "r", std::nullopt, std::nullopt, "ai_failed"}),
            R"({"status":"failed","title":"t","recovery":"r","httpStatus":null,"raw":null,"code":"ai_failed"})");
}

TEST(AiProviderTest, ExcerptAndSummary) {
  EXPECT_EQ(excerpt_ai_response_body(""), std::nullopt);
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, written as EF BF BD.
  EXPECT_EQ(excerpt_ai_response_body("not json\xff"), "not json\xEF\xBF\xBD");
  EXPECT_EQ(excerpt_ai_response_body(R"({"error":{"code":1}})"), "{\n  \"error\": {\n    \"code\": 1\n  }\n}");
  // Cut at a character boundary at or before byte 4096.
  std::string cyrillic = "a";
  while (cyrillic.size() < 5000) cyrillic += "ж";
  const auto cut = excerpt_ai_response_body(cyrillic);
  ASSERT_TRUE(cut);
  // One byte for "a" plus 2047 two-byte letters makes 4095; the next letter would end at 4097,
  // past the limit.
  EXPECT_EQ(*cut, cyrillic.substr(0, 4095) + "\n… обрезано");
  const std::string json = "[\"" + std::string(5000, 'q') + "\"]";
  // The limit counts the indented text: its opening takes 5 bytes, leaving 4091 letters. The cut
  // marker comes on top of the 4096.
  EXPECT_EQ(*excerpt_ai_response_body(json), "[\n  \"" + std::string(4096 - 5, 'q') + "\n… обрезано");

  // Only the host is kept from the base URL: scheme, port, path and outer spaces are dropped.
  EXPECT_EQ(summarize_ai_provider_test_failure("ai-http-401", 401, std::string("{}"), " https://api.example:8443/v1 "),
            "code=ai-http-401 host=api.example status=401 body={}");
  // Without a scheme the host reads as "unknown", and a missing status or body leaves out its
  // field altogether.
  EXPECT_EQ(
      summarize_ai_provider_test_failure("ai-connectivity-unconfirmed", std::nullopt, std::nullopt, "api.example/v1"),
      "code=ai-connectivity-unconfirmed host=unknown");
}

}  // namespace
}  // namespace voxmerin::ai_command
