// What the runner's tests share: running a runner to its end under a
// deadline, picking events, small tools.
#pragma once

#include "agent/agent/llm_agent.h"
#include "agent/runner/runner.h"
#include "agent/tool/function_tool.h"
#include "testing/agent/scripted_model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace brindell::agent::runner {

using base::Json;
using namespace std::chrono_literals;

inline constexpr auto kTestDeadline = std::chrono::seconds(20);

// Every event of one run, read under a deadline; fails the test when the run does not start.
inline std::vector<event::Event> RunAll(Runner& r, const std::string& text, const std::vector<RunOption>& options = {},
                                        const std::string& session_id = "s1") {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kTestDeadline);
  auto stream = r.Run(ctx, "u1", session_id, model::Message::User(text), options);
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
  if (!stream) return {};
  return stream->Collect(ctx);
}

inline std::vector<event::Event> WithObject(const std::vector<event::Event>& evs, std::string_view object) {
  std::vector<event::Event> out;
  for (const auto& e : evs) {
    if (e.Object() == object) out.push_back(e);
  }
  return out;
}

// The text of the error event that ends a failed run, or "" when it succeeded.
inline std::string RunError(const std::vector<event::Event>& evs) {
  if (evs.empty() || !evs.back().IsError()) return "";
  return evs.back().response->error->message;
}

struct EchoArgs {
  std::string text;
};
template <class V>
void Fields(V& v, EchoArgs& a) {
  v("text", a.text);
}

// A tool named name that answers body's result.
inline std::shared_ptr<tool::Tool> EchoTool(
    std::string name, std::function<base::Result<Json>(const base::Context&, const EchoArgs&)> body,
    tool::FunctionToolOptions options = {}) {
  return tool::NewFunctionTool<EchoArgs>(std::move(name), "Test tool.", std::move(body), std::move(options));
}

}  // namespace brindell::agent::runner
