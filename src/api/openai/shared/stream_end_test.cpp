// StreamEnd over the payloads an engine's stream ends with, and the chat
// route's StreamEndCheck over whole bodies: a whole answer, an engine's
// error event, and a body cut before its end marker.
#include "api/openai/shared/stream_end.h"

#include "api/openai/shared/errors.h"
#include "net/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace brindell::api::openai {
namespace {

using ::testing::HasSubstr;

// Each payload goes to a fresh StreamEnd, and Broken is then asked as if the body had ended right
// after it. Two of the chunk rows carry the word "error" as a member beside "choices", which is
// what makes them chunks. The row that is not JSON gets past the quick text check and is a chunk
// because the parse fails.
TEST(StreamEnd, PayloadsTellAWholeAnswerFromABrokenOne) {
  using P = StreamEnd::Payload;
  // message is compared for kError rows only; the others leave it empty.
  struct Case {
    const char* name;
    std::string payload;
    P want;
    std::string message;  // the engine's, for an error
  } cases[] = {
      {"the end marker", "[DONE]", P::kEndMarker, ""},
      {"the end marker with blanks", " [DONE]\r", P::kEndMarker, ""},
      {"a chunk", R"({"choices":[{"delta":{"content":"hi"}}]})", P::kChunk, ""},
      {"a chunk that says error", R"({"choices":[{"delta":{"content":"\"error\""}}],"error":null})", P::kChunk, ""},
      {"a chunk beside an error member", R"({"choices":[],"error":{"message":"x"}})", P::kChunk, ""},
      {"llama-server's error event", R"({"error":{"code":500,"message":" Context size has been exceeded. ","type":"server_error"}})",
       P::kError, "Context size has been exceeded."},
      {"an error as text", R"({"error":"overloaded"})", P::kError, "overloaded"},
      {"an error without a message", R"({"error":{"code":500}})", P::kError, R"({"code":500})"},
      {"an error naming the engine's address",
       R"({"error":{"message":"Post \"http://127.0.0.1:19353/v1/chat/completions\": reset"}})", P::kError,
       "the engine: reset"},
      {"not JSON", "{\"error\": oops", P::kChunk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamEnd end;
    EXPECT_EQ(end.See(c.payload), c.want);
    auto broken = end.Broken();
    if (c.want == P::kEndMarker) {
      EXPECT_FALSE(broken);
      continue;
    }
    ASSERT_TRUE(broken);
    if (c.want == P::kChunk) {
      EXPECT_TRUE(base::Is(*broken, kStreamCutCode)) << "a body that ends after a chunk is cut";
      continue;
    }
    EXPECT_TRUE(base::Is(*broken, kEngineStreamErrorCode));
    // The expected text is what EngineErrorMessage leaves: blanks trimmed, an error without a
    // message written out as its JSON, and the engine's address replaced.
    EXPECT_EQ(broken->message(), c.message);
    EXPECT_EQ(BrokenStreamMessage(*broken), "the engine failed before the answer was complete: " + c.message);
  }
}

TEST(StreamEnd, TheFirstEndCountsAndAReadErrorIsKept) {
  {
    // An error the engine reported is not mended by a marker after it.
    StreamEnd end;
    end.See(R"({"error":{"message":"first"}})");
    // The marker does set done_, but Broken looks at the stored error first.
    end.See("[DONE]");
    ASSERT_TRUE(end.Broken());
    EXPECT_EQ(end.Broken()->message(), "first");
  }
  {
    StreamEnd end;
    end.See(R"({"choices":[]})");
    const base::Error reset("connection reset by peer");
    // No marker came, so Broken without an argument would report a cut stream; the reader's own
    // failure is asked first and says more.
    ASSERT_TRUE(end.Broken(&reset));
    EXPECT_EQ(end.Broken(&reset)->message(), "connection reset by peer");
    EXPECT_THAT(BrokenStreamMessage(*end.Broken(&reset)), HasSubstr("broke off"));
  }
}

// Reads a whole body through StreamEndCheck in small reads, as a client does.
base::Result<std::string> ReadChecked(const std::string& body) {
  // Seven bytes a read split even "data: [DONE]" over two calls, so StreamEndCheck has to gather a
  // line across reads.
  StreamEndCheck check(net::StringBody(body));
  std::string out;
  char buf[7];
  for (;;) {
    auto n = check.Read(buf, sizeof buf);
    // On a failed end the gathered bytes are dropped and only the error is returned, so the broken
    // cases below check the code alone.
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(StreamEndCheck, PassesTheBytesOnAndFailsABrokenEnd) {
  const std::string chunk = "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n";
  const std::string error = "data: {\"error\":{\"code\":500,\"message\":\"out of memory\",\"type\":\"server_error\"}}\n\n";
  // The marker without a line feed counts because the source's end closes the last line. In the
  // long row, 70000 bytes exceed the bound of 65536, so the line is passed on but never examined,
  // and the stream ends as cut.
  struct Case {
    const char* name;
    std::string body;
    std::string code;  // empty: whole
  } cases[] = {
      {"a whole answer", chunk + "data: [DONE]\n\n", ""},
      {"a marker without its line feed", chunk + "data: [DONE]", ""},
      {"a marker without the blank", chunk + "data:[DONE]\n\n", ""},
      {"an end without the marker", chunk, std::string(kStreamCutCode)},
      {"the engine's error event", chunk + error, std::string(kEngineStreamErrorCode)},
      {"the engine's error event before a marker", chunk + error + "data: [DONE]\n\n",
       std::string(kEngineStreamErrorCode)},
      {"a long line is no marker", "data: " + std::string(70000, 'x') + "[DONE]\n\n", std::string(kStreamCutCode)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadChecked(c.body);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      // Whole answers must come through byte for byte, marker and blank lines included.
      EXPECT_EQ(*got, c.body);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.code)) << got.error().message();
  }
}

}  // namespace
}  // namespace brindell::api::openai
