/*
 * Checks the repair of Chinese text whose UTF-8 bytes were decoded as GB18030, from single strings
 * up to a live HTTP stream. The cases garble one fixed sentence with iconv and expect exactly that
 * sentence back, next to inputs that must stay as they are. Scripted body readers then show when
 * the stream repair hands bytes on and how many source reads that takes, and a fake server puts
 * the same functions behind a real client. The last test covers the charset set on a content type
 * header.
 */
#include "api/openai/shared/text_repair.h"

#include <gtest/gtest.h>
#include <iconv.h>
#include <nlohmann/json.hpp>

#include "net/client/client.h"
#include "net/client/sse.h"
#include "testing/http/fake_server.h"

#include <optional>
#include <string>
#include <vector>

namespace brindell::api::openai {
namespace {

// The mojibake a client sees: UTF-8 bytes decoded as GB18030.
std::string Garble(const std::string& utf8) {
  // iconv_open names the target first and the source second, so this reads the bytes as GB18030
  // and writes UTF-8.
  iconv_t cd = iconv_open("UTF-8", "GB18030");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  // iconv cannot grow its output. A GB18030 character takes at least one byte and a UTF-8
  // character at most four, so four times the input is always enough.
  std::string out(utf8.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* o = out.data();
  std::size_t o_left = out.size();
  // iconv fails on an invalid or cut-off sequence, so a sentence that cannot make the round trip
  // is reported here with its text.
  EXPECT_NE(iconv(cd, &in, &in_left, &o, &o_left), static_cast<std::size_t>(-1)) << utf8;
  iconv_close(cd);
  // iconv has lowered o_left by what it wrote; the cut removes the unused zero bytes, which would
  // otherwise count as part of the string.
  out.resize(out.size() - o_left);
  return out;
}

// Chosen so that their UTF-8 bytes decode as GB18030 without a leftover byte.
const std::string kSentence = "你好，今天天气很好，我们去公园散步吧";

TEST(MojibakeRepair, ReversesTheWrongDecodingAndLeavesGoodTextAlone) {
  const std::string garbled = Garble(kSentence);
  ASSERT_NE(garbled, kSentence);
  // A precondition of the next check: text with a single marker is expected to stay unchanged
  // below, so the garbled sentence must score higher than that.
  ASSERT_GE(mojibakeScore(garbled), 2) << garbled;
  EXPECT_EQ(repairMojibakeString(garbled), kSentence);

  // Correct Chinese with at most one marker character is never touched.
  for (const std::string& good : {kSentence, std::string("涓文字"), std::string("plain ascii"), std::string("  ")}) {
    EXPECT_EQ(repairMojibakeString(good), good);
  }
  // Two markers whose GB18030 bytes are no valid UTF-8 stay as they are.
  EXPECT_EQ(repairMojibakeString("锟锟"), "锟锟");
}

TEST(MojibakeRepair, JSONTextChangesButNotItsStructure) {
  const std::string garbled = Garble(kSentence);
  // nlohmann reads a list of string-keyed pairs as an object, and one more pair of braces around
  // it makes an array, so "choices" holds one object.
  nlohmann::json chunk = {{"id", "c1"},
                          {"choices", {{{"index", 0}, {"delta", {{"content", garbled}}}}}},
                          {"created", 1700000000}};
  auto [bytes, ok] = repairJSONBytes(chunk.dump());
  ASSERT_TRUE(ok);
  auto back = nlohmann::json::parse(bytes);
  EXPECT_EQ(back["choices"][0]["delta"]["content"], kSentence);
  EXPECT_EQ(back["created"], 1700000000);
  EXPECT_EQ(back["id"], "c1");

  const std::string clean = R"({"b": 1, "a": "x"})";
  // Sorted keys or dropped spaces would show here: JSON with nothing to repair must come back byte
  // for byte, not serialised anew.
  EXPECT_EQ(repairJSONBytes(clean).first, clean);
  EXPECT_FALSE(repairJSONBytes("not json").second);
}

TEST(MojibakeRepair, EventStreamLines) {
  const std::string garbled = Garble(kSentence);
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"data: [DONE]", "data: [DONE]"},
      {"data:[DONE]", "data:[DONE]"},
      {R"(data:{"a":1})", R"(data: {"a":1})"},
      {"data:   text  ", "data: text"},
      {"event: message", "event: message"},
      {": keep-alive", ": keep-alive"},
      {"data: " + garbled, "data: " + kSentence},
      {"data: {\"c\":\"" + garbled + "\"}", "data: {\"c\":\"" + kSentence + "\"}"},
      // The same text spelt in escapes only: no tell-tale byte on the line.
      {"data: " + nlohmann::json({{"c", garbled}}).dump(-1, ' ', true), "data: {\"c\":\"" + kSentence + "\"}"},
      {R"(data:  {"c":"plain \u00e9 text"}  )", R"(data: {"c":"plain \u00e9 text"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(repairSSELine(c.in), c.want) << c.in;

  // The last line has no line feed and must not gain one; in the next check the closing blank line
  // must not get lost.
  EXPECT_EQ(repairSSEBytes("data: a\r\n\r\ndata: b"), "data: a\n\ndata: b");
  EXPECT_EQ(repairSSEBytes("data: a\n\n"), "data: a\n\n");
}

TEST(MojibakeRepair, WholeBodiesByContentType) {
  const std::string garbled = Garble(kSentence);
  // The same garbled bytes go in as for the text types below, so the content type alone decides
  // that they stay.
  EXPECT_EQ(repairUpstreamTextResponse(garbled, "image/png"), garbled);
  EXPECT_EQ(repairUpstreamTextResponse(garbled, ""), kSentence);
  EXPECT_EQ(repairUpstreamTextResponse(garbled, "text/plain"), kSentence);
  EXPECT_EQ(repairUpstreamTextResponse("data: " + garbled + "\n\n", "text/event-stream"),
            "data: " + kSentence + "\n\n");
  // The charset parameter must not hide the JSON type. The result is parsed, which leaves its
  // spacing and escapes open.
  auto json = nlohmann::json::parse(
      repairUpstreamTextResponse(nlohmann::json({{"m", garbled}}).dump(), "application/json; charset=utf-8"));
  EXPECT_EQ(json["m"], kSentence);
}

// Hands out its pieces one Read at a time, as a network stream does.
class PiecesReader : public net::BodyReader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Zero means the end of the stream. An empty piece would also return zero and look like the
    // end, so the pieces must not be empty.
    if (next_ >= pieces_.size()) return 0;
    std::string& p = pieces_[next_];
    std::size_t take = std::min(n, p.size());
    std::copy_n(p.data(), take, buf);
    // What did not fit stays for the next Read; two pieces are never joined in one.
    p.erase(0, take);
    if (p.empty()) ++next_;
    // Calls made after the last piece return earlier and are not counted.
    ++reads_;
    return take;
  }
  int reads() const { return reads_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  int reads_ = 0;
};

TEST(MojibakeRepair, StreamsAreRepairedLineByLineAsTheyArrive) {
  const std::string garbled = Garble(kSentence);
  const std::string event = "data: {\"c\":\"" + garbled + "\"}\n";
  // The first event arrives split in the middle of a character.
  auto src = std::make_unique<PiecesReader>(std::vector<std::string>{
      event.substr(0, 10), event.substr(10), "\n", "data:[DONE]\r\n", "data: tail"});
  // The stream takes ownership of the reader, which lives on inside it, so the count can still be
  // read through this pointer.
  auto* raw = src.get();
  auto stream = wrapUpstreamTextStream(std::move(src), "text/event-stream; charset=utf-8");

  char buf[4096];
  auto n = stream->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "data: {\"c\":\"" + kSentence + "\"}\n");
  // Nothing beyond the first line was needed for it.
  EXPECT_EQ(raw->reads(), 2);

  std::string rest;
  for (;;) {
    // A buffer shorter than a line forces repaired bytes to be kept between reads and handed out
    // in order.
    auto m = stream->Read(buf, 3);
    ASSERT_TRUE(m);
    if (*m == 0) break;
    rest.append(buf, *m);
  }
  // The "\r" is gone, and the unfinished last line is delivered at the end of the stream without
  // an added line feed.
  EXPECT_EQ(rest, "\ndata:[DONE]\ndata: tail");

  auto plain = wrapUpstreamTextStream(std::make_unique<PiecesReader>(std::vector<std::string>{"x"}), "application/json");
  EXPECT_EQ(dynamic_cast<mojibakeRepairReadCloser*>(plain.get()), nullptr);
}

TEST(MojibakeRepair, AnEventThatArrivesWholeLeavesInOneRead) {
  const std::string garbled = Garble(kSentence);
  auto src = std::make_unique<PiecesReader>(std::vector<std::string>{
      "id: 1\ndata: {\"c\":\"" + garbled + "\"}\n\ndata: {\"c\":\"ok\"}\r\n\r\ndata: par", "tial\n\n"});
  auto* raw = src.get();
  mojibakeRepairReadCloser stream(std::move(src));
  const std::string want[] = {"id: 1\ndata: {\"c\":\"" + kSentence + "\"}\n\n", "data: {\"c\":\"ok\"}\n\n",
                              "data: partial\n\n"};
  // The first piece holds two whole events and the start of a third, so the second event comes
  // from bytes already held and the count stays at 1. Only the third needs another read.
  const int reads_after[] = {1, 1, 2};
  char buf[4096];
  for (int i = 0; i < 3; ++i) {
    auto n = stream.Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // One event per read, its blank line with it; the unfinished line waits.
    EXPECT_EQ(std::string(buf, *n), want[i]);
    EXPECT_EQ(raw->reads(), reads_after[i]) << i;
  }
}

TEST(MojibakeRepair, AStreamLineOverTheLimitEndsTheStreamOnceItGetsThatLong) {
  const std::string garbled = Garble(kSentence);
  const std::string event = "data: {\"c\":\"" + garbled + "\"}\n";
  struct Case {
    const char* name;
    std::size_t line;  // bytes before the line feed
    bool ends;
  } cases[] = {
      {"a one-chunk tool call of 70 KB is taken", 70'000, false},
      {"a line at the limit is taken", kMaxRepairLine, false},
      {"one byte more ends the stream", kMaxRepairLine + 1, true},
      {"and a longer line is not read to its end", kMaxRepairLine + (4u << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The long line comes in pieces of 1 KiB, as a network stream would hand it out.
    std::vector<std::string> pieces = {event};
    for (std::size_t left = c.line; left > 0;) {
      const std::size_t k = std::min<std::size_t>(left, 1024);
      pieces.push_back(std::string(k, 'x'));
      left -= k;
    }
    // The line feed that ends the long line travels with a second event, which shows that the
    // repair carries on after a line that was taken.
    pieces.push_back("\n" + event);
    // Leaves out the first event and the closing piece. For 70,000 bytes that is 69: 68 full
    // pieces and one of 368 bytes.
    const std::size_t long_pieces = pieces.size() - 2;
    auto src = std::make_unique<PiecesReader>(pieces);
    auto* raw = src.get();
    mojibakeRepairReadCloser stream(std::move(src));

    std::string out;
    std::optional<base::Error> failure;
    char buf[8192];
    for (;;) {
      auto n = stream.Read(buf, sizeof buf);
      if (!n) {
        failure = n.error();
        break;
      }
      if (*n == 0) break;
      out.append(buf, *n);
    }
    const std::string repaired = "data: {\"c\":\"" + kSentence + "\"}\n";
    if (!c.ends) {
      EXPECT_FALSE(failure) << failure->message();
      // The long line is no "data:" field, so it must come through unchanged between the two
      // repaired events.
      EXPECT_EQ(out, repaired + std::string(c.line, 'x') + "\n" + repaired);
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(base::Is(*failure, net::kLineTooLongCode)) << failure->message();
    // The event before the long line is still delivered, and nothing of the long line is. The
    // bound on reads below is one for that event, the pieces up to the limit and two spare; the
    // longest case offers 4096 pieces more.
    EXPECT_EQ(out, repaired);
    // It stopped within a read of the limit.
    EXPECT_LE(raw->reads(), 1 + static_cast<int>(kMaxRepairLine / 1024) + 2) << "of " << long_pieces;
  }
}

// The body of a live client response as a stream that owns the response.
class ResponseBody : public net::BodyReader {
 public:
  // The body is read through the response, so the response has to live as long as the stream that
  // reads from it.
  explicit ResponseBody(std::unique_ptr<net::ClientResponse> r) : r_(std::move(r)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return r_->Body().Read(buf, n); }

 private:
  std::unique_ptr<net::ClientResponse> r_;
};

TEST(MojibakeRepair, AnswersFromARealUpstreamWholeAndStreamed) {
  const std::string garbled = Garble(kSentence);
  testkit::FakeServer engine;
  engine.RespondSSE("POST", "/v1/chat/completions",
                    {.events = {nlohmann::json({{"choices", {{{"delta", {{"content", garbled}}}}}}}).dump(),
                                nlohmann::json({{"choices", {{{"delta", {{"content", "ok"}}}}}}}).dump()},
                     .interval = std::chrono::milliseconds(5)});
  engine.RespondJSON("GET", "/whole", 200, {{"text", garbled}});

  net::Client client;
  auto whole = client.Get(base::Context(), engine.URL("/whole"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(nlohmann::json::parse(repairUpstreamTextResponse(whole->body, whole->header.Get("Content-Type")))["text"],
            kSentence);

  net::ClientRequest req;
  req.method = "POST";
  req.url = engine.URL("/v1/chat/completions");
  req.body = "{}";
  auto resp = client.Send(base::Context(), req);
  ASSERT_TRUE(resp);
  // Copied out first, because the next statement moves the response away.
  const std::string type = (*resp)->header.Get("Content-Type");
  auto stream = wrapUpstreamTextStream(std::make_unique<ResponseBody>(std::move(*resp)), type);
  auto all = net::ReadAll(*stream, 1 << 20);
  ASSERT_TRUE(all);
  EXPECT_NE(all->find("\"content\":\"" + kSentence + "\""), std::string::npos) << *all;
  EXPECT_EQ(all->find(garbled), std::string::npos);
  EXPECT_NE(all->find("data: [DONE]"), std::string::npos);
}

TEST(EnsureUTF8ContentType, MarksTextTypesOnly) {
  struct Case {
    std::string in;
    std::string def;
    std::string want;
  } cases[] = {
      {"application/json", "", "application/json; charset=utf-8"},
      {"text/event-stream; charset=gbk", "", "text/event-stream; charset=utf-8"},
      {"", "text/event-stream", "text/event-stream; charset=utf-8"},
      {"Image/PNG", "", "image/png"},
      {"text", "", "text; charset=utf-8"},
      {"weird; charset=latin1", "", "weird; charset=latin1"},
  };
  for (const auto& c : cases) {
    net::Header h;
    // An empty input stands for a request without the header, which is where the default type
    // comes in.
    if (!c.in.empty()) h.Set("Content-Type", c.in);
    ensureUTF8ContentType(&h, c.def);
    EXPECT_EQ(h.Get("Content-Type"), c.want) << c.in;
  }
  net::Header none;
  // With neither a header nor a default, no header may appear.
  ensureUTF8ContentType(&none, "");
  EXPECT_FALSE(none.Has("Content-Type"));
}

}  // namespace
}  // namespace brindell::api::openai
