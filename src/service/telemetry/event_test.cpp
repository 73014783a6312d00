/*
 * Checks the telemetry helpers that need no network, clock or file, each against fixed inputs and
 * exact results. The tables cover token cleaning, the page URL and the collector endpoint one
 * function at a time. The last test joins two steps as the service does: the event that
 * sanitizeEventInput returns goes into buildOTLPLogsPayload, and the text is compared byte for
 * byte.
 */
#include "service/telemetry/event.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace brindell::service::telemetry {
namespace {

// Punctuation from the allowed set is kept inside a token, even doubled, and goes only at the
// ends. In "chat 模型.start" the space and the two characters are one run and give a single "_",
// while "模型 启动" folds to a lone "_" that is then stripped, leaving nothing.
TEST(CleanEventTokenTest, FoldsTrimsAndCuts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Open Page!! ", "Open_Page"},
      {"!!!", ""},
      {"a..b", "a..b"},
      {"-_.:x:._-", "x"},
      {"模型 启动", ""},
      {"chat 模型.start", "chat_.start"},
      {std::string(70, 'n'), std::string(64, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanEventToken(c.in), c.want) << c.in;
}

TEST(SanitizeEventInputTest, NameCategoryAndOccurredAt) {
  TelemetryEventInput in;
  // "!!!" is not blank, but it folds to "_" and is then stripped, so the emptiness check has to
  // come after the cleaning.
  in.Name = "!!!";
  auto bad = sanitizeEventInput(in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "telemetry event name is empty");

  // The input is reused with Category still empty, which is what yields "general" below.
  in.Name = "app.started";
  in.OccurredAt = " 2026-01-01T00:00:00Z ";
  auto ev = sanitizeEventInput(in);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->category, "general");
  EXPECT_EQ(ev->occurredAt, "2026-01-01T00:00:00Z");
}

TEST(SanitizePropertiesTest, KeysAndValues) {
  // Sensitive keys are not found by a plain substring search: "prompt" and "negative_prompt" go,
  // yet "t2i_prompt" and "has_negative_prompt" stay, as does "username" beside the dropped
  // "user_id". Lists, objects and null have no matching value kind, and "!!!" leaves no key.
  nlohmann::json props = {
      {"t2i_prompt", "a cat"}, {"t2i_prompt_length", 5.0}, {"has_negative_prompt", true}, {"prompt", "x"},
      {"negative_prompt", "x"}, {"user_id", "1"}, {"userId", "1"}, {"context", "x"}, {"input_tokens", 3},
      {"Email", "a@b"}, {"username", "bob"}, {"list", {1, 2}}, {"nothing", nullptr}, {"obj", {{"a", 1}}},
      {"long", std::string(200, 'y')}, {"duration_ms", 1500}, {"padded", "  v  "}, {"!!!", "no key"},
  };
  auto got = sanitizeProperties(props);
  // Comparing the whole key list also catches a property that should have been dropped; the map
  // yields it in byte order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : got) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"duration_ms", "has_negative_prompt", "long", "padded", "t2i_prompt",
                                            "t2i_prompt_length", "username"}));
  EXPECT_EQ(got["long"].stringValue, std::string(120, 'y'));
  EXPECT_EQ(got["padded"].stringValue, "v");
  // Whole numbers from the panel stay numbers of the float kind.
  EXPECT_EQ(got["duration_ms"].kind, telemetryValue::Kind::kDouble);
  EXPECT_EQ(got["duration_ms"].doubleValue, 1500);
  EXPECT_EQ(got["has_negative_prompt"].kind, telemetryValue::Kind::kBool);
}

TEST(SanitizePropertiesTest, KeepsAtMost48AndCutsRunesNotBytes) {
  nlohmann::json props = nlohmann::json::object();
  // 60 acceptable properties exceed the limit by 12; the test fixes how many survive, not which.
  for (int i = 0; i < 60; ++i) props["k" + std::to_string(i)] = i * 1.0;
  EXPECT_EQ(sanitizeProperties(props).size(), 48u);

  std::string chinese;
  // Each of these characters takes three bytes in UTF-8, so 120 kept characters are 360 bytes. A
  // cut at 120 bytes would keep only 40 of them.
  for (int i = 0; i < 130; ++i) chinese += "图";
  auto got = sanitizeProperties({{"caption", chinese}});
  EXPECT_EQ(got["caption"].stringValue.size(), 120u * 3);
}

TEST(PageURLTest, Table) {
  auto text = [](std::string s) {
    telemetryValue v;
    v.stringValue = std::move(s);
    return v;
  };
  // A value of the wrong kind must count as absent: with a numeric "mode" the URL is built from
  // "menu" alone, and a numeric "page.url" gives way to "page_url".
  telemetryValue number;
  number.kind = telemetryValue::Kind::kDouble;
  struct Case {
    std::map<std::string, telemetryValue> props;
    std::string want;
  } cases[] = {
      {{{"mode", text("/work/")}, {"menu", text("chat")}}, "/work/chat"},
      {{{"mode", text("work")}, {"menu", text("/chat/")}}, "/work/chat"},
      {{{"mode", text("work")}}, "/work"},
      {{{"menu", text("chat")}, {"mode", number}}, "/chat"},
      {{{"page.url", text("/x")}, {"page_url", text("/y")}, {"mode", text("m")}}, "/x"},
      {{{"page.url", number}, {"page_url", text("/y")}}, "/y"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pageURL(c.props), c.want) << c.want;
}

// Query and fragment are dropped and the path is kept, so "/otel/" becomes "/otel/v1/logs". An
// address that already ends in the route is returned as given, trailing slash included. The empty
// results matter because the service turns telemetry off on them.
TEST(NormalizeOTLPLogEndpointTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://127.0.0.1:4318", "http://127.0.0.1:4318/v1/logs"},
      {" https://otel.example/ ", "https://otel.example/v1/logs"},
      {"https://otel.example/otel/?token=1#frag", "https://otel.example/otel/v1/logs"},
      {"https://otel.example/x/v1/logs/", "https://otel.example/x/v1/logs/"},
      {"https://otel.example/v1/logs", "https://otel.example/v1/logs"},
      {"127.0.0.1:4318", ""},
      {"otel.example:4318", ""},
      {"http:///v1/logs", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeOTLPLogEndpoint(c.in), c.want) << c.in;
}

TEST(HashUserIDTest, SaltedTrimmedAndBlank) {
  // Salt and id are joined without a separator, so changing either the order or the trimming
  // changes every user's hash.
  EXPECT_EQ(hashUserID("salt-of-14-chr", " 42 "), base::Sha256Hex("salt-of-14-chr42"));
  EXPECT_EQ(hashUserID("salt-of-14-chr", "  "), "");
}

TEST(BuildOTLPLogsPayloadTest, ExactDocument) {
  TelemetryEventInput in;
  in.Name = "capability.submit.succeeded";
  in.Category = "capability";
  // "mode" and "menu" build page.url and still appear as attributes of their own. The two "spoof"
  // values must not reach the document, where trace_id and user.name come from the record context.
  in.Properties = {{"mode", "/work/"}, {"menu", "chat"}, {"duration_ms", 1500}, {"interactive", false},
                   {"trace_id", "spoof"}, {"user.name", "spoof"}, {"zeta", 0.25}, {"Alpha", "\"q\""}};
  auto ev = sanitizeEventInput(in);
  ASSERT_TRUE(ev);
  // The fields are filled by position, so a member added in the middle of RecordContext shifts the
  // values after it. The blank environment must come out as "prod".
  RecordContext rc{"v0.6.0-0-g744c9039", " ", "tolv", "h", "session-1", 1700000000123456789};
  const std::string want =
      R"({"resourceLogs":[{"resource":{"attributes":[)"
      R"({"key":"service.name","value":{"stringValue":"brindell"}},)"
      R"({"key":"service.version","value":{"stringValue":"v0.6.0-0-g744c9039"}},)"
      R"({"key":"deployment.environment","value":{"stringValue":"prod"}}]},)"
      R"("scopeLogs":[{"scope":{"name":"brindell-analytics","version":"v0.6.0-0-g744c9039"},)"
      R"("logRecords":[{"timeUnixNano":"1700000000123456789","severityText":"INFO",)"
      R"("body":{"stringValue":"capability.submit.succeeded"},"attributes":[)"
      R"({"key":"event.domain","value":{"stringValue":"brindell"}},)"
      R"({"key":"event.name","value":{"stringValue":"capability.submit.succeeded"}},)"
      R"({"key":"event.category","value":{"stringValue":"capability"}},)"
      R"({"key":"user.id","value":{"stringValue":"h"}},)"
      R"({"key":"user.name","value":{"stringValue":"h"}},)"
      R"({"key":"qelt.version","value":{"stringValue":"v0.6.0-0-g744c9039"}},)"
      R"({"key":"qelt.channel","value":{"stringValue":"tolv"}},)"
      R"({"key":"page.url","value":{"stringValue":"/work/chat"}},)"
      R"({"key":"trace_id","value":{"stringValue":"session-1"}},)"
      R"({"key":"Alpha","value":{"stringValue":"\"q\""}},)"
      R"({"key":"duration_ms","value":{"doubleValue":1500}},)"
      R"({"key":"interactive","value":{"boolValue":false}},)"
      R"({"key":"menu","value":{"stringValue":"chat"}},)"
      R"({"key":"mode","value":{"stringValue":"/work/"}},)"
      R"({"key":"zeta","value":{"doubleValue":0.25}}]}]}]}]})";
  // Text is compared, not parsed JSON, because a parsed comparison would not notice a changed
  // field order. "Alpha" precedes "duration_ms" since upper-case letters sort first by byte.
  EXPECT_EQ(buildOTLPLogsPayload(*ev, rc), want);
  EXPECT_TRUE(nlohmann::json::accept(want));
}

}  // namespace
}  // namespace brindell::service::telemetry
