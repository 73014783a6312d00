// What counts as an engine's refusal of the client's input, over the error
// texts the runtimes really write.
#include "api/openai/shared/engine_refusal.h"

#include "testing/http/recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace brindell::api::openai {
namespace {

// The expected values follow the parser: in "transcribe failed (status 400): Invalid request" the
// mark "(status " is found, three digits give 400, the ")" is skipped, and what follows ": " is
// the reason. "(status 4000)" yields nothing, because after 400 comes another 0 where ")" or ": "
// must stand. The health check row fails on the words directly before its mark, not on its status.
TEST(EngineInputRefusal, TheRuntimesStatusTextsOfAClientsInputAreRefusals) {
  // A row with status 0 expects no refusal at all, so its reason is never compared. The wrapped
  // rows check that text put in front by a caller hides neither a client's refusal nor the words
  // that mark a model load.
  struct Case {
    std::string name;
    base::Error err;
    int status;  // 0: no refusal
    std::string reason;
  } cases[] = {
      {"whisper-server's 400 for a file it cannot read",
       base::Error("transcribe failed (status 400): Invalid request"), 400, "Invalid request"},
      {"wrapped by the caller",
       base::Wrap(base::Error("transcribe failed (status 400): Invalid request"), "transcribe audio: {}"), 400,
       "Invalid request"},
      {"sd-server's JSON error body", base::Error(R"(backend returned status 400: {"error":"invalid size"})"), 400,
       "invalid size"},
      {"an OpenAI-shaped body",
       base::Error(R"(paddleocr request failed (status 422): {"error":{"message":"not an image","code":1}})"), 422,
       "not an image"},
      {"a body too large", base::Error("audio.cpp returned status 413: too large"), 413, "too large"},
      {"FunASR's form", base::Error("native FunASR returned HTTP 415: unsupported format"), 415,
       "unsupported format"},
      {"an empty body", base::Error("transcribe failed (status 400): "), 400, "no reason given"},
      {"the engine's address is not shown",
       base::Error("ComfyUI /prompt returned status 400: bad node at http://127.0.0.1:18123/prompt"), 400,
       "bad node at the engine"},
      // The server's failures stay its own.
      {"a 5xx", base::Error("transcribe failed (status 500): whisper crashed"), 0, ""},
      {"a 404 of a route", base::Error("backend returned status 404: File Not Found (/inference)"), 0, ""},
      {"a refused model load is about our file",
       base::Wrap(base::Error("model load failed (status 400): Invalid request"), "reload model failed: {}"), 0, ""},
      {"a health check", base::Error("health check returned status 400: x"), 0, ""},
      {"no status at all", base::Error("request failed: connection refused"), 0, ""},
      {"a download of the client's URL, which the routes check themselves",
       base::Error("download audio failed with status 400"), 0, ""},
      {"status digits that are not a status", base::Error("failed (status 4000): x"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = engineInputRefusal(c.err);
    if (c.status == 0) {
      // The streamed text is evaluated only when the expectation fails, that is, when a refusal
      // exists, so dereferencing it here is valid.
      EXPECT_FALSE(refusal) << refusal->status << " " << refusal->reason;
      continue;
    }
    // ASSERT rather than EXPECT: the next lines dereference the refusal, so the test has to end
    // here when there is none.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->reason, c.reason);
  }
}

TEST(EngineInputRefusal, ALongOrBrokenReasonIsBoundedAndValidText) {
  // At over a mebibyte the body exceeds the 16 KiB that is parsed, so only its first 1024 bytes
  // are taken, which are then cut to 512.
  const std::string body = std::string(1 << 20, 'x') + "\xff";
  auto refusal = engineInputRefusal(base::Error("transcribe failed (status 400): " + body));
  ASSERT_TRUE(refusal);
  // The 3 is the "..." added after the cut, which makes 515 bytes the longest reason possible
  // here.
  EXPECT_LE(refusal->reason.size(), kMaxEngineReasonBytes + 3);
  EXPECT_TRUE(base::IsValidUTF8(refusal->reason));
}

// A route's answer to its engine's failure: the client's mistake where the
// engine refused the input, else the server's failure.
TEST(EngineInputRefusal, AFailureIsAnsweredAsTheClientsMistakeOrTheServers) {
  // The two rows differ in what the client reads: a refusal quotes only the engine's reason, so
  // the wrapper's "transcribe: " is gone, while a server failure repeats the error's whole message
  // after the prefix.
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string body;
  } cases[] = {
      {"a refusal", base::Wrap(base::Error("transcribe failed (status 400): Invalid request"), "transcribe: {}"), 400,
       R"({"error":{"message":"Transcription failed: the engine refused the input (status 400): Invalid request",)"
       R"("type":"invalid_request_error","code":"invalid_audio"}})"},
      {"a server error", base::Error("transcribe failed (status 500): boom"), 500,
       R"({"error":{"message":"Transcription failed: transcribe failed (status 500): boom",)"
       R"("type":"server_error","code":"transcription_failed"}})"},
  };
  for (const Case& c : cases) {
    // A fresh recorder for each row keeps one answer's status and body out of the next comparison.
    testkit::ResponseRecorder w;
    WriteEngineFailure(w, c.err, "Transcription failed: ", "invalid_audio", "transcription_failed");
    EXPECT_EQ(w.status, c.status) << c.name;
    // Both sides are compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(w.body), nlohmann::json::parse(c.body)) << c.name;
  }
}

}  // namespace
}  // namespace brindell::api::openai
