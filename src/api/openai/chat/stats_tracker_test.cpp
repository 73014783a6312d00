// The usage tracker on its own: how outcomes, error classes, token counts
// and timings come out of answers, and that a request is recorded once.
#include "api/openai/chat/stats_tracker.h"
#include "api/openai/chat/routes.h"

#include "api/openai/test_util.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>

namespace brindell::api::openai {
namespace {

using base::Json;

// A tracker whose events land in a recorder, over an API without a manager.
struct Tracked {
  // Members are built in the order declared: api takes stats, and tracker takes a pointer to
  // api.chat(). Moving one up would hand it an object that does not exist yet.
  std::shared_ptr<testutil::RecordingRecorder> stats = std::make_shared<testutil::RecordingRecorder>();
  OpenAICompatibleAPI api{nullptr, stats};
  // The blanks around the name are there for the trimming check: the event must carry "qwen". The
  // null writer means no header is stamped, and the null params must come out as null.
  statsTracker tracker{&api.chat(), nullptr, " qwen ", "chat", true, nullptr};
};

// A stream over fixed bytes, handed out in pieces of step bytes.
class PieceStream : public ReadCloser {
 public:
  // closed is only borrowed, so the caller's flag must outlive the stream.
  PieceStream(std::string data, std::size_t step, bool* closed) : data_(std::move(data)), step_(step), closed_(closed) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The smallest of buffer room, step and bytes left. With step 7 and a 4-byte buffer a read
    // gives 4 bytes; once pos_ reaches the end it gives 0, which readers take as the end of the
    // stream.
    std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }
  base::Status Close() override {
    *closed_ = true;
    return base::Ok();
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
  bool* closed_;
};

// Reads until a zero-length read. A failed read ends the loop the same way, so the result is
// whatever arrived before it.
std::string Drain(ReadCloser& r) {
  std::string out, buf(4096, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(StatsTracker, TheFirstOutcomeWinsAndIsWrittenWhateverTheRequestContext) {
  Tracked t;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Canceled before anything is recorded: the event must still be written, and as "failed",
  // because recordFailure names the outcome itself.
  cancel();
  // A zero time does not count as a first token, which is why TTFTMS stays 0 below.
  t.tracker.markFirstToken(base::Time());
  t.tracker.recordFailure(ctx, 503, "oops", "upstream");
  t.tracker.recordSuccess(ctx, 200, "");
  base::Error refused("Connection Refused!");
  t.tracker.recordError(ctx, &refused, "proxy");
  auto events = t.stats->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Model, "qwen");
  EXPECT_EQ(events[0].Status, "failed");
  // "oops" holds no error object to take a class from, so the class is built from the status, 503.
  EXPECT_EQ(events[0].ErrorType, "http_503");
  EXPECT_EQ(events[0].TTFTMS, 0);
  EXPECT_TRUE(events[0].Params.is_null());
}

TEST(StatsTracker, ErrorsAreClassified) {
  // The blank and the "!" each become one "_", hence the trailing underscore.
  EXPECT_EQ(errorClass("Connection Refused!"), "connection_refused_");
  EXPECT_EQ(errorClass("  "), "error");
  EXPECT_EQ(errorClass(std::string(100, 'A')), std::string(80, 'a'));
  EXPECT_EQ(errorTypeFromBody(R"({"error":{"code":"model_not_found","type":"invalid_request_error"}})"),
            "model_not_found");
  // A code that is blank once trimmed counts as absent, so type is used, and it goes through the
  // same clean-up as errorClass: "Server Error" gives "server_error".
  EXPECT_EQ(errorTypeFromBody(R"({"error":{"code":" ","type":"Server Error"}})"), "server_error");
  // Here "error" is a string, not an object, so there is neither code nor type to read.
  EXPECT_EQ(errorTypeFromBody(R"({"error":"text"})"), "");

  struct Case {
    std::string name;
    base::Error err;
    bool cancel_ctx;
    std::string status, type;
  } cases[] = {
      {"canceled error", base::ErrCanceled(), false, "canceled", "context_canceled"},
      {"canceled context", base::Error("stream ended"), true, "canceled", "stream_ended"},
      {"plain error", base::Error("Connection Refused!"), false, "failed", "connection_refused_"},
  };
  for (const auto& c : cases) {
    // A tracker writes a single event, so each case needs its own; a shared one would ignore the
    // second outcome.
    Tracked t;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Cancels the context while the error stays an ordinary one: the status must turn to
    // "canceled", yet the class still comes from the error's text, "stream_ended".
    if (c.cancel_ctx) cancel();
    t.tracker.recordError(ctx, &c.err, "stream_read");
    auto events = t.stats->Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].Status, c.status) << c.name;
    EXPECT_EQ(events[0].ErrorType, c.type) << c.name;
    // recordError is given no HTTP status, so the event keeps 0.
    EXPECT_EQ(events[0].HTTPStatus, 0) << c.name;
  }
  Tracked none;
  // Without an error there is no text to classify, and the class falls back to "error" as it does
  // for blank text.
  none.tracker.recordError(base::Context(), nullptr, "client");
  EXPECT_EQ(none.stats->Events().at(0).ErrorType, "error");
}

TEST(StatsTracker, TokenCountsComeFromUsageOrLlamaTimings) {
  Event e;
  // There is no "usage" here, so the counts come from the timings; prompt_ms is a string on
  // purpose and must still be read as a number.
  enrichStatsFromOpenAIJSON(e, R"({"timings":{"prompt_n":12,"predicted_n":30,"cache_n":4,"prompt_ms":"2.5"}})");
  EXPECT_EQ(e.InputTokens, 12);
  EXPECT_EQ(e.OutputTokens, 30);
  // No total is given, so it is the sum 12 + 30; the 4 cached tokens are not added.
  EXPECT_EQ(e.TotalTokens, 42);
  EXPECT_EQ(e.CachedTokens, 4);
  EXPECT_EQ(e.PromptMS, 2.5);

  Event s;
  // Both usage chunks carry full counts, and the last one must win: 5, 6 and 11, not the sums 6, 7
  // and 13. The comment line, the broken JSON and [DONE] must not stop the scan.
  enrichStatsFromOpenAIStream(s,
                              "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1,\"total_tokens\":2}}\n\n"
                              ": comment\n"
                              "data: not json\n"
                              "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6,\"total_tokens\":11,"
                              "\"prompt_tokens_details\":{\"cached_tokens\":3}}}\n\n"
                              "data: [DONE]\n\n");
  EXPECT_EQ(s.InputTokens, 5);
  EXPECT_EQ(s.OutputTokens, 6);
  EXPECT_EQ(s.TotalTokens, 11);
  EXPECT_EQ(s.CachedTokens, 3);

  // Chunks without counts are passed over; a member name spelt in escapes
  // still counts, and timings come after the finishing chunk.
  Event t;
  enrichStatsFromOpenAIStream(t,
                              "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
                              "data: {\"\\u0075sage\":{\"prompt_tokens\":7,\"completion_tokens\":2,\"total_tokens\":9}}\n\n"
                              "data: {\"choices\":[],\"timings\":{\"predicted_ms\":4.5}}\n\n");
  EXPECT_EQ(t.InputTokens, 7);
  // The later timings chunk has no counts of its own and must leave 7 and 9 standing.
  EXPECT_EQ(t.TotalTokens, 9);
  EXPECT_EQ(t.PredictedMS, 4.5);

  EXPECT_EQ(floatFromAny(Json(3)), 3);
  EXPECT_EQ(floatFromAny(Json("1.5")), 1.5);
  // The whole string has to be a number; a readable prefix is not enough, so this is 0 and not
  // 1.5.
  EXPECT_EQ(floatFromAny(Json("1.5x")), 0);
  EXPECT_EQ(floatFromAny(Json(true)), 0);

  // A parameter sent as an explicit null is kept as null, while messages is left out.
  EXPECT_EQ(chatStatsParams(R"({"temperature":0.2,"top_k":null,"messages":[]})"),
            Json({{"temperature", 0.2}, {"top_k", nullptr}}));
  // An object without known parameters gives an empty object; null is kept for bodies that are no
  // object at all.
  EXPECT_EQ(chatStatsParams("{}"), Json::object());
  EXPECT_TRUE(chatStatsParams("[1]").is_null());
}

TEST(StatsTracker, AStreamIsRecordedAtItsEndOrAsCanceledWhenClosedEarly) {
  const std::string usage = "data: {\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3,\"total_tokens\":5}}\n\n";
  {
    Tracked t;
    bool closed = false;
    // Pieces of 7 bytes split the usage line over many reads, so the counts can only be found in
    // the joined text. r holds a bare pointer to the tracker, so t has to be declared before it.
    statsStreamReadCloser r(std::make_unique<PieceStream>(usage, 7, &closed), &t.tracker, base::Context(), 200);
    EXPECT_EQ(Drain(r), usage);
    // The zero-length read in Drain has already recorded the success; closing afterwards must not
    // add a second event or turn it into a cancellation.
    EXPECT_TRUE(r.Close());
    EXPECT_TRUE(closed);
    auto events = t.stats->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, "succeeded");
    EXPECT_EQ(events[0].TotalTokens, 5);
  }
  {
    Tracked t;
    bool closed = false;
    statsStreamReadCloser r(std::make_unique<PieceStream>(usage, 7, &closed), &t.tracker, base::Context(), 200);
    char buf[4];
    // Takes 4 bytes and stops, so the stream has not reached its end when Close is called.
    ASSERT_TRUE(r.Read(buf, sizeof buf));
    EXPECT_TRUE(r.Close());
    auto events = t.stats->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Status, "canceled");
    EXPECT_EQ(events[0].ErrorType, "stream_closed");
    EXPECT_EQ(events[0].ErrorStage, "client");
    // A canceled stream still reports the status the upstream answered with.
    EXPECT_EQ(events[0].HTTPStatus, 200);
  }
  {
    // Usage beyond the first MiB is not seen.
    Tracked t;
    bool closed = false;
    std::string filler = "data: {\"choices\":[]}\n\n";
    std::string big;
    while (big.size() <= kStatsCaptureLimit + 70000) big += filler;
    // Drain's buffer holds 4096 bytes, so reads are that long despite the larger step. The usage
    // line starts more than 70000 bytes past the limit, so no part of it is kept.
    statsStreamReadCloser r(std::make_unique<PieceStream>(big + usage, 65536, &closed), &t.tracker, base::Context(), 200);
    Drain(r);
    EXPECT_EQ(t.stats->Events().at(0).TotalTokens, 0);
  }
}

TEST(StatsTracker, TheResponseWriterKeepsStatusBodyAndFirstWrite) {
  struct Sink : net::ResponseWriter {
    net::Header h, t;
    std::string body;
    int status = 200;
    bool written = false;
    net::Header& Headers() override { return h; }
    net::Header& Trailers() override { return t; }
    void WriteHeader(int s) override { status = s; }
    base::Status Write(std::string_view d) override {
      written = true;
      body.append(d);
      return base::Ok();
    }
    base::Status Flush() override { return base::Ok(); }
    bool Written() const override { return written; }
    int StatusCode() const override { return status; }
  } sink;
  Tracked t;
  // The tracker inside Tracked has no writer, so a second one is built over sink. Construction
  // alone must set the header, before any outcome is recorded.
  statsTracker stamped(&t.api.chat(), &sink, "m", "chat", false, nullptr);
  EXPECT_EQ(sink.h.Get(kModelStatsIDHeader), stamped.requestID());
  EXPECT_EQ(stamped.requestID().rfind("ms-", 0), 0u);

  statsResponseWriter w(sink);
  EXPECT_EQ(w.status(), 200);
  EXPECT_TRUE(w.firstWriteAt().IsZero());
  // An empty write succeeds but must not start the first-byte time.
  EXPECT_TRUE(w.Write(""));
  EXPECT_TRUE(w.firstWriteAt().IsZero());
  w.WriteHeader(418);
  EXPECT_TRUE(w.Write("abc"));
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(sink.status, 418);
  EXPECT_EQ(w.body(), "abc");
  EXPECT_EQ(sink.body, "abc");
  EXPECT_FALSE(w.firstWriteAt().IsZero());
}

TEST(StatsTracker, TheMediaMiddlewareRecordsEachRequestWithItsModelAndParameters) {
  auto stats = std::make_shared<testutil::RecordingRecorder>();
  // Declared before server and so destroyed after it: the middlewares in the routes keep a pointer
  // to its chat road.
  OpenAICompatibleAPI api(nullptr, stats);
  testkit::FakeServer server;
  auto asr = modelStatsMiddleware(&api.chat(), "asr", endpointAudioStatsParams("asr"));
  auto images = modelStatsMiddleware(&api.chat(), "image-generation",
                                     [](net::Request& r) { return endpointImageStatsParams(&r); });
  server.router().POST("/v1/audio/transcriptions", [asr](net::ResponseWriter& w, net::Request& r) {
    asr(w, r, [](net::ResponseWriter& w2, net::Request& r2) {
      // The handler still reads the whole form.
      auto body = r2.ReadBody();
      // Finding the file name proves that the middleware put the body back after reading the model
      // from it; an empty or failed body would answer 500.
      net::WriteBody(w2, body && body->find("voice.wav") != std::string::npos ? 200 : 500, "text/plain", "ok");
    });
  });
  server.router().POST("/v1/images/generations", [images](net::ResponseWriter& w, net::Request& r) {
    images(w, r, [](net::ResponseWriter& w2, net::Request& r2) {
      // For any other model the handler writes nothing, and the event must then show success with
      // the default status 200.
      if (r2.ReadBody().value_or("").find("missing") != std::string::npos) net::WriteText(w2, 404, "no such model");
    });
  });

  const std::string form = "--XX\r\nContent-Disposition: form-data; name=\"file\"; filename=\"voice.wav\"\r\n\r\nRIFF\r\n"
                           "--XX\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n whisper \r\n"
                           "--XX\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n--XX--\r\n";
  net::Client client;
  auto asr_r = client.Post(base::Context(), server.URL("/v1/audio/transcriptions"), "multipart/form-data; boundary=XX", form);
  ASSERT_TRUE(asr_r);
  EXPECT_EQ(asr_r->status, 200);
  // Uses model_name, the fallback for an absent model. n is stored as image_count, and the three
  // loras are reduced to their number.
  auto ok = client.Post(base::Context(), server.URL("/v1/images/generations"), "application/json",
                        R"({"model_name":"sd","n":2,"loras":[1,2,3],"size":"512x512"})");
  auto missing = client.Post(base::Context(), server.URL("/v1/images/generations"), "application/json",
                             R"({"model":"missing"})");
  ASSERT_TRUE(ok && missing);

  auto events = stats->Events();
  ASSERT_EQ(events.size(), 3u);
  // Requests are sent one after another, so the events are matched by the order of sending.
  EXPECT_EQ(asr_r->header.Get(kModelStatsIDHeader), events[0].RequestID);
  EXPECT_EQ(events[0].Model, "whisper");
  EXPECT_EQ(events[0].Capability, "asr");
  EXPECT_EQ(events[0].Status, "succeeded");
  // request_bytes is the length of the whole form, boundaries and part headers included, not that
  // of the file.
  EXPECT_EQ(events[0].Params, Json({{"task_type", "asr"}, {"request_bytes", form.size()}, {"response_format", "json"}}));
  EXPECT_EQ(events[1].Model, "sd");
  EXPECT_EQ(events[1].Status, "succeeded");
  EXPECT_EQ(events[1].HTTPStatus, 200);
  EXPECT_EQ(events[1].Params, Json({{"size", "512x512"}, {"image_count", 2}, {"lora_count", 3}}));
  EXPECT_EQ(events[2].Status, "failed");
  EXPECT_EQ(events[2].ErrorStage, "endpoint");
  EXPECT_EQ(events[2].ErrorType, "http_404");
  for (const auto& e : events) EXPECT_FALSE(e.AutoStarted);
}

// A body the peek cannot read (too large, cut short) reaches the handler as
// that same failure, never as an empty body that looks like a valid one.
TEST(StatsTracker, ABodyThePeekCannotReadFailsTheHandlerTheSameWay) {
  class Broken : public net::BodyReader {
   public:
    base::Result<std::size_t> Read(char*, std::size_t) override {
      return base::Err(base::Error("body too large", std::string(net::kBodyTooLargeCode)));
    }
  };
  net::Request r;
  r.header.Set("Content-Type", "application/json");
  r.SetBody(std::make_unique<Broken>());
  // The failed read gives no name instead of an error; the failure itself has to surface when the
  // handler reads the body below.
  EXPECT_EQ(requestModelName(&r), "");
  auto body = r.ReadBody();
  ASSERT_FALSE(body);
  // Compares the code, not just the failure, so the handler can still tell a too large body from
  // other errors.
  EXPECT_TRUE(base::Is(body.error(), net::kBodyTooLargeCode));
}

}  // namespace
}  // namespace brindell::api::openai
