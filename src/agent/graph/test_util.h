// What the graph tests share: running a runner to its end under a deadline,
// the node steps of a run, a small tool over a lambda.
#pragma once

#include "agent/event/step.h"
#include "agent/runner/runner.h"
#include "agent/tool/tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace brindell::agent::graph {

using base::Json;

inline constexpr auto kTestDeadline = std::chrono::seconds(20);

inline std::vector<event::Event> RunAll(runner::Runner& r, const std::string& text,
                                        const std::vector<agent::RunOption>& options = {}) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto stream = r.Run(ctx, "u1", "s1", model::Message::User(text), options);
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
  if (!stream) return {};
  return stream->Collect(ctx);
}

// The text of the error event that ends a failed run, or "" when it succeeded.
inline std::string RunError(const std::vector<event::Event>& evs) {
  if (evs.empty() || !evs.back().IsError()) return "";
  return evs.back().response->error->message;
}

// "+id" for each node start and "-id" for each node end, in order.
inline std::vector<std::string> Steps(const std::vector<event::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) {
    if (auto id = event::NodeIDOf(ev)) out.push_back((ev.Object() == event::kObjectNodeStart ? "+" : "-") + *id);
  }
  return out;
}

// The final answers' texts, in order.
inline std::vector<std::string> Answers(const std::vector<event::Event>& evs) {
  std::vector<std::string> out;
  for (const auto& ev : evs) {
    if (ev.IsPartial() || ev.Object() != model::kObjectChatCompletion) continue;
    for (const auto& c : ev.response->choices) {
      if (c.message.tool_calls.empty()) out.push_back(c.message.content);
    }
  }
  return out;
}

class LambdaTool : public tool::CallableTool {
 public:
  using Body = std::function<base::Result<Json>(const base::Context&, const Json&)>;
  LambdaTool(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  model::ToolDeclaration Declaration() const override {
    return {.name = name_, .description = "Test tool.", .input_schema = Json{{"type", "object"}}};
  }
  base::Result<Json> Call(const base::Context& ctx, const Json& args) override { return body_(ctx, args); }

 private:
  std::string name_;
  Body body_;
};

inline std::shared_ptr<tool::Tool> Tool(std::string name, LambdaTool::Body body = nullptr) {
  if (!body) body = [](const base::Context&, const Json&) -> base::Result<Json> { return Json("ok"); };
  return std::make_shared<LambdaTool>(std::move(name), std::move(body));
}

inline std::vector<std::string> ToolNames(const model::Request& req) {
  std::vector<std::string> out;
  for (const auto& [name, t] : req.tools) out.push_back(name);
  return out;
}

}  // namespace brindell::agent::graph
