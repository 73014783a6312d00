#include "agent/agent/llm_agent.h"

#include "base/json.h"
#include "base/text.h"

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

namespace brindell::agent::agent {

namespace {

// The messages a stored event contributes to a later prompt.
void AppendEventMessages(const event::Event& ev, std::vector<model::Message>& out) {
  if (!ev.response || ev.IsError() || ev.IsPartial()) return;
  const std::string& object = ev.response->object;
  if (object != model::kObjectChatCompletion && object != event::kObjectToolResponse && !object.empty()) return;
  for (const auto& c : ev.response->choices) {
    if (!c.message.role.empty()) out.push_back(c.message);
  }
}

const SurfacePatch* PatchFor(const Invocation& inv, const std::string& agent_name) {
  const auto& patches = inv.run_options.surface_patches;
  for (const std::string& address : {agent_name, inv.app_name + "/" + agent_name}) {
    if (auto it = patches.find(address); it != patches.end()) return &it->second;
  }
  return nullptr;
}

base::Json ParseArguments(const std::string& text, std::optional<base::Error>& err) {
  if (base::TrimSpace(text).empty()) return base::Json();
  auto parsed = base::ParseJSON(text);
  if (!parsed) {
    err = base::Wrap(parsed.error(), "invalid tool arguments: {}");
    return base::Json();
  }
  return *parsed;
}

}  // namespace

std::shared_ptr<Agent> FindAgent(const std::shared_ptr<Agent>& root, std::string_view name) {
  if (!root) return nullptr;
  if (root->Name() == name) return root;
  for (const auto& sub : root->SubAgents()) {
    if (auto found = FindAgent(sub, name)) return found;
  }
  return nullptr;
}

std::shared_ptr<LLMAgent> NewLLMAgent(LLMAgentConfig config) { return std::make_shared<LLMAgent>(std::move(config)); }

namespace {

class Loop {
 public:
  Loop(const LLMAgentConfig& cfg, const base::Context& ctx, Invocation& inv, EventSink& out)
      : cfg_(cfg), ctx_(ctx), inv_(inv), out_(out) {}

  base::Status Run() {
    for (const auto& cb : cfg_.before_agent) {
      if (auto st = cb(ctx_, inv_); !st) return st;
    }
    model_ = inv_.run_options.model ? inv_.run_options.model : cfg_.model;
    if (!model_) return base::Err("no model available for LLM call");
    tools_ = OfferedTools();
    int llm_calls = 0;
    int tool_iterations = 0;
    while (true) {
      if (ctx_.Done()) return ctx_.Err();
      if (inv_.max_llm_calls && llm_calls >= *inv_.max_llm_calls) {
        return base::Err("max LLM calls exceeded ({})", *inv_.max_llm_calls);
      }
      bool tools_allowed = !inv_.max_tool_iterations || tool_iterations < *inv_.max_tool_iterations;
      model::Request req = BuildRequest(tools_allowed);
      for (const auto& cb : cfg_.model_callbacks.before_model) {
        if (auto st = cb(ctx_, req); !st) return st;
      }
      ++llm_calls;
      auto answer = CallModel(req);
      if (!answer) return tl::unexpected(answer.error());
      model::Message msg = answer->choices.empty() ? model::Message{} : answer->choices[0].message;
      // Past the tool-iteration cap no tools were offered: calls made anyway
      // are not run, and the answer stands as the last one.
      if (msg.tool_calls.empty() || !tools_allowed) return base::Ok();
      if (msg.role.empty()) msg.role = std::string(model::kRoleAssistant);
      transcript_.push_back(msg);
      bool all_close = true;
      auto st = RunTools(msg.tool_calls, all_close);
      if (!st) return st;
      ++tool_iterations;
      if (all_close) return base::Ok();
    }
  }

 private:
  // The agent's tools, then the tool sets' (the first of a name wins), as a
  // surface patch replaces them, through the run's tool filter.
  std::vector<std::shared_ptr<tool::Tool>> OfferedTools() {
    std::vector<std::shared_ptr<tool::Tool>> all;
    const SurfacePatch* patch = PatchFor(inv_, cfg_.name);
    if (patch && patch->tools) {
      all = *patch->tools;
    } else {
      all = cfg_.tools;
      for (const auto& set : cfg_.tool_sets) {
        if (!set) continue;
        auto more = set->Tools(ctx_);
        all.insert(all.end(), more.begin(), more.end());
      }
    }
    std::vector<std::shared_ptr<tool::Tool>> out;
    std::set<std::string> seen;
    for (const auto& t : all) {
      if (!t) continue;
      if (!seen.insert(t->Declaration().name).second) continue;
      if (inv_.run_options.tool_filter && !inv_.run_options.tool_filter(ctx_, *t)) continue;
      out.push_back(t);
    }
    return out;
  }

  std::shared_ptr<tool::Tool> FindTool(const std::string& name) const {
    for (const auto& t : tools_) {
      if (t->Declaration().name == name) return t;
    }
    return nullptr;
  }

  model::Request BuildRequest(bool with_tools) {
    model::Request req;
    const RunOptions& ro = inv_.run_options;
    const SurfacePatch* patch = PatchFor(inv_, cfg_.name);
    std::vector<std::string> system;
    std::string global = !ro.global_instruction.empty() ? ro.global_instruction : cfg_.global_instruction;
    std::string instruction = patch && patch->instruction ? *patch->instruction
                              : !ro.instruction.empty()  ? ro.instruction
                                                         : cfg_.instruction;
    if (!global.empty()) system.push_back(global);
    if (!instruction.empty()) system.push_back(instruction);
    if (!system.empty()) req.messages.push_back(model::Message::System(base::Join(system, "\n\n")));
    req.messages.insert(req.messages.end(), ro.injected_context_messages.begin(), ro.injected_context_messages.end());
    if (inv_.session) {
      bool own_request_only = cfg_.timeline_filter == kTimelineFilterRequest;
      for (const auto& ev : inv_.session->Events()) {
        if (ev.invocation_id == inv_.id) continue;  // this run: the user message and transcript below
        if (own_request_only && ev.request_id != inv_.request_id) continue;
        AppendEventMessages(ev, req.messages);
      }
    }
    req.messages.insert(req.messages.end(), ro.late_context_messages.begin(), ro.late_context_messages.end());
    if (!inv_.user_message.role.empty()) req.messages.push_back(inv_.user_message);
    req.messages.insert(req.messages.end(), transcript_.begin(), transcript_.end());
    req.generation_config = cfg_.generation_config;
    if (ro.stream) req.generation_config.stream = *ro.stream;
    req.extra_fields = ro.extra_fields;
    if (with_tools) {
      for (const auto& t : tools_) req.tools[t->Declaration().name] = t;
    }
    return req;
  }

  bool Emit(model::Response r) { return out_.Emit(ctx_, event::New(inv_.id, cfg_.name, std::move(r))); }

  base::Status Stopped() const {
    if (ctx_.Done()) return ctx_.Err();
    return tl::unexpected(base::ErrCanceled());
  }

  // Streams the answer's records out as events; returns the final record.
  base::Result<model::Response> CallModel(const model::Request& req) {
    auto stream = model_->GenerateContent(ctx_, req);
    if (!stream) return tl::unexpected(stream.error());
    std::optional<model::Response> final;
    while (auto r = stream->Recv(ctx_)) {
      if (r->error) return tl::unexpected(base::Error(r->error->message, r->error->type));
      bool partial = r->is_partial;
      if (!partial) final = *r;
      if (!Emit(std::move(*r))) return tl::unexpected(Stopped().error());
    }
    if (ctx_.Done()) return tl::unexpected(ctx_.Err().error());
    if (!final) return base::Err("model stream ended without a final response");
    return *final;
  }

  ToolResult Execute(const model::ToolCall& call) {
    ToolResult r{.tool = FindTool(call.function.name), .call = call};
    if (!r.tool) {
      r.error = base::Error(fmt::format("tool {} not found", base::Quote(call.function.name)));
      return r;
    }
    auto* callable = dynamic_cast<tool::CallableTool*>(r.tool.get());
    if (callable == nullptr) {
      r.error = base::Error(fmt::format("tool {} is not callable", base::Quote(call.function.name)));
      return r;
    }
    std::optional<base::Error> bad_args;
    base::Json args = ParseArguments(call.function.arguments, bad_args);
    if (bad_args) {
      r.error = bad_args;
      return r;
    }
    auto result = callable->Call(ctx_, args);
    if (result) {
      r.result = std::move(*result);
    } else {
      r.error = result.error();
    }
    return r;
  }

  base::Status RunTools(const std::vector<model::ToolCall>& calls, bool& all_close) {
    std::vector<ToolResult> results(calls.size());
    {
      std::vector<std::jthread> running;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        running.emplace_back([this, &results, &calls, i] { results[i] = Execute(calls[i]); });
      }
    }  // every call has finished before its results are reported
    if (ctx_.Done()) return ctx_.Err();
    model::Response resp;
    resp.object = std::string(event::kObjectToolResponse);
    resp.timestamp = std::chrono::system_clock::now();
    resp.model = model_->Info().name;
    for (const auto& r : results) {
      all_close = all_close && r.tool && tool::SkipsSummarization(*r.tool);
      std::optional<std::vector<model::Message>> messages;
      if (cfg_.tool_callbacks.tool_result_messages) {
        auto hooked = cfg_.tool_callbacks.tool_result_messages(ctx_, r);
        if (!hooked) return tl::unexpected(hooked.error());
        messages = std::move(*hooked);
      }
      if (!messages || messages->empty()) {
        model::Message m;
        m.role = std::string(model::kRoleTool);
        m.tool_id = r.call.id;
        m.tool_name = r.call.function.name;
        m.content = r.error ? r.error->message() : base::EncodeJSON(r.result, {.escape_html = false});
        messages = std::vector<model::Message>{std::move(m)};
      }
      for (auto& m : *messages) {
        model::Choice c;
        c.index = static_cast<int>(resp.choices.size());
        c.message = m;
        resp.choices.push_back(std::move(c));
        transcript_.push_back(std::move(m));
      }
    }
    if (!Emit(std::move(resp))) return Stopped();
    return base::Ok();
  }

  const LLMAgentConfig& cfg_;
  const base::Context& ctx_;
  Invocation& inv_;
  EventSink& out_;
  std::shared_ptr<model::Model> model_;
  std::vector<std::shared_ptr<tool::Tool>> tools_;
  std::vector<model::Message> transcript_;  // this run's answers with tool calls and their results
};

}  // namespace

base::Status LLMAgent::Run(const base::Context& ctx, Invocation& inv, EventSink& out) {
  // The agent's caps apply unless the invocation already has its own; a
  // before-agent callback may still change them.
  if (!inv.max_llm_calls) inv.max_llm_calls = config_.max_llm_calls;
  if (!inv.max_tool_iterations) inv.max_tool_iterations = config_.max_tool_iterations;
  return Loop(config_, ctx, inv, out).Run();
}

}  // namespace brindell::agent::agent
