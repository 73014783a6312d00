// The client against the real llama-server built by scripts/engines
// (BRINDELL_TEST_LLAMA_SERVER) with the tiny test model
// (BRINDELL_TEST_TINY_MODEL): what the fake API stands in for in the other
// tests is checked here on the engine itself.
#include "agent/models/llamacpp/model.h"

#include "agent/models/llamacpp/test_util.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "testing/common/port.h"
#include "testing/engine_tier.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace brindell::agent::models::llamacpp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  // getenv gives null for an unset name, and a std::string must not be built from null.
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Each test gets a server process of its own: SetUp starts it and waits until it answers, TearDown
// stops it. Its output is gathered in log_ so that a failed assertion can show what the engine
// said.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string exe = Env("BRINDELL_TEST_LLAMA_SERVER");
    std::string model = Env("BRINDELL_TEST_TINY_MODEL");
    // Comes before anything is started, so a skipped test leaves proc_ null.
    BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
    port_ = testkit::FreeLoopbackPort();
    platform::StartOptions opts;
    opts.executable = exe;
    opts.args = {"--jinja", "-m",      model,       "-c",     "512",  "-np",         "1",  "--threads",
                 "1",       "--host",  "127.0.0.1", "--port", std::to_string(port_)};
    // The callback gets only a view, so the text is copied into log_, under the lock because a
    // test may call Log() while the server still writes.
    opts.std_out = platform::Stdio::Writer([this](std::string_view d) {
      std::lock_guard lock(log_mu_);
      log_.append(d);
    });
    opts.std_err = platform::Stdio::SameAsStdout();
    auto proc = platform::StartProcess(std::move(opts));
    ASSERT_TRUE(proc) << proc.error().message();
    proc_ = std::move(*proc);
    // A failure here ends SetUp but TearDown still runs, so a server that never became ready is
    // stopped too.
    ASSERT_TRUE(WaitReady()) << Log();
  }
  void TearDown() override {
    // Null when the test was skipped or the process did not start.
    if (!proc_) return;
    (void)proc_->Signal(SIGTERM);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
    // The server has 10 seconds to leave after SIGTERM; CloseJob is the fallback when the wait
    // fails.
    if (!proc_->Wait(ctx)) proc_->CloseJob();
  }

  bool WaitReady() {
    net::Client client(net::ClientOptions{.connect_timeout = std::chrono::milliseconds(500)});
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // A server that has exited will never answer, so give up at once instead of polling for the
      // full 60 seconds.
      if (proc_->TryWait()) return false;
      // Bounds each probe, so one hung request cannot use up the whole wait. A probe begun just
      // before the limit can stretch the total to about 62 seconds.
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 2s);
      auto r = client.Get(ctx, fmt::format("http://127.0.0.1:{}/health", port_));
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  int port_ = 0;
  std::shared_ptr<platform::Process> proc_;
  std::mutex log_mu_;  // guards log_
  std::string log_;
};

TEST_F(EngineTest, StreamsAChatWithUsageAndTimings) {
  auto m = New("tiny", {WithBaseURL(fmt::format("http://127.0.0.1:{}/v1", port_))});
  am::Request req = UserRequest("Say hello.", true);
  req.generation_config.max_tokens = 8;
  req.generation_config.temperature = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
  auto stream = m->GenerateContent(ctx, req);
  ASSERT_TRUE(stream) << stream.error().message();
  auto out = stream->Collect(ctx);
  // At least one partial record and the final one.
  ASSERT_GE(out.size(), 2u) << Log();
  // Written as i + 1 < size so that the last record is left out without subtracting from an
  // unsigned size.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    EXPECT_TRUE(out[i].is_partial);
    EXPECT_FALSE(out[i].error) << out[i].error->message;
  }
  const auto& fin = out.back();
  ASSERT_FALSE(fin.error) << fin.error->message;
  EXPECT_EQ(fin.object, "chat.completion");
  EXPECT_FALSE(fin.id.empty());
  ASSERT_EQ(fin.choices.size(), 1u);
  std::string streamed;
  for (std::size_t i = 0; i + 1 < out.size(); ++i) streamed += out[i].choices[0].delta.content;
  // The model may put its text in the content, the reasoning or both, so the two are joined. Both
  // sides list all content first and then all reasoning: deltas of reasoning "a" and then content
  // "b" give "ba" on either side.
  EXPECT_EQ(fin.choices[0].message.content + fin.choices[0].message.reasoning_content,
            streamed + [&] {
              std::string r;
              for (std::size_t i = 0; i + 1 < out.size(); ++i) r += out[i].choices[0].delta.reasoning_content;
              return r;
            }());
  // Both endings are right: the model may stop by itself or run into the 8-token limit.
  EXPECT_TRUE(fin.choices[0].finish_reason == "length" || fin.choices[0].finish_reason == "stop")
      << *fin.choices[0].finish_reason;
  ASSERT_TRUE(fin.usage);
  EXPECT_GT(fin.usage->prompt_tokens, 0);
  EXPECT_GT(fin.usage->completion_tokens, 0);
  EXPECT_EQ(fin.usage->total_tokens, fin.usage->prompt_tokens + fin.usage->completion_tokens);
  ASSERT_TRUE(fin.usage->timing_info);
  EXPECT_GT(fin.usage->timing_info->time_to_first_token, 0ns);
  auto timings = m->LastTimings();
  ASSERT_TRUE(timings);
  // Prompt tokens taken from the cache are counted apart from those processed, so only the sum
  // must be positive.
  EXPECT_GT(timings->PromptN + timings->CacheN, 0);
  EXPECT_EQ(timings->PredictedN, fin.usage->completion_tokens);
  EXPECT_GT(timings->PredictedMS, 0);
  // The final record also stashed its timings under its id, apart from the client's latest ones.
  auto stashed = PopTimingsForResponse(fin.id);
  ASSERT_TRUE(stashed);
  EXPECT_EQ(stashed->PredictedN, timings->PredictedN);
}

TEST_F(EngineTest, WholeAnswerWithUsage) {
  auto m = New("tiny", {WithBaseURL(fmt::format("http://127.0.0.1:{}/v1", port_))});
  am::Request req = UserRequest("Say hello.");
  req.generation_config.max_tokens = 4;
  // Greedy: a sampled answer from the tiny model can break the chat
  // template's output grammar, which the engine then reports as an error.
  req.generation_config.temperature = 0;
  auto out = Generate(*m, req);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_FALSE(out[0].error) << out[0].error->message;
  EXPECT_TRUE(out[0].done);
  ASSERT_TRUE(out[0].usage);
  EXPECT_GT(out[0].usage->completion_tokens, 0);
  // Only the streamed path fills the client's latest timings; a whole answer leaves its timings in
  // the stash under its id alone.
  EXPECT_FALSE(m->LastTimings());
  EXPECT_TRUE(PopTimingsForResponse(out[0].id));
}

}  // namespace
}  // namespace brindell::agent::models::llamacpp
