// The LLM agent: builds each model request from its settings, the run's
// options and the session, calls the model, runs the tool calls of an answer
// concurrently (at most kMaxConcurrentToolCalls at a time) and feeds their
// results back, until an answer without tool
// calls, a turn of tools that close their own step, or a cap.
#pragma once

#include "agent/agent/agent.h"
#include "agent/model/model.h"
#include "agent/tool/tool.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::agent::agent {

// The most tool calls of one answer that run at the same time; the others
// wait for one of them to finish.
inline constexpr int kMaxConcurrentToolCalls = 8;

// Only session events of the run's own request go into its prompt.
inline constexpr std::string_view kTimelineFilterRequest = "request";

// Where a summary or preloaded memories go: a message of their own with the
// user's role, or the system side.
inline constexpr std::string_view kInjectUser = "user";
inline constexpr std::string_view kInjectSystem = "system";

// Earlier requests that reached their answer are shown without their tool
// calls and results.
inline constexpr std::string_view kTranscriptOmitPreviousCompleted = "omit_previous_completed";

// Runs before the agent's loop; an error ends the run.
using BeforeAgentCallback = std::function<base::Status(const base::Context& ctx, Invocation& inv)>;
// Runs before every model call, in order; may edit the request, and an error fails the run.
using BeforeModelCallback = std::function<base::Status(const base::Context& ctx, model::Request& req)>;

// One finished tool call as the result hook sees it.
struct ToolResult {
  std::shared_ptr<tool::Tool> tool;  // nullptr when no such tool was offered
  model::ToolCall call;
  base::Json result;  // when the call succeeded
  std::optional<base::Error> error;
};

// The messages that carry one result to the model; none lets the agent build
// its usual "tool" message. A hook that handles only some tools hands the
// others to the hook it replaced, so hooks chain.
using ToolResultMessagesFunc = std::function<base::Result<std::optional<std::vector<model::Message>>>(
    const base::Context& ctx, const ToolResult& result)>;

struct ModelCallbacks {
  std::vector<BeforeModelCallback> before_model;
};

struct ToolCallbacks {
  ToolResultMessagesFunc tool_result_messages;
};

struct LLMAgentConfig {
  std::string name;
  std::string description;
  std::string instruction;
  std::string global_instruction;
  model::GenerationConfig generation_config;
  std::shared_ptr<model::Model> model;
  std::vector<std::shared_ptr<tool::Tool>> tools;
  std::vector<std::shared_ptr<tool::ToolSet>> tool_sets;
  // Unset means no cap; 0 allows none.
  std::optional<int> max_llm_calls;
  std::optional<int> max_tool_iterations;
  std::string timeline_filter;  // "" or kTimelineFilterRequest
  std::vector<BeforeAgentCallback> before_agent;
  ModelCallbacks model_callbacks;
  ToolCallbacks tool_callbacks;
  std::vector<std::shared_ptr<Agent>> sub_agents;

  // The session's summary stands in for the history it covers.
  bool add_session_summary = false;
  std::string summary_injection = std::string(kInjectUser);
  // Memories of the user put into every request: 0 none, below 0 all.
  int memory_preload = 0;
  std::string memory_preload_injection = std::string(kInjectUser);
  // When a request would fill more than compaction_ratio of the model's
  // context window, only the history of the newest compaction_keep_requests
  // requests is kept.
  bool compaction = false;
  double compaction_ratio = 0.75;
  int compaction_keep_requests = 4;
  std::string transcript_mode;  // "" or kTranscriptOmitPreviousCompleted
  // How to use the agent's skills: texts that close the system message,
  // after the instructions and memories preloaded there.
  std::vector<std::string> skill_guidance;
  // The model's answers are read on the run's own thread
  // (model::Request::read_inline): only for models that hand their stream
  // to the run as it is, with no wrapper that relays it from a thread of
  // its own and drains what its reader left.
  bool read_answers_inline = false;
};

// The context window assumed for a model that reports none.
inline constexpr std::int64_t kFallbackContextWindow = 8192;

// text with every {key} replaced by the session state's value (strings as
// they are, other values as JSON) and every {key?} by the value or nothing;
// a {key} missing from state is an error naming it.
base::Result<std::string> FillPlaceholders(std::string_view text, const session::StateMap& state);

// The messages that stored events contribute to a prompt, in order: users'
// messages, whole answers and tool results.
std::vector<model::Message> EventMessages(const std::vector<event::Event>& events);

class LLMAgent : public Agent {
 public:
  explicit LLMAgent(LLMAgentConfig config) : config_(std::move(config)) {}

  std::string Name() const override { return config_.name; }
  std::string Description() const override { return config_.description; }
  std::vector<std::shared_ptr<Agent>> SubAgents() const override { return config_.sub_agents; }
  base::Status Run(const base::Context& ctx, Invocation& inv, EventSink& out) override;

  const LLMAgentConfig& config() const { return config_; }

 private:
  const LLMAgentConfig config_;
};

std::shared_ptr<LLMAgent> NewLLMAgent(LLMAgentConfig config);

}  // namespace brindell::agent::agent
