// Embeddings and rerank over the llama.cpp runtime kind itself: an
// embedding model is launched on demand as a child server with --embedding,
// a reranking one with --reranking (fake-llama-server, or in the engine tier
// the real llama-server with the tiny model), and the official openai
// client's embeddings run against them.
#include <gmock/gmock.h>

#include "api/openai/test_util.h"
#include "testing/common/wait.h"
#include "testing/llama/llama_models.h"
#include "testing/node.h"
#include "testing/engine_tier.h"

namespace brindell::api::openai {
namespace {

using base::Json;
using testutil::ServedAPI;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Embeddings and rerank through the API, each model launched by its first
// request, then the official client's embeddings.
void CheckRetrieval(testkit::LlamaModels& llama) {
  ServedAPI served(llama.mgr());
  ASSERT_EQ(llama.mgr()->GetRunningModelStatus("tiny-embed"), "stopped");
  auto r = served.Post("/v1/embeddings", {{"model", "tiny-embed"}, {"input", {"a", "b c"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json got = Json::parse(r.body);
  EXPECT_EQ(got["model"], "tiny-embed");
  ASSERT_EQ(got["data"].size(), 2u);
  EXPECT_EQ(got["data"][1]["index"], 1);
  EXPECT_EQ(got["data"][0]["embedding"].size(), 64u);  // the tiny model's width, as the fake reports it
  EXPECT_EQ(llama.mgr()->GetRunningModelStatus("tiny-embed"), "running");
  ASSERT_EQ(served.stats().Events().size(), 1u);
  EXPECT_TRUE(served.stats().Events()[0].AutoStarted);
  EXPECT_EQ(served.stats().Events()[0].Runtime, "llama.cpp");

  auto ranked =
      served.Post("/v1/rerank", {{"model", "tiny-rank"}, {"query", "q"}, {"documents", {"a", "b", "c"}}, {"top_n", 2}});
  ASSERT_EQ(ranked.status, 200) << ranked.body;
  Json results = Json::parse(ranked.body)["results"];
  ASSERT_EQ(results.size(), 2u) << ranked.body;
  EXPECT_GE(results[0]["relevance_score"].get<double>(), results[1]["relevance_score"].get<double>());
  auto refused = served.Post("/v1/rerank", {{"model", "tiny-rank"}, {"query", "q"}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["error"]["type"], "invalid_request_error");

  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  auto run = testkit::RunNode(*suite / "embeddings.mjs", {served.URL(), "tiny-embed", "tiny"}, {}, testkit::Scaled(180s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

const std::vector<testkit::LlamaModel> kModels = {{"tiny"}, {"tiny-embed", "embedding"}, {"tiny-rank", "reranking"}};

TEST(EmbeddingsLlama, ModelsLaunchOnDemandAndTheClientSuitePassesOverTheFakeEngine) {
  testutil::TempDir scratch;
  const fs::path model = scratch.path() / "tiny.gguf";
  std::ofstream(model) << "GGUF";
  testkit::LlamaModels llama;
  ASSERT_TRUE(llama.Build(testutil::kFakeLlama, model, kModels));
  CheckRetrieval(llama);
}

TEST(EmbeddingsLlama, EngineModelsLaunchOnDemandAndTheClientSuitePassesOverTheRealServer) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  testkit::LlamaModels llama;
  ASSERT_TRUE(llama.Build(exe, model, kModels));
  CheckRetrieval(llama);
}

}  // namespace
}  // namespace brindell::api::openai
