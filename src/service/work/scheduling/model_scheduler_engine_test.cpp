// The model scheduler on the real llama-server with one slot
// (BRINDELL_TEST_LLAMA_SERVER, BRINDELL_TEST_TINY_MODEL): a long background
// generation is cut off when a foreground chat arrives through the scheduled
// wrapper of the llama.cpp client, and the chat then gets the slot.
#include "service/work/scheduling/model_scheduler.h"

#include "agent/models/llamacpp/model.h"
#include "net/client/client.h"
#include "testing/child_server.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/engine_tier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace brindell::service::work {
namespace {

namespace am = agent::model;
using namespace std::chrono_literals;

// An unset variable becomes an empty string, since building a std::string from the null that
// getenv returns would be undefined. Callers can't tell unset from set but empty.
std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

am::Request Streamed(std::string text, std::int64_t max_tokens) {
  am::Request req;
  req.messages.push_back(am::Message::User(std::move(text)));
  req.generation_config.stream = true;
  req.generation_config.max_tokens = max_tokens;
  req.generation_config.temperature = 0;
  return req;
}

TEST(EngineModelScheduler, ForegroundChatPreemptsALongBackgroundGenerationOnOneSlot) {
  const std::string exe = EnvOr("BRINDELL_TEST_LLAMA_SERVER");
  const std::string model_file = EnvOr("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model_file);
  const int port = testkit::FreeLoopbackPort();
  platform::StartOptions opts;
  opts.executable = exe;
  opts.args = {"--jinja", "-m", model_file, "-c", "2048", "-np", "1", "--threads", "1",
               "--host", "127.0.0.1", "--port", std::to_string(port)};
  // With -np 1 the server has a single slot, so the chat can be generated only after the
  // background request has let go of it.
  testkit::ChildServer server(std::move(opts), port);
  ASSERT_NE(server.proc(), nullptr) << server.start_error();
  net::Client probe(net::ClientOptions{.connect_timeout = 500ms});
  // llama-server answers /health with an error status while the model is still loading, so the
  // probe repeats until it sees 200. Each try is bounded at 2s, the whole wait at 60s.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
        auto r = probe.Get(ctx, server.URL("/health"));
        return r && r->status == 200;
      },
      60s, 20ms))
      << server.Log();

  auto llama = agent::models::llamacpp::New("tiny", {agent::models::llamacpp::WithBaseURL(server.URL("/v1"))});
  // One place, and an idle delay of only 1ms on the real clock so the background task may start
  // almost at once.
  auto scheduler = newWorkModelScheduler(1, 1ms, 10s);

  // Written on the summary thread while this one polls, hence atomic. The plain background status
  // is read only after the join.
  std::atomic<int> pieces{0};
  std::atomic<bool> finished{false};
  base::Status background;
  std::jthread summary([&] {
    background = scheduler->RunBackground(base::Context(), kWorkModelTaskSummary, [&](const base::Context& ctx) {
      am::Request req = Streamed("Tell a very long story about the sea.", 1800);
      // Without this the model could end the story by itself before the chat arrives. The 1800
      // tokens plus the short prompt still fit the 2048 context.
      req.extra_fields = base::Json{{"ignore_eos", true}};
      // Calls the bare client, not the wrapped one: RunBackground already holds the only place for
      // this task.
      auto stream = llama->GenerateContent(ctx, req);
      if (!stream) return base::Status(tl::unexpected(stream.error()));
      while (auto r = stream->Recv(ctx)) {
        if (r->is_partial && !r->error) ++pieces;
        // A final response without an error means the generation ended by itself, which preemption
        // must prevent.
        if (!r->is_partial && !r->error) finished = true;
      }
      return ctx.Err();
    });
  });
  // The first piece proves that the background request occupies the slot; a chat sent earlier
  // might find nothing to preempt.
  ASSERT_TRUE(testkit::Eventually([&] { return pieces > 0; }, 120s)) << server.Log();

  auto chat = scheduler->WrapLocal(llama);
  auto [chat_ctx, cancel] = base::WithTimeout(base::Context(), 120s);
  auto answer = chat->GenerateContent(chat_ctx, Streamed("Say hello.", 8));
  ASSERT_TRUE(answer) << answer.error().message();
  // Reading the answer to its end also gives the chat's lease back, which the last check on the
  // active count relies on.
  auto records = answer->Collect(chat_ctx);
  summary.join();

  ASSERT_FALSE(background);
  EXPECT_EQ(background.error().message(), "Work background model task was preempted");
  EXPECT_FALSE(finished) << "the background generation ran to its end: " << pieces << " pieces";
  ASSERT_FALSE(records.empty()) << server.Log();
  const am::Response& fin = records.back();
  ASSERT_FALSE(fin.error) << fin.error->message << "\n" << server.Log();
  EXPECT_EQ(fin.object, "chat.completion");
  EXPECT_FALSE(fin.is_partial);
  EXPECT_EQ(scheduler->Snapshot().active, 0);
}

}  // namespace
}  // namespace brindell::service::work
