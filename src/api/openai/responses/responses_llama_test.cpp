// The official openai client's Responses and Conversations calls over the
// llama.cpp runtime kind: fake-llama-server as its package, or in the engine
// tier the real llama-server with the tiny model.
#include "api/openai/test_util.h"
#include "testing/common/wait.h"
#include "testing/node.h"
#include "testing/engine_tier.h"

#include <fstream>

namespace brindell::api::openai {
namespace {

using testutil::kFakeLlama;
using testutil::LlamaChat;
using testutil::ServedAPI;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void RunResponsesSuite(ServedAPI& served, const std::string& mode) {
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  auto run = testkit::RunNode(*suite / "responses.mjs", {served.URL(), "tiny", mode}, {}, testkit::Scaled(240s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// The suite's names share the chat road's engine filter ("ChatLlama.Engine*").
TEST(ChatLlama, TheOpenAIResponsesSuitePassesOverTheFakeEngine) {
  testutil::TempDir scratch;
  fs::create_directories(scratch.path());
  std::ofstream(scratch.path() / "tiny.gguf") << "GGUF";
  LlamaChat llama;
  llama.Build(kFakeLlama, scratch.path() / "tiny.gguf");
  ServedAPI served(llama.mgr());
  RunResponsesSuite(served, "fake");
}

TEST(ChatLlama, EngineTheOpenAIResponsesSuitePassesOverTheRealServer) {
  const fs::path exe = testutil::Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = testutil::Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  LlamaChat llama;
  llama.Build(exe, model);
  llama.LaunchSmall();
  if (::testing::Test::HasFatalFailure()) return;
  ServedAPI served(llama.mgr());
  RunResponsesSuite(served, "real");
}

}  // namespace
}  // namespace brindell::api::openai
