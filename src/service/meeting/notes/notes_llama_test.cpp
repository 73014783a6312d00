// The notes over the real chat road: the API object's in-process stream to
// the llama.cpp runtime kind, which launches its child on the first request
// (fake-llama-server, or in the engine tier the real llama-server with the
// tiny model).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/openai/api.h"
#include "api/openai/chat/routes.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "runtime/options/options.h"
#include "service/meeting/store/errors.h"
#include "service/meeting/notes/notes_prompt.h"
#include "service/meeting/notes/notes_summarizer.h"
#include "testing/tiny_model.h"
#include "testing/engine_tier.h"
#include "testing/llama/llama_models.h"

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFakeLlama = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Writes English notes of a short meeting with model "tiny" through the API
// object over llama's manager; returns the document.
std::string WriteNotes(testkit::LlamaModels& llama) {
  auto api = api::openai::NewOpenAICompatibleAPI(llama.mgr(), nullptr);
  auto summarizer =
      NewOpenAIIncrementalSummarizer(NewChatStreamClient([api](const base::Context& ctx, std::string body) {
        return api->chat().OpenAIChatStream(ctx, std::move(body), runtime::MediaCaller::kInProcess);
      }));
  SummaryInput in;
  in.MeetingID = "meeting-1";
  in.GenerationID = "gen-1";
  in.Locale = "en-us";
  in.Title = "Release planning";
  in.TranscriptText = "Ada: we ship the release on Friday.\nBo: I will write the notes.";
  in.Settings.SummaryModelName = "tiny";
  std::string document;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 600s);
  base::Status done = summarizer->SummarizeIncremental(ctx, in, [&](const SummaryDelta& d) { document += d.Delta; });
  if (!done) {
    const MeetingError* e = AsMeetingError(done.error());
    ADD_FAILURE() << done.error().message() << " " << (e != nullptr ? e->Details.dump() : "");
  }
  EXPECT_TRUE(base::HasPrefix(document, "# Meeting Notes\n\n")) << document;
  std::size_t at = 0;
  for (const auto& section : meetingSummarySections("en-us")) {
    at = document.find("\n## " + section.Heading + "\n", at);
    EXPECT_NE(at, std::string::npos) << section.Heading << " in " << document;
  }
  return document;
}

TEST(MeetingNotesLlama, SixStreamedSectionRequestsOverTheFakeEngine) {
  testkit::LlamaModels llama;
  const fs::path log = llama.root() / "requests.log";
  const fs::path model = llama.root() / "src" / "tiny.gguf";
  fs::create_directories(model.parent_path());
  std::ofstream(model) << "GGUF";
  auto built = llama.Build(kFakeLlama, model, {{"tiny"}}, {{"request_log", log.string()}, {"reply", "We agreed."}});
  ASSERT_TRUE(built) << built.error().message();

  const std::string document = WriteNotes(llama);
  EXPECT_TRUE(base::Contains(document, "## Overview\nWe agreed.\n\n## Key Content\n")) << document;

  std::vector<nlohmann::json> bodies;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) bodies.push_back(nlohmann::json::parse(line));
  const auto sections = meetingSummarySections("en-us");
  ASSERT_EQ(bodies.size(), sections.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i]["stream"], true);
    const std::string user = bodies[i]["messages"][1]["content"];
    EXPECT_TRUE(base::Contains(user, "Output only the body for this section: " + sections[i].Heading + "."))
        << i << ": " << user;
    EXPECT_TRUE(base::Contains(user, "we ship the release on Friday")) << user;
  }
}

TEST(MeetingNotesLlama, EngineWritesNotesOnTheRealLlamaServer) {
  const std::string exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const std::string model = Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  testkit::LlamaModels llama;
  // The tiny model as it writes whole characters: llama-server refuses its
  // broken bytes otherwise (see testing/tiny_model.h).
  const fs::path whole = llama.root() / "src" / "tiny-whole.gguf";
  fs::create_directories(whole.parent_path());
  auto copied = testkit::WriteWholeCharacterModel(model, whole);
  ASSERT_TRUE(copied) << copied.error().message();
  auto built = llama.Build(exe, whole, {{"tiny"}});
  ASSERT_TRUE(built) << built.error().message();
  // Each section asks for up to 2048 tokens, which the chat API accepts only
  // from a context that large, and llama-server lets a request's limit
  // override its own --n-predict: the model's own context of 2048 is what
  // ends each answer, after about 1650 tokens of the tiny model's words.
  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  chat->ContextSize = 2048;
  // One thread: ggml's threads wait for each other by spinning, which a
  // loaded machine slows tenfold, and the tiny model gains nothing from two.
  chat->Threads = 1;
  opts.Options = chat;
  auto launched = llama.mgr()->LaunchModel(base::Context(), "tiny", &opts);
  ASSERT_TRUE(launched) << launched.error().message();
  WriteNotes(llama);
}

}  // namespace
}  // namespace brindell::service::meeting
