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
#include "base/text.h"
#include "service/meeting/errors.h"
#include "service/meeting/notes_prompt.h"
#include "service/meeting/notes_summarizer.h"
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

// Whether err is the real llama-server's own refusal of what the tiny model
// wrote: its chat-output parser now and then breaks on the tiny model's text
// and ends the answer with its error, which is then the call's own end.
bool EngineRefusedTheModelsOutput(const base::Error& err) {
  const MeetingError* e = AsMeetingError(err);
  return e != nullptr && e->Code == kMeetingSummaryStreamFailed && e->Details.is_object() &&
         base::Contains(e->Details.value("cause", ""), "does not match the expected");
}

// Writes English notes of a short meeting with model "tiny" through the API
// object over llama's manager; returns the document ("" when the engine
// refused the model's output and engine_may_refuse).
std::string WriteNotes(testkit::LlamaModels& llama, bool engine_may_refuse = false) {
  auto api = api::openai::NewOpenAICompatibleAPI(llama.mgr(), nullptr);
  auto summarizer =
      NewOpenAIIncrementalSummarizer(NewChatStreamClient([api](const base::Context& ctx, std::string body) {
        return api->OpenAIChatStream(ctx, std::move(body), runtime::MediaCaller::kInProcess);
      }));
  SummaryInput in;
  in.MeetingID = "meeting-1";
  in.GenerationID = "gen-1";
  in.Locale = "en-us";
  in.Title = "Release planning";
  in.TranscriptText = "Ada: we ship the release on Friday.\nBo: I will write the notes.";
  in.Settings.SummaryModelName = "tiny";
  std::string document;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 240s);
  base::Status done = summarizer->SummarizeIncremental(ctx, in, [&](const SummaryDelta& d) { document += d.Delta; });
  if (!done && engine_may_refuse && EngineRefusedTheModelsOutput(done.error())) return "";
  EXPECT_TRUE(done) << (done ? "" : done.error().message());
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
  // The manifest's own limit keeps each of the six answers short on a CPU.
  testkit::LlamaModel tiny{.name = "tiny"};
  tiny.parameters = {{"max_tokens", 8}};
  auto built = llama.Build(exe, model, {tiny});
  ASSERT_TRUE(built) << built.error().message();
  WriteNotes(llama, true);
}

}  // namespace
}  // namespace brindell::service::meeting
