// The stream translation over fixed upstream bytes: the exact event order and
// payloads, the upstream's odd lines, and what ends a stream early.
#include "api/anthropic/stream.h"

#include "net/client/sse.h"
#include "testing/common/sse_events.h"
#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace brindell::api::anthropic {
namespace {

using base::Json;

using Event = testkit::NamedEvent;

// Splits what the translation wrote into its events, checking the framing.
std::vector<Event> Events(const std::string& written) {
  // ParseNamedEvents gives either the events or an error that says where the framing broke. A
  // framing error fails the test through ADD_FAILURE, because the ASSERT macros need a void
  // function, and the empty list returned then makes the caller's comparison of event names fail
  // as well.
  auto events = testkit::ParseNamedEvents(written);
  if (!events) {
    ADD_FAILURE() << events.error().message();
    return {};
  }
  // The list lives inside the result object, so a plain return of *events would copy it; the move
  // hands it over.
  return std::move(*events);
}

std::vector<std::string> Names(const std::vector<Event>& events) { return testkit::EventNames(events); }

// What one run leaves behind: the returned status, the events parsed from the bytes written, and
// the recorder's flush count. Events are parsed for a failed run too, as the tests of broken
// streams look at what was sent before the failure.
struct Translation {
  base::Status status;
  std::vector<Event> events;
  int flushes = 0;
};

// Runs the translation once over a complete upstream held in memory. Tests that need a writer or
// an upstream that fails midway call streamOpenAItoAnthropic themselves instead.
Translation Translate(const std::string& upstream, const base::Context& ctx = base::Context(),
                      std::vector<std::string> stops = {}) {
  MessagesRequest req;
  // Differs from the "engine-model" of the chunks, so that a test can tell whether the reported
  // model came from the upstream or fell back to the request.
  req.Model = "asked";
  req.StopSequences = std::move(stops);
  testkit::ResponseRecorder w;
  auto body = net::StringBody(upstream);
  Translation run;
  run.status = streamOpenAItoAnthropic(ctx, w, *body, req);
  run.events = Events(w.body);
  run.flushes = w.flushes;
  return run;
}

// One server-sent event as the engine frames it: a data line, then the blank line that ends the
// event.
std::string Chunk(const Json& j) { return "data: " + j.dump() + "\n\n"; }

// content and finish are Json rather than strings so that a case can pass null, an array or
// another wrong kind. With finish left out, the chunk carries "finish_reason": null, which is a
// chunk in mid-answer. The doubled braces around the choice make an array holding one object.
Json TextChunk(const std::string& id, const Json& content, const Json& finish = nullptr) {
  return {{"id", id},
          {"model", "engine-model"},
          {"object", "chat.completion.chunk"},
          {"choices", {{{"index", 0}, {"delta", {{"content", content}}}, {"finish_reason", finish}}}}};
}

// The names for an answer of exactly two text deltas; an upstream giving another number of deltas
// needs its own list.
const std::vector<std::string> kOrder = {"message_start", "content_block_start", "content_block_delta",
                                         "content_block_delta", "content_block_stop", "message_delta",
                                         "message_stop"};

// Walks one ordinary stream from end to end. Five chunks come before "[DONE]", yet only "Hel" and
// "lo" become deltas: the role chunk has null content, the finishing chunk has empty text, and the
// usage chunk has no choices.
TEST(StreamOpenAIToAnthropic, TranslatesChunksIntoTheEventSequence) {
  Json role = {{"id", "chatcmpl-7"},
               {"model", "engine-model"},
               {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", nullptr}}}}}}};
  // The counts come in a chunk of their own after the finish reason, so message_delta has to wait
  // for the end of the stream. That is why message_start below still shows 0 and 0 while
  // message_delta shows 11 and 2.
  Json usage = {{"id", "chatcmpl-7"},
                {"choices", Json::array()},
                {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 2}, {"total_tokens", 13}}}};
  // The comment line between the chunks must leave no trace, and the chunk after "[DONE]" must not
  // be translated. The finish reason "length" comes out as "max_tokens".
  Translation run = Translate(Chunk(role) + Chunk(TextChunk("chatcmpl-7", "Hel")) + ": keep-alive comment\n\n" +
                      Chunk(TextChunk("chatcmpl-7", "lo")) + Chunk(TextChunk("chatcmpl-7", "", "length")) +
                      Chunk(usage) + "data: [DONE]\n\n" + Chunk(TextChunk("chatcmpl-7", "after done")));
  ASSERT_TRUE(run.status) << run.status.error().message();
  // ASSERT and not EXPECT, since the checks below index the events by position and would read past
  // the end of a shorter list.
  ASSERT_EQ(Names(run.events), kOrder);
  // Members come in the lexical order of their keys, byte for byte.
  EXPECT_EQ(run.events[0].raw,
            R"({"message":{"content":[],"id":"msg_chatcmpl-7","model":"engine-model","role":"assistant",)"
            R"("stop_reason":null,"stop_sequence":null,"type":"message","usage":{"input_tokens":0,"output_tokens":0}},)"
            R"("type":"message_start"})");
  EXPECT_EQ(run.events[1].raw, R"({"content_block":{"text":"","type":"text"},"index":0,"type":"content_block_start"})");
  EXPECT_EQ(run.events[2].raw, R"({"delta":{"text":"Hel","type":"text_delta"},"index":0,"type":"content_block_delta"})");
  EXPECT_EQ(run.events[3].data["delta"]["text"], "lo");
  EXPECT_EQ(run.events[4].raw, R"({"index":0,"type":"content_block_stop"})");
  EXPECT_EQ(run.events[5].raw,
            R"({"delta":{"stop_reason":"max_tokens","stop_sequence":null},"type":"message_delta",)"
            R"("usage":{"input_tokens":11,"output_tokens":2}})");
  EXPECT_EQ(run.events[6].raw, R"({"type":"message_stop"})");
  // Seven events, seven flushes: without a flush after each, a client could receive the text in
  // bursts instead of as it is generated.
  EXPECT_EQ(run.flushes, 7) << "every event is flushed";
}

// Each case must end in message_stop with an ok status, however strange its lines are. In the
// third case the skipped chunks carry a finish reason of "length" and counts of 99; the expected
// "end_turn" and zeros show that nothing at all is taken from a skipped chunk.
TEST(StreamOpenAIToAnthropic, OddUpstreamsStillGiveAWholeSequence) {
  struct Case {
    std::string name;
    std::string upstream;
    std::vector<std::string> texts;  // the text deltas
    std::string stop_reason;
    Json usage;
    std::string id_prefix;
  } cases[] = {
      {"only [DONE]", "data: [DONE]\n\n", {}, "end_turn", {{"input_tokens", 0}, {"output_tokens", 0}}, "msg_stream_"},
      {"no blank after data:, CRLF lines",
       "data:" + TextChunk("msg_abc", "A").dump() + "\r\n\r\n" + "data:" + TextChunk("msg_abc", "B", "tool_calls").dump() +
           "\r\n" + "data:[DONE]\r\n",
       {"A", "B"}, "tool_use", {{"input_tokens", 0}, {"output_tokens", 0}}, "msg_abc"},
      {"a delta content that is neither text nor null skips the chunk whole",
       Chunk(TextChunk("c1", "ok")) + Chunk(TextChunk("c1", Json::array({"x"}), "length")) +
           Chunk({{"choices", {{{"delta", {{"content", 5}}}}}},
                  {"usage", {{"prompt_tokens", 99}, {"completion_tokens", 99}}}}) +
           "data: {not json\n\n" + Chunk(TextChunk("c1", "", "stop")) + "data: [DONE]\n\n",
       {"ok"}, "end_turn", {{"input_tokens", 0}, {"output_tokens", 0}}, "msg_c1"},
      {"a last chunk with only usage reports its counts",
       Chunk(TextChunk("c2", "hi", "stop")) +
           Chunk({{"choices", Json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 1}}}}) +
           "data: [DONE]\n\n",
       {"hi"}, "end_turn", {{"input_tokens", 5}, {"output_tokens", 1}}, "msg_c2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Translation run = Translate(c.upstream);
    ASSERT_TRUE(run.status) << run.status.error().message();
    // The expected names are built from the number of texts: a case without text still opens and
    // closes its content block, giving five events, and one with "A" and "B" gives seven.
    std::vector<std::string> want = {"message_start", "content_block_start"};
    for (std::size_t i = 0; i < c.texts.size(); ++i) want.push_back("content_block_delta");
    for (const char* tail : {"content_block_stop", "message_delta", "message_stop"}) want.push_back(tail);
    ASSERT_EQ(Names(run.events), want);
    // The deltas start at index 2, behind message_start and content_block_start.
    for (std::size_t i = 0; i < c.texts.size(); ++i) EXPECT_EQ(run.events[2 + i].data["delta"]["text"], c.texts[i]);
    const Json& message = run.events[0].data["message"];
    // rfind with position 0 tests for a prefix. An engine id "c1" becomes "msg_c1", while
    // "msg_abc" must not turn into "msg_msg_abc", which would fail this check. With no engine id
    // at all only the "msg_stream_" start is fixed, so the rest is not compared.
    EXPECT_EQ(message["id"].get<std::string>().rfind(c.id_prefix, 0), 0u) << message["id"];
    // The cases without text are also those without any chunk, so the model there can only come
    // from the request.
    EXPECT_EQ(message["model"], c.texts.empty() ? "asked" : "engine-model");
    // message_delta is the last event but one, whatever the number of deltas before it.
    const Json& delta = run.events[run.events.size() - 2].data;
    EXPECT_EQ(delta["delta"]["stop_reason"], c.stop_reason);
    EXPECT_EQ(delta["usage"], c.usage);
  }
}

// The end of llama-server's stream with the usage chunk and its stop report
// asked for: the report rides on the first of the final chunks.
std::string LlamaServerEnd(const std::string& last_text, const Json& report) {
  // The report sits on the chunk with the last text, while "finish_reason": "stop" comes one chunk
  // later and the usage after that. The translation therefore has to keep the report until it
  // writes message_delta.
  Json last = TextChunk("chatcmpl-9", last_text);
  // A null report leaves the key out altogether, which stands for an engine that sends no report,
  // not for one that sends an empty one.
  if (!report.is_null()) last[kStopReportKey] = report;
  Json usage = {{"id", "chatcmpl-9"},
                {"model", "engine-model"},
                {"choices", Json::array()},
                {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 4}, {"total_tokens", 15}}}};
  return Chunk(last) + Chunk(TextChunk("chatcmpl-9", "", "stop")) + Chunk(usage) + "data: [DONE]\n\n";
}

// The upstream's finish reason is "stop" in all four cases, so only the report can tell a matched
// stop sequence from a natural end. In the third case "One E" and "ND" join to "One END", ending
// like the requested "END", and the answer must still be "end_turn" with no stop sequence.
TEST(StreamOpenAIToAnthropic, TheFinalDeltaCarriesTheUsageAndTheStopSequenceThatMatched) {
  const std::vector<std::string> stops = {"END", "###"};
  struct Case {
    std::string name;
    std::string upstream;
    std::vector<std::string> stops;
    Json stop_sequence;
  } cases[] = {
      {"llama-server names the word it stopped on",
       Chunk(TextChunk("chatcmpl-9", "One")) +
           LlamaServerEnd(" two", {{"stop_type", "word"}, {"stopping_word", "###"}}),
       stops, "###"},
      {"an end of sequence names none",
       Chunk(TextChunk("chatcmpl-9", "One")) + LlamaServerEnd(" END", {{"stop_type", "eos"}, {"stopping_word", ""}}),
       stops, nullptr},
      // An upstream that reports nothing: a text that ends like a stop
      // sequence is the model's own, as an engine cuts the one it stopped on.
      {"no report names none, whatever the text ends with",
       Chunk(TextChunk("chatcmpl-9", "One E")) + LlamaServerEnd("ND", nullptr), stops, nullptr},
      {"none asked", Chunk(TextChunk("chatcmpl-9", "One")) + LlamaServerEnd(" END", nullptr), {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Translation run = Translate(c.upstream, base::Context(), c.stops);
    ASSERT_TRUE(run.status) << run.status.error().message();
    ASSERT_GE(run.events.size(), 2u);
    const Json& delta = run.events[run.events.size() - 2].data;
    ASSERT_EQ(delta["type"], "message_delta");
    EXPECT_EQ(delta["delta"]["stop_sequence"], c.stop_sequence);
    // The two members go together: a named sequence requires the reason "stop_sequence", and null
    // requires "end_turn".
    EXPECT_EQ(delta["delta"]["stop_reason"], c.stop_sequence.is_null() ? "end_turn" : "stop_sequence");
    EXPECT_EQ(delta["usage"], Json({{"input_tokens", 11}, {"output_tokens", 4}}));
  }
}

// Accepts writes until it has taken limit of them.
class FailingWriter : public testkit::ResponseRecorder {
 public:
  explicit FailingWriter(int limit) : limit_(limit) {}
  base::Status Write(std::string_view d) override {
    // The count goes up on refused writes too, so once the limit is reached no later write
    // succeeds. With a limit of 2, the first two writes are recorded and the third fails.
    if (writes_++ >= limit_) return base::Err("client went away");
    return ResponseRecorder::Write(d);
  }

 private:
  int limit_;
  int writes_ = 0;
};

// Complete, this upstream would give seven events, one write each. The limits make a different
// write fail: 0 message_start, 2 the first delta, 3 the second delta, 5 message_delta.
TEST(StreamOpenAIToAnthropic, AWriteErrorOrAnEndedRequestStopsWithoutMessageStop) {
  const std::string upstream = Chunk(TextChunk("c", "a")) + Chunk(TextChunk("c", "b")) + "data: [DONE]\n\n";
  MessagesRequest req;
  for (int limit : {0, 2, 3, 5}) {
    FailingWriter w(limit);
    auto body = net::StringBody(upstream);
    auto st = streamOpenAItoAnthropic(base::Context(), w, *body, req);
    ASSERT_FALSE(st) << "limit " << limit;
    EXPECT_EQ(st.error().message(), "client went away");
    EXPECT_EQ(w.body.find("message_stop"), std::string::npos);
  }

  // The context is canceled before the translation starts, so the result is the cancel error and
  // no event whatever, not even an "error" event.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  Translation run = Translate(upstream, ctx);
  ASSERT_FALSE(run.status);
  EXPECT_TRUE(base::Is(run.status.error(), base::kCanceledCode));
  EXPECT_TRUE(run.events.empty());
}

// An upstream whose read fails after some lines.
class BrokenBody : public net::BodyReader {
 public:
  explicit BrokenBody(std::string first) : first_(std::move(first)) {}
  // Hands out the stored bytes in pieces of at most n, then fails on the next call. It never
  // signals an ordinary end, so the reader can only stop on the error.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (first_.empty()) return base::Err("connection reset by peer");
    const std::size_t k = std::min(n, first_.size());
    first_.copy(buf, k);
    first_.erase(0, k);
    return k;
  }

 private:
  std::string first_;
};

// The limit counts the whole line with its "data: " prefix of 6 bytes but without the line feed: 6
// + 65530 is 65536 and passes, 6 + 65531 is 65537 and does not. The accepted line is not JSON, so
// it is skipped and "b" still arrives.
TEST(StreamOpenAIToAnthropic, AnUpstreamLineOver64KiBEndsTheStream) {
  const std::string before = Chunk(TextChunk("c", "a"));
  const std::string after = Chunk(TextChunk("c", "b")) + "data: [DONE]\n\n";
  struct Case {
    const char* name;
    std::string line;
    bool ends;
  } cases[] = {
      {"a line of 64 KiB is taken", "data: " + std::string(64 * 1024 - 6, 'x') + "\n", false},
      {"one byte more ends the stream", "data: " + std::string(64 * 1024 - 5, 'x') + "\n", true},
      {"and so does a line of a megabyte", "data: " + std::string(1 << 20, 'x') + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Translation run = Translate(before + c.line + after);
    // Only the delta texts are gathered, which shows how far the translation got: "a" comes before
    // the long line and "b" after it.
    std::vector<std::string> texts;
    for (const Event& e : run.events) {
      if (e.name == "content_block_delta") texts.push_back(e.data["delta"]["text"]);
    }
    if (!c.ends) {
      ASSERT_TRUE(run.status) << run.status.error().message();
      EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
      continue;
    }
    ASSERT_FALSE(run.status);
    EXPECT_TRUE(base::Is(run.status.error(), net::kLineTooLongCode)) << run.status.error().message();
    EXPECT_EQ(texts, std::vector<std::string>{"a"});
    EXPECT_EQ(Names(run.events).back(), "error") << "no message_stop";
  }
}

// An answer the engine did not finish ends with the dialect's error event,
// never with the message_stop of a whole one, and counts what it had.
TEST(StreamOpenAIToAnthropic, AnAnswerTheEngineDidNotFinishEndsWithTheErrorEvent) {
  // The line feeds stand in a separate ordinary literal, because "\n" inside a raw string would
  // stay a backslash and a letter.
  const std::string engine_error =
      R"(data: {"error":{"code":500,"message":"Context size has been exceeded.","type":"server_error"}})" "\n\n";
  const Json usage_chunk = {{"choices", Json::array()},
                            {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 3}, {"total_tokens", 10}}}};
  // Without counts from the engine, the error event's output_tokens equals the number of deltas
  // sent, so "a" and "b" give 2. Once a usage chunk has come, its counts win: one delta, but 7 and
  // 3 reported. A stream that finishes normally does not fall back on the deltas in this way, as
  // the zeros in the odd-upstream cases show.
  struct Case {
    std::string name;
    std::string upstream;
    std::vector<std::string> texts;
    std::string message;  // in the error's message
    Json usage;
  } cases[] = {
      {"the engine's error event after two deltas",
       Chunk(TextChunk("c", "a")) + Chunk(TextChunk("c", "b")) + engine_error + "data: [DONE]\n\n",
       {"a", "b"}, "the engine failed before the answer was complete: Context size has been exceeded.",
       {{"input_tokens", 0}, {"output_tokens", 2}}},
      {"the engine's error before anything", engine_error, {}, "Context size has been exceeded.",
       {{"input_tokens", 0}, {"output_tokens", 0}}},
      {"an end without [DONE], the engine's usage kept", Chunk(TextChunk("c", "a")) + Chunk(usage_chunk), {"a"},
       "broke off before the answer was complete", {{"input_tokens", 7}, {"output_tokens", 3}}},
      {"nothing at all", "", {}, "broke off", {{"input_tokens", 0}, {"output_tokens", 0}}},
      {"a [DONE] without its line feed is no end marker", Chunk(TextChunk("c", "a")) + "data: [DONE]", {"a"},
       "broke off", {{"input_tokens", 0}, {"output_tokens", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Translation run = Translate(c.upstream);
    ASSERT_FALSE(run.status);
    std::vector<std::string> want;
    // When the failure comes before any text, the error event stands alone, without a
    // message_start. After some text it follows the last delta directly, with no
    // content_block_stop between.
    if (!c.texts.empty()) want = {"message_start", "content_block_start"};
    for (std::size_t i = 0; i < c.texts.size(); ++i) want.push_back("content_block_delta");
    want.push_back("error");
    ASSERT_EQ(Names(run.events), want);
    const Json& error = run.events.back().data;
    EXPECT_EQ(error["type"], "error");
    EXPECT_EQ(error["error"]["type"], "api_error");
    // A substring is enough, as some cases give only the part of the message that matters to them.
    EXPECT_NE(error["error"]["message"].get<std::string>().find(c.message), std::string::npos) << error;
    EXPECT_EQ(error["usage"], c.usage);
  }
}

// The caller gets the read error with its message unchanged, while the client gets it inside the
// text of the error event. The chunk read before the failure must still have been delivered.
TEST(StreamOpenAIToAnthropic, AnUpstreamReadErrorIsReturnedAfterAnErrorEvent) {
  testkit::ResponseRecorder w;
  BrokenBody body(Chunk(TextChunk("c", "a")));
  auto st = streamOpenAItoAnthropic(base::Context(), w, body, MessagesRequest{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection reset by peer");
  auto events = Events(w.body);
  EXPECT_EQ(Names(events), (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                                     "error"}));
  const Json& error = events.back().data;
  EXPECT_EQ(error["type"], "error");
  EXPECT_EQ(error["error"]["type"], "api_error");
  EXPECT_NE(error["error"]["message"].get<std::string>().find("connection reset by peer"), std::string::npos);
}

}  // namespace
}  // namespace brindell::api::anthropic
