/*
 * Checks streamed answers from the HTTP body to the records a caller sees, with a fake server that
 * plays scripted chunks. Most tests go through Stream or Generate, which collect the complete
 * answer; those about overlap, a full queue or cancelling call GenerateContent and read step by
 * step, to control when the reader takes records or leaves. An answer gives partial records and
 * then either one merged record or one error record, and an end marker with no chunk before it
 * gives nothing. Timings are also stashed by response id outside the client, so tests that pop
 * them use ids of their own.
 */
#include "agent/models/llamacpp/model.h"

#include "agent/models/llamacpp/test_util.h"
#include "testing/common/wait.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace brindell::agent::models::llamacpp {
namespace {

using base::Json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Builds the JSON of one chunk with a single choice. The extra braces round the choice make
// "choices" an array holding one object; with one pair fewer, nlohmann would read the pairs as an
// object. A null finish leaves "finish_reason" out altogether.
std::string Chunk(const Json& delta, const Json& finish = nullptr, const Json& extra = Json::object()) {
  Json c = {{"id", "s1"}, {"model", "m"}, {"created", 5}, {"choices", {{{"index", 0}, {"delta", delta}}}}};
  if (!finish.is_null()) c["choices"][0]["finish_reason"] = finish;
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c.dump();
}

// Plays the events as one streamed response and returns all records of the answer. done says
// whether the end marker follows the events; without it the body just ends.
std::vector<am::Response> Stream(testkit::FakeServer& fake, std::vector<std::string> events, bool done = true,
                                 std::vector<Option> opts = {}) {
  fake.RespondSSE("POST", "/v1/chat/completions", {.events = std::move(events), .done = done});
  return Generate(*ClientFor(fake, std::move(opts)), UserRequest("x", true));
}

TEST(StreamTest, TextChunksThenFinalWithTheWholeContent) {
  // With the marker or without it the result is the same, because the "stop" reason alone already
  // makes the answer whole.
  for (bool done_marker : {true, false}) {
    SCOPED_TRACE(done_marker);
    testkit::FakeServer fake;
    auto out = Stream(fake,
                      {Chunk({{"role", "assistant"}}), Chunk({{"content", "A"}}), Chunk({{"content", "B"}}),
                       Chunk({{"content", "C"}}), Chunk(Json::object(), "stop")},
                      done_marker);
    ASSERT_EQ(out.size(), 5u);  // the role-only chunk gives none
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(out[i].is_partial);
      EXPECT_FALSE(out[i].done);
      EXPECT_EQ(out[i].object, "chat.completion.chunk");
      // The reader sets the role on each partial; the text chunks here do not carry one.
      EXPECT_EQ(out[i].choices[0].delta.role, "assistant");
    }
    EXPECT_EQ(out[0].choices[0].delta.content, "A");
    // This partial has no text and is given out only because its chunk carries a finish reason.
    EXPECT_EQ(out[3].choices[0].delta.content, "");
    EXPECT_EQ(out[3].choices[0].finish_reason, "stop");
    const auto& fin = out[4];
    EXPECT_EQ(fin.object, "chat.completion");
    EXPECT_FALSE(fin.is_partial);
    EXPECT_TRUE(fin.done);
    EXPECT_EQ(fin.id, "s1");
    EXPECT_EQ(fin.choices[0].message.content, "ABC");
    EXPECT_EQ(fin.choices[0].finish_reason, "stop");
    auto body = fake.Requests()[0].JSON();
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"], Json::parse(R"({"include_usage":true})"));
    EXPECT_EQ(fake.Requests()[0].header.Get("Accept"), "text/event-stream");
  }
}

TEST(StreamTest, OnlyDataLinesWithTheSpaceCount) {
  testkit::FakeServer fake;
  // Traced line by line: the comment, the "data:" without a space and the "event:" line lack the
  // "data: " prefix and are passed over; "{not json" does not parse and is skipped; a bare "data:
  // " has an empty payload. "reasoning" is read where "reasoning_content" is missing. The end
  // marker stops the reading, so the text after it is never seen. That leaves two partials and the
  // final record.
  fake.RespondStream("POST", "/v1/chat/completions",
                     {.chunks = {": keep-alive\n\n", "data:" + Chunk({{"content", "no space"}}) + "\n\n",
                                 "event: x\r\ndata: {not json\r\n\r\n", "data: \n",
                                 "data: " + Chunk({{"reasoning", "think"}}) + "\r\n",
                                 "data: " + Chunk({{"content", "ok"}}) + "\n", "data: [DONE]\n",
                                 "data: " + Chunk({{"content", "after the end"}}) + "\n"},
                      .content_type = "text/event-stream"});
  auto out = Generate(*ClientFor(fake), UserRequest("x", true));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].choices[0].delta.reasoning_content, "think");
  EXPECT_EQ(out[1].choices[0].delta.content, "ok");
  EXPECT_EQ(out[2].choices[0].message.content, "ok");
  EXPECT_EQ(out[2].choices[0].message.reasoning_content, "think");
}

TEST(StreamTest, KeepAlivesOnlyGiveNothingUntilTheEndMarker) {
  testkit::FakeServer fake;
  fake.RespondStream("POST", "/v1/chat/completions",
                     {.chunks = {": ping\n\n", ": ping\n\n", "data: [DONE]\n\n"}, .content_type = "text/event-stream"});
  // The marker means the answer was not cut short, but with no chunk there is nothing to merge, so
  // no final record is made. The same body without the marker would end in a stream error.
  EXPECT_TRUE(Generate(*ClientFor(fake), UserRequest("x", true)).empty());
}

// Builds one tool-call fragment. A null argument leaves its member out, while an empty text keeps
// the member with an empty value; the merge treats both as "nothing new".
Json Frag(const Json& index, const char* id, const char* name, const char* args) {
  Json f = Json::object();
  if (!index.is_null()) f["index"] = index;
  if (id) f["id"] = id;
  Json fn = Json::object();
  if (name) fn["name"] = name;
  if (args) fn["arguments"] = args;
  f["function"] = fn;
  return f;
}

std::string ToolChunk(std::vector<Json> frags) { return Chunk({{"tool_calls", frags}}); }

TEST(StreamTest, ToolCallFragmentsMergeByIndex) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::vector<std::tuple<std::string, std::string, std::string>> want;  // id, name, arguments
  };
  // Fragments are gathered by index in an ordered map. Arguments are appended, so the pieces {"q":
  // and 1} become {"q":1}, while a later non-empty id or name replaces the earlier one. Index 1
  // arriving before index 0 still comes out second, and a missing index counts as 0.
  std::vector<Case> cases = {
      {"one call in pieces",
       {ToolChunk({Frag(0, "c1", "lookup", "")}), ToolChunk({Frag(0, nullptr, nullptr, "{\"q\":")}),
        ToolChunk({Frag(0, nullptr, nullptr, "1}")})},
       {{"c1", "lookup", "{\"q\":1}"}}},
      {"interleaved indexes come out in order",
       {ToolChunk({Frag(1, "b", "second", "{}")}), ToolChunk({Frag(0, "a", "first", "{}")})},
       {{"a", "first", "{}"}, {"b", "second", "{}"}}},
      {"no index joins index 0, the last name wins",
       {ToolChunk({Frag(nullptr, "x", "one", "{")}), ToolChunk({Frag(nullptr, nullptr, "two", "}")})},
       {{"x", "two", "{}"}}},
      {"an id alone is no call", {ToolChunk({Frag(0, "only-id", nullptr, nullptr)})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeServer fake;
    auto out = Stream(fake, c.events);
    ASSERT_EQ(out.size(), 1u);  // tool deltas are not shown: no partials
    const auto& fin = out[0];
    const auto& calls = fin.choices[0].message.tool_calls;
    // An entry with neither a name nor arguments is dropped, so the id-only case wants no calls.
    ASSERT_EQ(calls.size(), c.want.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].id, std::get<0>(c.want[i]));
      EXPECT_EQ(calls[i].function.name, std::get<1>(c.want[i]));
      EXPECT_EQ(calls[i].function.arguments, std::get<2>(c.want[i]));
      // No fragment gives a type, so this is the default.
      EXPECT_EQ(calls[i].type, "function");
    }
    // A final record that holds tool calls is not marked done.
    EXPECT_EQ(fin.done, calls.empty());
    // The chunks carry no finish reason, so it is derived from whether any calls were merged.
    EXPECT_EQ(fin.choices[0].finish_reason, calls.empty() ? "stop" : "tool_calls");
  }
}

TEST(StreamTest, ShownToolDeltasCarryTheFragment) {
  testkit::FakeServer fake;
  auto out = Stream(fake, {ToolChunk({Frag(0, nullptr, "lookup", "{}")})}, true, {WithShowToolCallDelta(true)});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[0].choices[0].delta.tool_calls.size(), 1u);
  // The fragment has no id, so one is made from its index. The partial and the merged answer must
  // make the same one, or a caller could not match them.
  EXPECT_EQ(out[0].choices[0].delta.tool_calls[0].id, "auto_call_0");
  EXPECT_EQ(out[1].choices[0].message.tool_calls[0].id, "auto_call_0");
}

TEST(StreamTest, FinishReasonSurvivesAUsageOnlyLastChunk) {
  testkit::FakeServer fake;
  // Its choices array is empty, so it gives no partial and leaves the finish reason alone. The
  // reader must go on past "length" to meet it, or the usage would be lost.
  Json usage_only = {{"id", "s1"},
                     {"choices", Json::array()},
                     {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  auto out = Stream(fake, {Chunk({{"content", "cut"}}), Chunk(Json::object(), "length"), usage_only.dump()});
  // "cut", the finish chunk and the final record.
  ASSERT_EQ(out.size(), 3u);
  const auto& fin = out.back();
  EXPECT_EQ(fin.choices[0].finish_reason, "length");
  ASSERT_TRUE(fin.usage);
  EXPECT_EQ(fin.usage->total_tokens, 15);
}

TEST(StreamTest, UsageTimingsAndTimeToFirstToken) {
  testkit::FakeServer fake;
  fake.Handle("POST", "/v1/chat/completions", [](net::ResponseWriter& w, net::Request& r) {
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Flush();
    // The headers are already flushed, and the client starts its clock when they arrive, so this
    // pause falls inside the measured time. It ends early if the client leaves.
    if (r.ctx.WaitFor(300ms)) return;
    Json last = {{"id", "ttft-1"},
                 {"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}},
                 {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}},
                 {"timings", {{"cache_n", 8}, {"prompt_n", 2}, {"predicted_n", 5}}}};
    (void)w.Write("data: " + Chunk({{"content", "hi"}}) + "\n\ndata: " + last.dump() + "\n\ndata: [DONE]\n\n");
  });
  auto m = ClientFor(fake);
  auto out = Generate(*m, UserRequest("x", true));
  ASSERT_EQ(out.size(), 3u);
  const auto& fin = out.back();
  ASSERT_TRUE(fin.usage);
  // The usage member says nothing about cached tokens; the 8 comes from cache_n in the timings.
  EXPECT_EQ(fin.usage->prompt_tokens_details.cached_tokens, 8);
  ASSERT_TRUE(fin.usage->timing_info);
  // The pause is 300 ms; the lower bound leaves 50 ms for headers that reach the client late.
  EXPECT_GE(fin.usage->timing_info->time_to_first_token, 250ms);
  ASSERT_TRUE(m->LastTimings());
  EXPECT_EQ(m->LastTimings()->CacheN, 8);
  auto stashed = PopTimingsForResponse("ttft-1");
  ASSERT_TRUE(stashed);
  EXPECT_EQ(stashed->PredictedN, 5);
  // Popping removes the entry, so a second pop finds nothing.
  EXPECT_FALSE(PopTimingsForResponse("ttft-1"));
}

TEST(StreamTest, OverlappingStreamsKeepTheirOwnTimings) {
  // Stream "a" gets its timings, then "b" gets others while "a" is still
  // open; "a" must finish with its own cache figures.
  testkit::FakeServer fake;
  std::atomic<int> b_sent{0};
  fake.Handle("POST", "/v1/chat/completions", [&b_sent](net::ResponseWriter& w, net::Request& r) {
    auto body = base::ParseJSON(*net::ReadAll(r.Body()));
    // The message text doubles as the response id, which keeps the two stash entries apart.
    std::string who = (*body)["messages"][0]["content"];
    int cache = who == "a" ? 1 : 2;
    Json chunk = {{"id", who},
                  {"choices", {{{"index", 0}, {"delta", {{"content", who}}}}}},
                  {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 1}, {"total_tokens", 4}}},
                  {"timings", {{"cache_n", cache}, {"prompt_n", 1}}}};
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    (void)w.Write("data: " + chunk.dump() + "\n\n");
    (void)w.Flush();
    // "a" stays open until the chunk of "b" has been written. The check on the context lets the
    // handler go if the client leaves first.
    if (who == "a") {
      (void)testkit::Eventually([&] { return b_sent.load() == 1 || r.ctx.Done(); });
    } else {
      ++b_sent;
    }
    (void)w.Write("data: [DONE]\n\n");
  });
  // Both streams must share this client, since what could leak between them is the client's slot
  // for the latest timings.
  auto m = ClientFor(fake);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto a = m->GenerateContent(ctx, UserRequest("a", true));
  ASSERT_TRUE(a);
  // Recv returns only after the chunk was parsed and its timings recorded, which fixes the order:
  // "a" first, then "b".
  ASSERT_TRUE(a->Recv(ctx));  // "a" has its timings
  auto b_out = Generate(*m, UserRequest("b", true));
  ASSERT_FALSE(b_out.empty());
  auto a_rest = a->Collect(ctx);
  ASSERT_FALSE(a_rest.empty());
  ASSERT_TRUE(a_rest.back().usage);
  // By now the client's latest timings are those of "b", so a 1 here can come only from the
  // stream's own state.
  EXPECT_EQ(a_rest.back().usage->prompt_tokens_details.cached_tokens, 1);
  ASSERT_TRUE(b_out.back().usage);
  EXPECT_EQ(b_out.back().usage->prompt_tokens_details.cached_tokens, 2);
  EXPECT_EQ(PopTimingsForResponse("a")->CacheN, 1);
  EXPECT_EQ(PopTimingsForResponse("b")->CacheN, 2);
}

TEST(StreamTest, NoActivityNoTimingInfo) {
  testkit::FakeServer fake;
  Json usage_only = {{"choices", Json::array()},
                     {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 0}, {"total_tokens", 1}}}};
  // The chunk has no choice and so gives no partial, yet it counts as a chunk, so a final record
  // follows. No text or tool piece came, so there is no first-token time to report.
  auto out = Stream(fake, {usage_only.dump()});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].usage);
  EXPECT_FALSE(out[0].usage->timing_info);
}

TEST(StreamTest, ACutStreamOrAnErrorChunkEndsInAnErrorWithoutTheToolCalls) {
  // The arguments break off in the middle of a JSON text, as they would when the connection drops.
  const std::string call = ToolChunk({Frag(0, "c1", "exec_command", "{\"command\":\"touch /tmp/m")});
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool done;
    const char* type;
    const char* message;
  };
  // A body that just stops is a stream_error, while an error the server reports in a chunk is an
  // api_error. The message is the plain text, or the object's "message", or, when there is none,
  // the object itself as JSON.
  const Case cases[] = {
      {"cut after a tool-call piece", {call}, false, "stream_error", "model stream ended before the answer was complete"},
      {"only keep-alives, then the end of the body", {}, false, "stream_error",
       "model stream ended before the answer was complete"},
      {"an error object", {call, R"({"error":{"message":"context overflow","type":"server_error"}})"}, true,
       "api_error", "context overflow"},
      {"an error text", {call, R"({"error":"boom"})"}, true, "api_error", "boom"},
      {"an error without a message", {call, R"({"error":{"code":500}})"}, true, "api_error", R"({"code":500})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeServer fake;
    // With tool deltas shown, the first piece comes out as a partial, so the test also covers
    // records given before the failure.
    auto out = Stream(fake, c.events, c.done, {WithShowToolCallDelta(true)});
    ASSERT_FALSE(out.empty());
    for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_TRUE(out[i].is_partial) << i;
    const auto& last = out.back();
    ASSERT_TRUE(last.error);
    EXPECT_EQ(last.error->type, c.type);
    EXPECT_EQ(last.error->message, c.message);
    // The merged call must not be handed out, since a caller could run it with half its arguments.
    EXPECT_TRUE(last.choices.empty());
  }
  // The end marker or a finish reason alone is a whole answer.
  for (bool done : {true, false}) {
    SCOPED_TRACE(done);
    testkit::FakeServer fake;
    // With done true the chunk has no finish reason and the marker alone ends the answer; with
    // done false it is the other way round.
    auto out = Stream(fake, {call, Chunk(Json::object(), done ? Json() : Json("tool_calls"))}, done);
    ASSERT_FALSE(out.empty());
    ASSERT_FALSE(out.back().error);
    // The arguments are still cut here: only the way the stream ended is judged, not whether the
    // arguments parse.
    ASSERT_EQ(out.back().choices[0].message.tool_calls.size(), 1u);
  }
}

TEST(StreamTest, LongLineIsAStreamErrorWithoutFinal) {
  testkit::FakeServer fake;
  // 5 MiB of text on one line, more than the line reader accepts.
  std::string huge = Chunk({{"content", std::string(5u << 20, 'x')}});
  auto out = Stream(fake, {Chunk({{"content", "a"}}), huge});
  // The partial for "a" and then the error; the text so far is not offered as an answer.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].is_partial);
  ASSERT_TRUE(out[1].error);
  EXPECT_EQ(out[1].error->type, "stream_error");
  EXPECT_TRUE(out[1].done);
}

TEST(StreamTest, StreamErrorWaitsForRoomInAFullQueue) {
  testkit::FakeServer fake;
  std::vector<std::string> events;
  // 300 records do not fit the 256 places, so the producer blocks in Send until Collect begins to
  // take them.
  for (int i = 0; i < 300; ++i) events.push_back(Chunk({{"content", "t"}}));
  events.push_back(Chunk({{"content", std::string(5u << 20, 'x')}}));
  fake.RespondSSE("POST", "/v1/chat/completions", {.events = events});
  auto m = ClientFor(fake);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto stream = m->GenerateContent(ctx, UserRequest("x", true));
  ASSERT_TRUE(stream);
  // Let the reader fill all 256 places and meet the long line first.
  std::this_thread::sleep_for(300ms);
  auto out = stream->Collect(ctx);
  // All 300 partials and the error: neither a text record nor the closing error may be dropped
  // because the queue was full.
  ASSERT_EQ(out.size(), 301u);
  ASSERT_TRUE(out.back().error);
  EXPECT_EQ(out.back().error->type, "stream_error");
}

TEST(StreamTest, ErrorStatusIsOneErrorRecord) {
  testkit::FakeServer fake;
  // With a status outside 200 to 299 the body is read whole and parsed as an API error; no chunk
  // reading starts.
  fake.RespondJSON("POST", "/v1/chat/completions", 503, Json::parse(R"({"error":{"message":"M"}})"));
  auto out = Generate(*ClientFor(fake), UserRequest("x", true));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(out[0].error);
  EXPECT_EQ(out[0].error->message, "M");
  // The code is the HTTP status as text.
  EXPECT_EQ(out[0].error->code, "503");
}

// What a record says, without its times.
std::string Said(const am::Response& r) {
  // A new field of the record takes part in the comparison only once it is added to this text.
  std::string out = fmt::format("{}|{}|{}|{}|", r.object, r.is_partial, r.done, r.id);
  if (r.error) out += r.error->type + ":" + r.error->message;
  for (const auto& c : r.choices) {
    out += "|" + c.delta.content + "|" + c.message.content + "|" + c.finish_reason.value_or("");
    // The "d:" and "m:" marks keep a call in a partial from looking like the same call in the
    // merged message.
    for (const auto& t : c.delta.tool_calls) out += "|d:" + t.id + t.function.name + t.function.arguments;
    for (const auto& t : c.message.tool_calls) out += "|m:" + t.id + t.function.name + t.function.arguments;
  }
  if (r.usage) out += fmt::format("|u{}", r.usage->total_tokens);
  return out;
}

TEST(StreamTest, AnAnswerReadInsideRecvGivesTheRecordsOfOneReadByAThread) {
  Json usage = {{"id", "s1"}, {"choices", Json::array()}, {"usage", {{"total_tokens", 15}}}};
  struct Case {
    const char* name;
    std::vector<std::string> events;
    bool done;
  };
  const Case cases[] = {
      {"text in pieces", {Chunk({{"content", "A"}}), Chunk({{"content", "B"}}), Chunk(Json::object(), "stop")}, true},
      {"tool calls in pieces, usage last",
       {ToolChunk({Frag(0, "c1", "lookup", "{\"q\":")}), ToolChunk({Frag(0, nullptr, nullptr, "1}")}), usage.dump()},
       true},
      {"cut short", {Chunk({{"content", "A"}})}, false},
      {"an error chunk", {Chunk({{"content", "A"}}), R"({"error":"boom"})"}, true},
      {"no chunk before the body ends", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Indexed by read_inline: 0 holds the records read by a thread, 1 those read inside Recv.
    std::vector<std::string> got[2];
    for (bool read_inline : {false, true}) {
      testkit::FakeServer fake;
      fake.RespondSSE("POST", "/v1/chat/completions", {.events = c.events, .done = c.done});
      am::Request req = UserRequest("x", true);
      req.read_inline = read_inline;
      for (const auto& r : Generate(*ClientFor(fake, {WithShowToolCallDelta(true)}), req)) {
        got[read_inline].push_back(Said(r));
      }
    }
    // Two empty lists would compare equal, so this makes sure there was something to compare. Even
    // the case without chunks gives an error record.
    EXPECT_FALSE(got[0].empty());
    EXPECT_EQ(got[1], got[0]);
  }
}

// A server that sends one chunk and then says nothing for a long time.
struct SilentServer {
  // The handler keeps a pointer to this object, so it must stay in place while requests run. The
  // tests declare it before the client and the stream, which are thus destroyed first.
  SilentServer() {
    fake.Handle("POST", "/v1/chat/completions", [this](net::ResponseWriter& w, net::Request& r) {
      w.Headers().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write("data: " + Chunk({{"content", "partial"}}) + "\n\n");
      (void)w.Flush();
      // True when the request's context ended because the client went away, false when the full
      // deadline passed.
      saw_client_go = r.ctx.WaitFor(kTestDeadline);
      // Set last, because ClientLeftFirst reads it first: whoever sees finished also sees the
      // verdict stored before it. In the other order a client that left could briefly look like a
      // timeout.
      finished = true;
    });
  }
  // The client let go by itself: the server is still silent, or it noticed
  // the client leave; it did not time out and close the stream for us.
  bool ClientLeftFirst() const { return !finished || saw_client_go; }

  testkit::FakeServer fake;
  std::atomic<bool> saw_client_go{false};
  std::atomic<bool> finished{false};
};

TEST(StreamTest, CancelledStreamEndsWithAnErrorNotAnAnswer) {
  SilentServer server;
  auto m = ClientFor(server.fake);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto stream = m->GenerateContent(ctx, UserRequest("x", true));
  ASSERT_TRUE(stream);
  // The reader's context is separate from the request's, so cancelling the request below does not
  // end the reading.
  auto [read_ctx, read_cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto first = stream->Recv(read_ctx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_partial);
  // The first record has been taken, so the queue has room for the error. That matters because,
  // once the context has ended, the error is only offered to a free place and not waited for.
  cancel();
  auto rest = stream->Collect(read_ctx);
  // Only the error: the text "partial" must not come back as a finished answer.
  ASSERT_EQ(rest.size(), 1u);
  ASSERT_TRUE(rest[0].error);
  EXPECT_THAT(rest[0].error->message, HasSubstr("canceled"));
  EXPECT_TRUE(rest[0].choices.empty());
  EXPECT_TRUE(server.ClientLeftFirst());
}

TEST(StreamTest, DroppedStreamHangsUpOnASilentServer) {
  SilentServer server;
  auto m = ClientFor(server.fake);
  {
    // The request's context never ends by itself, so only dropping the stream can hang up.
    auto stream = m->GenerateContent(base::Context(), UserRequest("x", true));
    ASSERT_TRUE(stream);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
    // After this record the server is silent, so the drop finds the reader waiting for more.
    ASSERT_TRUE(stream->Recv(ctx));
  }  // joins the reader thread, which must not wait for the server
  EXPECT_TRUE(server.ClientLeftFirst());
}

// Read inside Recv, the answer is given up when a Recv's context ends or
// the stream is dropped, and the silent server is hung up on either way.
TEST(StreamTest, AnAnswerReadInsideRecvHangsUpWhenItsReaderStops) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "its reader's context ended");
    SilentServer server;
    auto m = ClientFor(server.fake);
    am::Request req = UserRequest("x", true);
    req.read_inline = true;
    {
      auto stream = m->GenerateContent(base::Context(), req);
      ASSERT_TRUE(stream);
      auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
      auto first = stream->Recv(ctx);
      ASSERT_TRUE(first);
      EXPECT_TRUE(first->is_partial);
      if (!drop) {
        // Still alive when Recv begins, it ends while Recv waits on the silent server. Its end
        // cancels the request, which breaks off the read, and the answer closes with an error
        // record. A context that had already ended on entry would give no record.
        auto [short_ctx, stop] = base::WithTimeout(base::Context(), 50ms);
        auto last = stream->Recv(short_ctx);
        ASSERT_TRUE(last);
        ASSERT_TRUE(last->error);
        EXPECT_TRUE(last->choices.empty());
        // The answer is over for good: a live context does not start it again.
        EXPECT_EQ(stream->Recv(ctx), std::nullopt);
        // The server notices the hang-up a little later on its own thread, so the flag is polled.
        EXPECT_TRUE(testkit::Eventually([&] { return server.saw_client_go.load(); }));
      }
    }
    EXPECT_TRUE(server.ClientLeftFirst());
  }
}

}  // namespace
}  // namespace brindell::agent::models::llamacpp
