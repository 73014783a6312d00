/*
 * Checks the exact HTTP/1.x bytes that FramedWriter produces, without a socket. Each test drives a
 * writer as a handler would (fields and status first, then writes, then trailers and Finish) and
 * compares what reached a sink kept in memory. Finish's result is checked too, since it tells
 * whether the connection can carry another request. The sink can also be told to refuse, which
 * exercises the path of a lost peer.
 */
#include "net/response_framing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace brindell::net::detail {
namespace {

// A cancel function nobody watches.
base::CancelFunc NoCancel() { return base::WithCancel(base::Context()).second; }

// Collects every send separately, so tests see what a flush put on the wire.
class RecordingSink : public ByteSink {
 public:
  bool SendAll(std::string_view data) override {
    if (fail) return false;
    // Copies the bytes: data views the writer's own buffer, which is cleared as soon as this
    // returns.
    sends.emplace_back(data);
    return true;
  }
  std::string All() const {
    std::string out;
    for (const auto& s : sends) out += s;
    return out;
  }
  std::vector<std::string> sends;
  bool fail = false;
};

TEST(ResponseFramingTest, SseEventsGoOutAsOneChunkPerFlushWithTrailersAtTheEnd) {
  RecordingSink sink;
  FramedWriter w(sink, 11, false, NoCancel());
  PrepareSSE(w);
  // Must come before the first event, whose flush commits the head; fields set later would not be
  // sent.
  w.Headers().Set("Trailer", "X-Done");
  ASSERT_TRUE(WriteSSE(w, "message", "a\nb"));
  ASSERT_EQ(sink.sends.size(), 1u);  // flushed before the handler's next step
  // Connection stands last because the writer holds it back until the other fields are out. The
  // chunk size is hexadecimal: 15 bytes of event line, two data lines of 8 and a blank line make
  // 32, or 20 in hex.
  EXPECT_EQ(sink.sends[0],
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream\r\n"
            "Cache-Control: no-cache\r\n"
            "Trailer: X-Done\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Connection: keep-alive\r\n"
            "\r\n"
            "20\r\nevent: message\ndata: a\ndata: b\n\n\r\n");
  ASSERT_TRUE(WriteSSE(w, "", "[DONE]"));
  EXPECT_EQ(sink.sends[1], "e\r\ndata: [DONE]\n\n\r\n");
  w.Trailers().Set("X-Done", "yes");
  EXPECT_TRUE(w.Finish());  // the connection stays reusable
  EXPECT_EQ(sink.sends.back(), "0\r\nX-Done: yes\r\n\r\n");
}

TEST(ResponseFramingTest, NdjsonLinesAndHttp10Framing) {
  {
    RecordingSink sink;
    FramedWriter w(sink, 11, false, NoCancel());
    w.Headers().Set("Content-Type", "application/x-ndjson");
    ASSERT_TRUE(WriteNDJSON(w, nlohmann::json{{"n", 1}}));
    ASSERT_TRUE(WriteNDJSON(w, nlohmann::json{{"n", 2}}));
    EXPECT_TRUE(w.Finish());
    std::string all = sink.All();
    EXPECT_NE(all.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << all;
    // Each line is a chunk of its own, 8 bytes with its newline, and the first follows the head
    // directly. Had the lines waited for Finish, the answer would carry a Content-Length instead.
    EXPECT_NE(all.find("\r\n\r\n8\r\n{\"n\":1}\n\r\n8\r\n{\"n\":2}\n\r\n0\r\n\r\n"), std::string::npos) << all;
  }
  {
    // HTTP/1.0 has no chunks: the stream ends with the connection.
    RecordingSink sink;
    FramedWriter w(sink, 10, false, NoCancel());
    ASSERT_TRUE(WriteNDJSON(w, nlohmann::json{{"n", 1}}));
    // False though every byte was sent: the client finds the end of this body only when the
    // connection closes.
    EXPECT_FALSE(w.Finish());
    EXPECT_EQ(sink.All(), "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n{\"n\":1}\n");
  }
}

// A handler that set "Transfer-Encoding: chunked" itself and answered with
// one small write must still end its body: the client would wait for the
// last chunk otherwise.
TEST(ResponseFramingTest, AnAskedForChunkedAnswerEndsItsChunksEvenWhenUnflushed) {
  RecordingSink sink;
  FramedWriter w(sink, 11, false, NoCancel());
  w.Headers().Set("Transfer-Encoding", "chunked");
  w.WriteHeader(500);
  // These 11 bytes (b in hex) stay pending until Finish, which commits the head and frames them as
  // one chunk. The writer takes the handler's Transfer-Encoding field out and writes its own, so
  // it appears once.
  ASSERT_TRUE(w.Write("{\"error\":1}"));
  w.Trailers().Set("X-Why", "broken");
  EXPECT_TRUE(w.Finish());
  EXPECT_EQ(sink.All(),
            "HTTP/1.1 500 Internal Server Error\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n"
            "b\r\n{\"error\":1}\r\n"
            "0\r\nX-Why: broken\r\n\r\n");
}

TEST(ResponseFramingTest, UnflushedAnswersGetALengthAndBodilessOnesNone) {
  struct Case {
    int status;
    bool head;
    std::string want;
  };
  const Case cases[] = {
      {200, false, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {200, true, "HTTP/1.1 200 OK\r\n\r\n"},
      {204, false, "HTTP/1.1 204 No Content\r\n\r\n"},
      {304, false, "HTTP/1.1 304 Not Modified\r\n\r\n"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    FramedWriter w(sink, 11, c.head, NoCancel());
    w.WriteHeader(c.status);
    // Succeeds in all four cases. Where a body is forbidden, this write commits the head at once
    // and drops the bytes; only the first case keeps them pending, so that Finish can count 5.
    ASSERT_TRUE(w.Write("hello"));
    EXPECT_TRUE(w.Finish());
    EXPECT_EQ(sink.All(), c.want) << c.status << " head=" << c.head;
  }
}

TEST(ResponseFramingTest, ALargeAnswerWithoutLengthStreamsChunkedInsteadOfPilingUp) {
  RecordingSink sink;
  FramedWriter w(sink, 11, false, NoCancel());
  std::string piece(40 * 1024, 'x');
  ASSERT_TRUE(w.Write(piece));
  EXPECT_TRUE(sink.sends.empty());  // small answers still get a length
  // The second piece would bring the pending bytes to 80 KiB, past the 64 KiB threshold, so the
  // writer commits to chunks. From then on every second piece triggers a send: after nine pieces,
  // eight are out and one is held.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(w.Write(piece));
  ASSERT_FALSE(sink.sends.empty());
  EXPECT_NE(sink.sends[0].find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  std::size_t sent = 0;
  for (const auto& s : sink.sends) sent += s.size();
  EXPECT_GT(sent, 6 * piece.size());  // at most about one flush threshold is held back
  EXPECT_TRUE(w.Finish());
}

TEST(ResponseFramingTest, AFailedSendCancelsTheRequestAndFailsLaterWrites) {
  RecordingSink sink;
  sink.fail = true;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The writer gets a copy of cancel tied to ctx, so ctx shows whether the failed send reached the
  // request.
  FramedWriter w(sink, 11, false, cancel);
  auto st = WriteSSE(w, "", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kConnectionClosedCode));
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(w.Write("more"));
  // Finish still tries to send the last chunk, and the sink refuses that as well.
  EXPECT_FALSE(w.Finish());
}

}  // namespace
}  // namespace brindell::net::detail
