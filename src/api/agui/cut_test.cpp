// A run whose client cuts its stream ends the generation it caused: the
// whole road, from "/agui" through our OpenAI-compatible API to the fake
// llama-server, which notes when the connection of a generation closed.
#include "api/agui/routes.h"

#include "api/agui/tools/builtin/stores.h"
#include "api/openai/test_util.h"
#include "manager/manager.h"
#include "net/client/client.h"
#include "net/http/router.h"
#include "net/server.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/llama_chat/llama_chat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace brindell::api::agui {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Wall-clock time, because the result is compared with a time that another process wrote to the
// log; a steady clock's value need not mean anything outside its own process.
std::int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(AGUICutStreamTest, ACutRunClosesItsEnginesGeneration) {
  testkit::TempDir scratch, data;
  const std::filesystem::path closed_log = scratch.path() / "closed.log";
  // Thirty seconds of answer: only a close passed on at once is seen within
  // the wait below.
  std::string reply;
  // 3000 words at 100 tokens per second make the thirty seconds, well over the five-second base of
  // the wait for the close.
  for (int i = 0; i < 3000; ++i) reply += "word ";
  testkit::LlamaChatModel llama;
  auto built = llama.Build(testkit::FakeLlamaServer(), testkit::FakeModelFile(scratch.path()),
                           {{"reply", reply}, {"tokens_per_second", 100}, {"closed_log", closed_log.string()}});
  ASSERT_TRUE(built) << built.error().message();
  ASSERT_TRUE(llama.mgr()->LaunchModel(base::Context(), "tiny"));
  // The agents reach the model through this API, so the cut has to travel over two connections:
  // from the client to "/agui", and from there to "/v1".
  openai::testutil::ServedAPI api(llama.mgr());
  auto models = std::make_shared<agent::models::AgentModelList>();
  ASSERT_TRUE(models->AddOrReplaceBrindellModel({.Name = "tiny", .Provider = "brindell", .BaseURL = api.URL("/v1")}));

  auto stores = tools::builtin::PersistentStores::Open(base::Context(), data.path().string());
  ASSERT_TRUE(stores) << stores.error().message();
  net::Router router;
  ASSERT_TRUE(SetupRoutes(router, nullptr, models, *stores));
  net::Server http(router.AsHandler());
  auto ep = http.Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep) << ep.error().message();

  net::Client client;
  net::ClientRequest run{.method = "POST",
                         .url = "http://" + ep->String() + "/agui",
                         .body = Json{{"threadId", "cut"},
                                      {"runId", "cut-run"},
                                      {"state", {{"model", "tiny"}, {"task_type", "chat"}}},
                                      {"messages", {{{"id", "cut-m"}, {"role", "user"}, {"content", "Go on."}}}},
                                      {"tools", Json::array()},
                                      {"context", Json::array()}}
                                     .dump()};
  run.header.Set("Content-Type", "application/json");
  std::string seen;
  std::int64_t left_at = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::Deadline(testkit::Slow::kEngineAnswer));
  auto st = client.Stream(ctx, run, [&](std::string_view piece) -> base::Status {
    // A piece may end in the middle of an event, so the search runs over everything received so
    // far and not over the piece alone.
    seen.append(piece);
    if (seen.find("TEXT_MESSAGE_CONTENT") == std::string::npos) return base::Ok();
    // The time is taken before the error ends the stream, so a close caused by leaving cannot
    // carry an earlier one.
    left_at = UnixMillis();
    return base::Err("leaving");
  });
  // The callback's own error makes Stream fail, so failure is expected here. left_at tells this
  // cut from a stream that failed or timed out before any text came.
  ASSERT_FALSE(st);
  ASSERT_GT(left_at, 0) << "the answer never began:\n" << seen;

  std::string line;
  EXPECT_TRUE(testkit::Eventually([&] {
    std::ifstream in(closed_log);
    // getline fails while the log is missing or empty, and the poll then tries again.
    return static_cast<bool>(std::getline(in, line));
  }, testkit::Scaled(5s))) << "the engine went on generating for the client that left";
  // The line is still empty when the wait above ran out, and stoll would throw on it.
  if (!line.empty()) EXPECT_GE(std::stoll(line), left_at);

  // The server stops before the stores close, since its handlers work over them.
  auto [stop_ctx, stop] = base::WithTimeout(base::Context(), 10s);
  (void)http.Stop(stop_ctx);
  (void)(*stores)->Close();
}

}  // namespace
}  // namespace brindell::api::agui
