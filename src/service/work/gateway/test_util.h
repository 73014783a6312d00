// Helpers of the gateway tests: a fake "whisper" program on PATH, clips it
// reads back as their own transcript, a loopback-friendly downloader, and a
// gateway served on a loopback listener over a runner on a scripted model.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "agent/agent/llm_agent.h"
#include "agent/runner/runner.h"
#include "net/client/client.h"
#include "net/server.h"
#include "service/work/gateway/fetch.h"
#include "service/work/gateway/server.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"

namespace brindell::service::work::gateway::testutil {

// A "whisper" that writes its input file, as text, to audio.txt in --output_dir.
inline void WriteFakeWhisper(const std::filesystem::path& dir) {
  const auto exe = dir / "whisper";
  std::ofstream(exe) << "#!/bin/sh\n"
                        "in=\"$1\"; shift\n"
                        "while [ $# -gt 0 ]; do\n"
                        "  case \"$1\" in --output_dir) out=\"$2\"; shift;; esac\n"
                        "  shift\n"
                        "done\n"
                        "cat \"$in\" > \"$out/audio.txt\"\n";
  ::chmod(exe.c_str(), 0755);
}

// A clip whose fake transcript is words: the words padded with blanks past the size floor.
inline std::string Clip(const std::string& words) { return words + std::string(1100, ' '); }

// A downloader that may reach the test's loopback fakes.
inline std::shared_ptr<partFetcher> LoopbackFetcher() {
  return std::make_shared<urlPartFetcher>(partURLPolicy{.allowPrivate = true});
}

// A streamed piece of an answer.
inline agent::model::Response Chunk(std::string text, std::string reasoning = "") {
  agent::model::Response r;
  r.object = std::string(agent::model::kObjectChatCompletionChunk);
  r.is_partial = true;
  agent::model::Choice c;
  c.delta = agent::model::Message::Assistant(std::move(text));
  c.delta.reasoning_content = std::move(reasoning);
  r.choices.push_back(std::move(c));
  return r;
}

// A whole answer: text, the tool calls it asks for, its reasoning and usage.
inline agent::model::Response Whole(std::string text, std::vector<agent::model::ToolCall> calls = {},
                                    std::string reasoning = "",
                                    std::optional<agent::model::Usage> usage = std::nullopt) {
  agent::model::Response r;
  r.object = std::string(agent::model::kObjectChatCompletion);
  r.done = calls.empty();
  agent::model::Choice c;
  c.message = agent::model::Message::Assistant(std::move(text));
  c.message.tool_calls = std::move(calls);
  c.message.reasoning_content = std::move(reasoning);
  r.choices.push_back(std::move(c));
  r.usage = std::move(usage);
  return r;
}

inline constexpr std::string_view kToken = "gw-secret";

// A gateway over runner (a framework runner on model when none), served on
// 127.0.0.1 with the token kToken.
class Gateway {
 public:
  explicit Gateway(std::shared_ptr<agent::model::Model> model, std::vector<Option> extra = {},
                   std::shared_ptr<agent::runner::Runner> runner = nullptr) {
    if (!runner) {
      runner = agent::runner::NewRunner("work", agent::agent::NewLLMAgent({.name = "work", .model = std::move(model)}));
    }
    runner_ = runner;
    extra.push_back(WithAuthToken(std::string(kToken)));
    auto made = New(runner_, std::move(extra));
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return;
    server = std::move(*made);
    http_ = std::make_unique<net::Server>(server->Handler());
    auto ep = http_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(ep) << ep.error().message();
    if (ep) base = "http://" + ep->String();
  }
  ~Gateway() {
    if (http_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
      (void)http_->Stop(ctx);
    }
    http_.reset();
    server.reset();
    if (runner_) (void)runner_->Close();
  }

  net::FullResponse Do(const std::string& method, const std::string& path, const std::string& body = "",
                       std::string_view token = kToken) {
    net::ClientRequest req{.method = method, .url = base + path, .body = body};
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + std::string(token));
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    auto got = client_.Do(ctx, req);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : net::FullResponse{};
  }
  net::FullResponse Post(const std::string& path, const std::string& body) { return Do("POST", path, body); }

  std::unique_ptr<Server> server;
  std::string base;

 private:
  net::Client client_;
  std::shared_ptr<agent::runner::Runner> runner_;
  std::unique_ptr<net::Server> http_;
};

}  // namespace brindell::service::work::gateway::testutil
