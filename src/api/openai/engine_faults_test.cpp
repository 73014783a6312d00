// What a client sees of an engine that fails, and what the program keeps
// of it: errors name "the engine" rather than its loopback address, and a
// run of engine deaths among streamed chats (fake-llama-server that dies
// mid-stream as told, and kills from outside) leaves no descriptor behind.
#include "api/openai/shared/errors.h"
#include "api/openai/test_util.h"
#include "net/client/client.h"
#include "testing/common/descriptors.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace brindell::api::openai {
namespace {

using base::Json;
using testutil::kFakeLlama;
using testutil::LlamaChat;
using testutil::ServedAPI;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WithoutEngineAddress, LoopbackAddressesBecomeTheEngineAndOthersStay) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"(Post "http://127.0.0.1:19353/v1/chat/completions": Failed to connect to 127.0.0.1 port 19353 after 0 ms: )"
       "Couldn't connect to server",
       "the engine: Failed to connect to the engine after 0 ms: Couldn't connect to server"},
      {R"(Post "http://localhost:19353/v1/chat/completions": Recv failure: Connection reset by peer)",
       "the engine: Recv failure: Connection reset by peer"},
      {"Get http://[::1]:8080/health failed; localhost:8080 gone", "the engine failed; the engine gone"},
      {"reading 127.10.0.3:9 and https://127.0.0.1/x", "reading the engine and the engine"},
      // Not loopback, or not an address at all: kept.
      {R"(Post "https://api.example.com/v1/chat": timeout)", R"(Post "https://api.example.com/v1/chat": timeout)"},
      {"connect to 10.0.0.1:80 and 192.168.1.127.0.0.1:5", "connect to 10.0.0.1:80 and 192.168.1.127.0.0.1:5"},
      {"localhost is fine; 127.0.0.1 too; port 80", "localhost is fine; 127.0.0.1 too; port 80"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutEngineAddress(c.in), c.want) << c.in;
}

Json FaultsChat(bool stream) {
  return {{"model", "tiny"}, {"stream", stream}, {"max_tokens", 64}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
}

pid_t FaultsEnginePid(manager::InferenceManager& mgr) {
  auto rt = mgr.GetModelRuntimeInfo("tiny");
  return rt && rt->cmd && rt->RunStatus == "running" ? rt->cmd->pid() : 0;
}

// Kills the running engine from outside and waits until it is gone.
void KillTheEngine(manager::InferenceManager& mgr) {
  const pid_t pid = FaultsEnginePid(mgr);
  if (pid == 0) return;
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testkit::Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }, 10s));
}

// Streams a chat; leave_after > 0 closes the connection once that many bytes came.
std::string FaultsStreamChat(ServedAPI& served, const Json& body, std::size_t leave_after = 0) {
  net::Client client;
  net::ClientRequest req;
  req.method = "POST";
  req.url = served.URL("/v1/chat/completions");
  req.header.Set("Content-Type", "application/json");
  req.body = body.dump();
  std::string got;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kEngineAnswer));
  (void)client.Stream(ctx, req, [&](std::string_view piece) -> base::Status {
    got.append(piece);
    if (leave_after > 0 && got.size() >= leave_after) return base::Err("left");
    return base::Ok();
  });
  return got;
}

// One round: a burst of streamed chats, half of whose clients leave
// mid-stream, with the engine killed from outside under it; an engine that
// dies mid-stream as told; and a whole answer. Each dead engine is launched
// again by the next chat.
void EngineDeathRound(LlamaChat& llama, ServedAPI& served, int burst) {
  llama.Behave({{"reply", "one two three four five six seven eight"}, {"tokens_per_second", 20}});
  {
    std::vector<std::jthread> streams;
    for (int i = 0; i < burst; ++i) {
      streams.emplace_back([&served, i] { FaultsStreamChat(served, FaultsChat(true), i % 2 == 1 ? 64 : 0); });
    }
    if (burst > 1) {
      std::this_thread::sleep_for(150ms);
      KillTheEngine(*llama.mgr());
    }
  }
  // The next engine dies three tokens into its first stream.
  std::string words;
  for (int i = 0; i < 40; ++i) words += "word ";
  llama.Behave({{"reply", words}, {"crash_after_tokens", 3}});
  KillTheEngine(*llama.mgr());
  const std::string broken = FaultsStreamChat(served, FaultsChat(true));
  EXPECT_THAT(broken, HasSubstr("broke off")) << broken;
  // The engine's loopback address stays inside the program.
  EXPECT_THAT(broken, Not(HasSubstr("127.0.0.1"))) << broken;
  EXPECT_THAT(broken, Not(HasSubstr("localhost:"))) << broken;
  ASSERT_TRUE(testkit::Eventually([&] { return FaultsEnginePid(*llama.mgr()) == 0; }, 10s));
  llama.Behave({{"reply", "one two three"}});
  auto whole = served.Post("/v1/chat/completions", FaultsChat(false));
  EXPECT_EQ(whole.status, 200) << whole.body;
}

TEST(EngineFaults, EngineDeathsAndStreamedChatsLeaveNoDescriptorBehind) {
  testutil::TempDir scratch;
  LlamaChat llama;
  llama.Build(kFakeLlama, testutil::FakeModelFile(scratch.path()), {{"reply", "one two three"}});
  ServedAPI served(llama.mgr());
  // A quiet round opens what the program keeps for every later request.
  EngineDeathRound(llama, served, 1);
  const testkit::OpenDescriptors before = testkit::CountOpenDescriptors();
  for (int i = 0; i < 3; ++i) EngineDeathRound(llama, served, 24);
  // The handlers of the clients that left end on their own time.
  testkit::OpenDescriptors after;
  testkit::Eventually([&] {
    after = testkit::CountOpenDescriptors();
    return after.unix_sockets <= before.unix_sockets + 16;
  }, 5s);
  // The HTTP clients keep a few wake-up socket pairs for their next requests.
  EXPECT_LE(after.unix_sockets, before.unix_sockets + 16) << "before: " << before.unix_sockets;
}

}  // namespace
}  // namespace brindell::api::openai
