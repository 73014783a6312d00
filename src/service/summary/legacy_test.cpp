// The single-call summary: its one request to the local API (stood in by a
// recording fake, so every byte of the body shows), the answers it refuses,
// the streamed road without a JSON client, and one call through our real
// local API over fake-llama-server.
#include "manager/manager.h"
#include "runtime/options/options.h"
#include "service/summary/prompts/prompts.h"
#include "service/summary/service.h"
#include "service/summary/test_api.h"
#include "service/summary/test_util.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace brindell::service::summary {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A chat completion whose message content is content.
std::string Completion(const std::string& content) {
  // The inner braces build one object and the pair around them a list of one, the choices[0] that
  // summarizeLegacy reads. dump() escapes the quotes and newlines in content, so a JSON answer
  // travels as a plain string inside the completion and has to be parsed a second time.
  return base::Json{{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// The object stands in a code fence between two sentences of prose, so parsing works only after
// extractJSONObject has cut it out. Citation index 9 and the outline entry without an anchor make
// the service's own numbering show: the first test expects index 1 and the anchor outline-1.
const std::string kFencedSummary =
    "当然，以下是摘要：\n```json\n"
    R"({"one_liner":"一句话","tldr":["甲"],"detailed":[{"heading":"A","body":"b","citations":[{"index":9,"snippet":"s"}]}],)"
    R"("outline":[{"title":"一"}],"keywords":[{"term":"k","anchor":"sec-1"}]})"
    "\n```\n希望有帮助。";

// "tiny" runs on fake-llama-server under the manager, while the local API
// the service calls is a recording fake.
class SummaryLegacy : public testutil::FakeEngineBehindLocalAPI {
 protected:
  void SetUp() override {
    Build({});
    // The config names the port of api_, which sends the chat request to the recorder; model
    // status and launches still go through llama_.mgr().
    service_ = std::make_unique<SummaryService>("", nullptr, testutil::ConfigWithAPIPort(api_.port()), llama_.mgr(),
                                                nullptr, PipelineConfig{1, 1});
  }
  // The fixed arguments are untidy: blanks around the markdown and the focus, and "long", which is
  // no length the service knows and ends up as "standard". An empty model makes the service choose
  // one itself.
  base::Result<SummaryResponse> Summarize(std::string_view style = "general", std::string_view model = "tiny") {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
    return service_->summarizeLegacy(ctx, "\n  # 标题\n\n正文  \n", style, "long", " 风险 ", model);
  }

  // Declared before service_, so it is destroyed after it: the service never outlives the server
  // it sends to.
  testkit::FakeServer api_;
  std::unique_ptr<SummaryService> service_;
};

TEST_F(SummaryLegacy, SendsOneJSONModeRequestAndDecodesAFencedAnswer) {
  // The delay gives ElapsedMs a floor to be checked against below.
  api_.Respond("POST", "/v1/chat/completions", {.body = Completion(kFencedSummary), .delay = 300ms});
  // Taken outside the call, so this span encloses the one summarizeLegacy measures from just
  // before it sends; that makes took an upper limit for ElapsedMs.
  const auto before = std::chrono::steady_clock::now();
  auto got = Summarize("Study", "");
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(got) << got.error().message();

  ASSERT_EQ(api_.Requests().size(), 1u);
  const testkit::RecordedRequest req = api_.Requests()[0];
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  // Parsed with the order kept: a JSON type that sorts its keys would pass the order check below
  // whatever was sent.
  auto body = base::ParseOrderedJSON(req.body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model", "response_format", "stream",
                                            "temperature", "thinking_enabled"}));
  EXPECT_EQ((*body)["model"], "tiny") << "no model named: the chosen one";
  // Its own bound, held to the context the model runs with.
  auto running = llama_.mgr()->GetModelRuntimeInfo("tiny");
  ASSERT_TRUE(running) << running.error().message();
  // The same rule as legacyMaxTokens: a context of 2048 gives 2048, one of 8192 gives 4096, and an
  // unknown one (0) gives 4096.
  EXPECT_EQ((*body)["max_tokens"], running->ContextSize > 0 ? std::min<std::int64_t>(4096, running->ContextSize) : 4096);
  EXPECT_EQ((*body)["response_format"], base::OrderedJson({{"type", "json_object"}}));
  EXPECT_EQ((*body)["stream"], false);
  EXPECT_EQ((*body)["temperature"], 0.2);
  EXPECT_EQ((*body)["thinking_enabled"], false);
  // summarizeLegacy trims the markdown but hands the focus on as it came, so the match with "风险"
  // also rests on userPrompt dropping the blanks around it. The empty line inside the markdown
  // stays.
  const base::OrderedJson want_messages = {{{"role", "system"}, {"content", systemPrompt("general", "standard")}},
                                           {{"role", "user"}, {"content", userPrompt("风险", "# 标题\n\n正文")}}};
  EXPECT_EQ((*body)["messages"], want_messages) << "Study and long fall back to general and standard";

  EXPECT_EQ(got->OneLiner, "一句话");
  EXPECT_EQ(got->ModelName, "tiny");
  EXPECT_EQ(got->Style, "general");
  ASSERT_EQ(got->Citations.size(), 1u);
  EXPECT_EQ(got->Citations[0].Index, 1) << "citations are numbered afresh";
  EXPECT_EQ(got->Citations[0].Anchor, "sec-1");
  EXPECT_EQ(got->Outline[0].Anchor, "outline-1");
  EXPECT_GE(got->ElapsedMs, 300);
  EXPECT_LE(got->ElapsedMs, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  const base::OrderedJson wire = *got;
  EXPECT_FALSE(wire.contains("metrics"));
  EXPECT_TRUE(wire.contains("elapsed_ms"));
}

TEST_F(SummaryLegacy, RefusedAnswers) {
  struct Case {
    std::string what;
    testkit::Reply reply;
    std::string want_prefix;
    std::string want_part;
  };
  // Longer than the 400 characters truncate keeps, so the quoted body must end in "..."; the 450
  // z's further down do the same for the raw answer.
  const std::string long_body(500, 'e');
  // An empty want_part is found in any message, so those cases check the prefix alone. The case
  // that is no JSON leaves the parser's own wording unchecked.
  const Case cases[] = {
      {"a failing status quotes the body's start",
       {.status = 500, .body = long_body, .content_type = "text/plain"},
       "chat completion failed: status 500 body=" + std::string(400, 'e') + "...",
       ""},
      {"no choices names the answer's error",
       {.body = R"({"choices":[],"error":{"message":"boom"}})"},
       "chat completion returned no choices; error=",
       "boom"},
      {"no choices and no error", {.body = R"({"choices":[]})"}, "chat completion returned no choices; error=<nil>", ""},
      {"an answer that is no JSON", {.body = "not json"}, "decode chat response: ", ""},
      {"content without an object quotes the cut text",
       {.body = Completion(std::string(450, 'z'))},
       "parse summary json: ",
       "(raw=" + std::string(400, 'z') + "...)"},
  };
  for (const Case& c : cases) {
    api_.Respond("POST", "/v1/chat/completions", c.reply);
    auto got = Summarize();
    ASSERT_FALSE(got) << c.what;
    EXPECT_THAT(got.error().message(), StartsWith(c.want_prefix)) << c.what;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want_part)) << c.what;
  }
}

// Each call gets one check further than the one before: no manager, markdown that trims to
// nothing, then a model that cannot be started. The closing count of zero shows that
// ensureChatModelRunning fails ahead of the request.
TEST_F(SummaryLegacy, FailsBeforeAnyRequest) {
  SummaryService unmanaged("", nullptr, nullptr, nullptr, nullptr, PipelineConfig{});
  auto none = unmanaged.summarizeLegacy(base::Context(), "text", "", "", "", "tiny");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "inference manager is not configured");
  auto blank = service_->summarizeLegacy(base::Context(), " \n\t ", "", "", "", "tiny");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "markdown content is empty");
  auto unknown = service_->summarizeLegacy(base::Context(), "text", "", "", "", "no-such-model");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), StartsWith("failed to start summary model no-such-model: "));
  EXPECT_EQ(api_.RequestCount(), 0u);
}

TEST_F(SummaryLegacy, WithoutAJSONClientTheStreamShowsOnlyTheEnd) {
  const SummaryRequest req{.Markdown = "# 标题\n\n正文", .Style = "technical", .ModelName = "tiny"};
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
  api_.Respond("POST", "/v1/chat/completions", {.body = Completion(kFencedSummary)});
  testutil::EventLog events;
  auto got = service_->SummarizeStream(ctx, &events, req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(events.Events(), (std::vector<std::string>{"final", "done"}));
  EXPECT_EQ(got->Style, "technical");
  EXPECT_FALSE(got->Metrics) << "the single call has no stage metrics";
  ASSERT_TRUE(service_->SummarizeStream(ctx, nullptr, req)) << "nobody listening";
  ASSERT_TRUE(service_->Summarize(ctx, req));
  // One request for each of the three successful calls: streamed with a listener, streamed
  // without, and plain.
  EXPECT_EQ(api_.RequestCount(), 3u);

  api_.Respond("POST", "/v1/chat/completions", {.status = 500, .body = "down", .content_type = "text/plain"});
  testutil::EventLog failed_events;
  auto failed = service_->SummarizeStream(ctx, &failed_events, req);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("chat completion failed: status 500"));
  // A failure reaches the caller through the returned error alone; neither "final" nor "done" is
  // sent.
  EXPECT_TRUE(failed_events.Events().empty());
}

TEST_F(SummaryLegacy, ThroughOurLocalAPIOverTheFakeEngine) {
  llama_.Behave({{"reply", kFencedSummary}, {"request_log", requestLog().string()}});
  // Built with config_ in place of the recorder's port: the request passes through the real API to
  // the engine, and what the engine logged is checked.
  SummaryService service("", nullptr, config_, llama_.mgr(), nullptr, PipelineConfig{1, 1});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
  auto got = service.summarizeLegacy(ctx, "# 标题\n\n正文", "technical", "brief", "", "tiny");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->OneLiner, "一句话");
  EXPECT_EQ(got->Style, "technical");
  auto sent = EngineRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["messages"][0]["content"], systemPrompt("technical", "brief"));
}

// The person keeps a longest answer of 24 tokens for the model: it bounds
// their chats, not the single call, which sets its own bound, so a summary
// far longer than 24 tokens still comes back whole.
TEST_F(SummaryLegacy, TheLaunchLongestAnswerLeavesTheCallItsOwnBound) {
  std::string long_words;
  for (int i = 0; i < 40; ++i) long_words += "word" + std::to_string(i) + " ";
  long_words.pop_back();
  llama_.Behave({{"reply", base::Json{{"one_liner", long_words}, {"tldr", {long_words}}}.dump()},
                 {"request_log", requestLog().string()}});
  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  chat->MaxTokens = 24;
  opts.Options = chat;
  // Launched ahead of the summary so that the limit of 24 is in force: startSummaryModel then
  // finds the model running and leaves it alone. Without this step it would launch the model
  // itself, with null options.
  auto launched = llama_.mgr()->LaunchModel(base::Context(), "tiny", &opts);
  ASSERT_TRUE(launched) << launched.error().message();

  SummaryService service("", nullptr, config_, llama_.mgr(), nullptr, PipelineConfig{1, 1});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
  auto got = service.summarizeLegacy(ctx, "# 标题\n\n正文", "general", "brief", "", "tiny");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->OneLiner, long_words);
  auto sent = EngineRequests();
  ASSERT_EQ(sent.size(), 1u);
  const std::int64_t context = launched->ContextSize;
  // A launch limit that leaked into the call would show here as 24.
  EXPECT_EQ(sent[0]["max_tokens"], context > 0 ? std::min<std::int64_t>(4096, context) : 4096) << sent[0].dump();
}

}  // namespace
}  // namespace brindell::service::summary
