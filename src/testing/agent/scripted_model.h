// ScriptedModel: a chat model for agent tests. Each generation plays the
// next scripted answer (records sent from a producer thread, as a real
// client does) and records the request it was given.
//
//   auto model = std::make_shared<brindell::testkit::ScriptedModel>();
//   model->ThenToolCalls({Call("c1", "add", R"({"a":1})")}).ThenText("3");
#pragma once

#include "agent/model/model.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::testkit {

namespace am = agent::model;

// A tool call as a model writes it.
am::ToolCall Call(std::string id, std::string name, std::string arguments);

class ScriptedModel : public am::Model {
 public:
  explicit ScriptedModel(std::string name = "scripted");

  // The next answer: these records in order.
  ScriptedModel& Then(std::vector<am::Response> records);
  // The next answer: its text in two streamed pieces, then the whole.
  ScriptedModel& ThenText(std::string text);
  // The next answer: a final record asking for these calls.
  ScriptedModel& ThenToolCalls(std::vector<am::ToolCall> calls, std::string text = "");
  // The next answer: one record carrying this error.
  ScriptedModel& ThenError(std::string message, std::string type = "api_error");
  // The next answer: streamed pieces without end, until the reader goes.
  ScriptedModel& ThenEndless();

  am::Info Info() const override { return {.name = name_, .context_window = 0}; }
  // Plays the next answer; with none left, the answer is the text "(no script)".
  base::Result<am::ResponseStream> GenerateContent(const base::Context& ctx, const am::Request& req) override;

  std::vector<am::Request> Requests() const;
  // Producer threads still running.
  int Running() const { return running_->load(); }

 private:
  struct Turn {
    std::vector<am::Response> records;
    bool endless = false;
  };
  const std::string name_;
  mutable std::mutex mu_;  // guards turns_ and requests_
  std::deque<Turn> turns_;
  std::vector<am::Request> requests_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// A scripted model that reports a context window (0: none).
class WindowedModel : public ScriptedModel {
 public:
  explicit WindowedModel(std::int64_t window) : window_(window) {}
  am::Info Info() const override { return {.name = "windowed", .context_window = window_}; }

 private:
  const std::int64_t window_;
};

}  // namespace brindell::testkit
