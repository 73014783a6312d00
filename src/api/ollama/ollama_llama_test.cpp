// The Ollama adapter over the llama.cpp runtime kind itself: its package is
// fake-llama-server (or, in the engine tier, the real llama-server with the
// tiny model), so requests launch child servers on demand, the embedding
// model with --embedding. The official ollama client runs here.
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include "api/ollama/test_util.h"
#include "base/crypto.h"
#include "manager/manager.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "testing/llama/llama_models.h"
#include "testing/node.h"
#include "testing/engine_tier.h"

namespace brindell::api::ollama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFakeLlama = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";

// An answer asked to "Break off" fails after two tokens as llama-server's
// does: its error event, and no "[DONE]".
const base::Json kBreakingReplies = base::Json::array({{{"when", "Break off"},
                                                        {"reply", "one two three four five six"},
                                                        {"error_after_tokens", 2},
                                                        {"error", "the fake engine ran out of memory"}}});

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Runs the ollama client's suite against the adapter over llama.
void RunOllamaSuite(testkit::LlamaModels& llama, const std::string& mode) {
  auto suite = testkit::NodeSuite("ollama");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  testutil::ServedOllama served(llama.mgr());
  // The catalogue refresh that follows the manager's start may still be on its way.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto r = served.Get("/api/tags");
    return r.body.find("\"tiny-embed\"") != std::string::npos && r.body.find("\"tiny\"") != std::string::npos;
  }));
  auto run = testkit::RunNode(*suite / "suite.mjs", {served.URL(), "tiny", "tiny-embed", mode}, {}, testkit::Scaled(180s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST(OllamaLlama, TheOllamaClientSuitePassesOverTheFakeEngine) {
  const fs::path model = fs::temp_directory_path() / ("brindell-ollama-fake-" + std::to_string(::getpid()) + ".gguf");
  std::ofstream(model) << "GGUF";
  testkit::LlamaModels llama;
  // The tool the suite offers is called as a model would call it; an
  // answer asked to break off fails as llama-server's does.
  auto built = llama.Build(kFakeLlama, model, {{"tiny"}, {"tiny-embed", "embedding"}},
                           {{"tool_call", {{"arguments", {{"city", "Paris"}}}}}, {"replies", kBreakingReplies}});
  fs::remove(model);
  ASSERT_TRUE(built) << built.error().message();
  RunOllamaSuite(llama, "fake");
}

// The chat bodies fake-llama-server logged to path, in order.
std::vector<nlohmann::json> LoggedChatBodies(const fs::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(OllamaLlama, ImagesReachOnlyAModelThatTakesThemAndAsDataFetchedThroughTheGuard) {
  testkit::LlamaModels llama;
  const fs::path log = llama.root() / "requests.log";
  const fs::path model = llama.root() / "src" / "tiny.gguf";
  fs::create_directories(model.parent_path());
  std::ofstream(model) << "GGUF";
  testkit::LlamaModel eye{.name = "eye", .type = "multimodal"};
  eye.parameters = {{"maingguf", "tiny.gguf"}, {"mmproj", "tiny.gguf"}};
  auto built = llama.Build(kFakeLlama, model, {{"tiny"}, eye}, {{"request_log", log.string()}});
  ASSERT_TRUE(built) << built.error().message();
  const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
  testkit::FakeServer web;
  web.Respond("GET", "/dot.png", {.body = *base::Base64Decode(png), .content_type = "image/png"});
  openai::APIOptions admitted;
  // The page lives on loopback, which the guard admits here only.
  admitted.image_guard = net::GuardOptions{};
  admitted.image_guard->allow_address = [](std::string_view) { return true; };
  testutil::ServedOllama served(llama.mgr(), admitted);
  auto ask = [&](const std::string& model_name, const std::string& image) {
    return served.Post("/api/chat", {{"model", model_name},
                                     {"stream", false},
                                     {"messages", {{{"role", "user"}, {"content", "What is this?"}, {"images", {image}}}}}});
  };

  auto refused = ask("tiny", png);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false)["error"], "Model 'tiny' does not support image input");
  EXPECT_TRUE(LoggedChatBodies(log).empty());

  auto seen = ask("eye", web.URL("/dot.png"));
  EXPECT_EQ(seen.status, 200) << seen.body;
  EXPECT_EQ(web.CountPath("/dot.png"), 1u);
  auto sent = LoggedChatBodies(log);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["messages"][0]["content"][1]["image_url"]["url"], "data:image/png;base64," + png);
}

// A model whose start options hold a number its engine cannot take (more
// threads than this program may use, a length past the engine's int, a
// sampling weight out of its range) never launches: every dialect answers
// the refusal, naming the field, as the caller's mistake, and no engine is
// started.
TEST(OllamaLlama, AStartOptionOutOfRangeAnswers400OnEveryDialectAndStartsNothing) {
  testkit::LlamaModels llama;
  const fs::path log = llama.root() / "requests.log";
  const fs::path model = llama.root() / "src" / "tiny.gguf";
  fs::create_directories(model.parent_path());
  std::ofstream(model) << "GGUF";
  struct Case {
    std::string name;
    base::Json parameters;
    std::string field;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"threads", {{"threads", 100000}}, "threads must be between 1 and "},
      {"top-k", {{"top_k", 10000000000}}, "top_k must be between 0 and 2147483647"},
      {"cache-ram", {{"cache_ram", 10000000000}}, "cache_ram must be between -1 and 2147483647"},
      {"max-tokens", {{"max_tokens", 10000000000}}, "max_tokens must be between -1 and 2147483647"},
      {"draft-max",
       {{"ngram_speculative_decoding", true}, {"draft_max", 100000}},
       "draft_max must be between 0 and 1024"},
      {"ngram-size",
       {{"ngram_speculative_decoding", true}, {"spec_ngram_size_n", 5000}},
       "spec_ngram_size_n must be between 0 and 1024"},
      {"ssd-offload", {{"ssd_kv_offload_gb", 1000000}}, "ssd_kv_offload_gb must be between -1 and 65536"},
      {"dram-offload", {{"dram_kv_offload_gb", -5}}, "dram_kv_offload_gb must be between 0 and 65536"},
      {"temperature", {{"temperature", 1e300}}, "temperature must be between 0 and 100"},
      // Ranges the option record checks as well, before the engine's bounds.
      {"top-k-negative", {{"top_k", -5}}, "top_k must be >= 0"},
      {"mtp-draft", {{"mtp_speculative_decoding", true}, {"mtp_draft_max", 17}}, "mtp_draft_max must be between 1 and 16"},
  };
  std::vector<testkit::LlamaModel> models;
  for (const Case& c : cases) models.push_back({.name = c.name, .parameters = c.parameters});
  auto built = llama.Build(kFakeLlama, model, models, {{"request_log", log.string()}});
  ASSERT_TRUE(built) << built.error().message();
  testutil::ServedOllama served(llama.mgr());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json chat = {
        {"model", c.name}, {"stream", false}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
    auto ollama = served.Post("/api/chat", chat);
    EXPECT_EQ(ollama.status, 400) << ollama.body;
    EXPECT_THAT(nlohmann::json::parse(ollama.body, nullptr, false).value("error", std::string()),
                ::testing::HasSubstr(c.field));

    auto openai = served.Post("/v1/chat/completions", chat);
    EXPECT_EQ(openai.status, 400) << openai.body;
    auto error = nlohmann::json::parse(openai.body, nullptr, false)["error"];
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_EQ(error["code"], "invalid_options");
    EXPECT_THAT(error.is_object() ? error.value("message", std::string()) : std::string(),
                ::testing::HasSubstr(c.field));

    EXPECT_EQ(llama.mgr()->GetRunningModelStatus(c.name), "stopped");
  }
  EXPECT_TRUE(LoggedChatBodies(log).empty());
}

TEST(OllamaLlama, EngineTheOllamaClientSuitePassesOverTheRealServer) {
  const fs::path exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  testkit::LlamaModels llama;
  ASSERT_TRUE(llama.Build(exe, model, {{"tiny"}, {"tiny-embed", "embedding"}}));
  // A small context keeps the tiny model quick on a shared machine.
  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  chat->ContextSize = 512;
  chat->Threads = 1;
  opts.Options = chat;
  auto info = llama.mgr()->LaunchModel(base::Context(), "tiny", &opts);
  ASSERT_TRUE(info) << info.error().message();
  RunOllamaSuite(llama, "real");
}

}  // namespace
}  // namespace brindell::api::ollama
