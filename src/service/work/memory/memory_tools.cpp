/*
 * Builds three function tools whose handlers turn a typed request into a call on one memory store
 * and the outcome into JSON. Each handler captures the shared store pointer, so the store lives at
 * least as long as the tools do. Remembering and searching take the workspace from the context of
 * the calling run, not from the request, so the arguments of a call cannot choose it. Errors from
 * the store are passed on unchanged as the tool's error.
 */
#include "service/work/memory/memory_tools.h"

#include "agent/agent/invocation.h"
#include "agent/tool/function_tool.h"
#include "base/text/record_json.h"
#include "base/text/text.h"

namespace brindell::service::work {

namespace {

// The run state's text under key, or "".
std::string RunStateText(const agent::agent::Invocation& inv, const std::string& key) {
  const auto& state = inv.run_options.runtime_state;
  auto it = state.find(key);
  // The type is checked before the conversion, so a number or an object under the key gives ""
  // just like a missing key.
  return it != state.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

}  // namespace

std::vector<std::shared_ptr<agent::tool::Tool>> newWorkMemoryTools(std::shared_ptr<workMemoryStore> store) {
  using agent::tool::NewFunctionTool;
  auto remember = NewFunctionTool<memoryRememberRequest>(
      std::string(kToolMemoryRemember),
      "Store a durable user or workspace fact. Use when the user explicitly asks you to remember something.",
      [store](const base::Context& ctx, const memoryRememberRequest& req) -> base::Result<base::Json> {
        WorkMemoryRecord r{.Scope = req.Scope,
                           .Content = req.Content,
                           .Topics = req.Topics,
                           .Source = std::string(kWorkMemorySourceExplicit)};
        if (auto inv = agent::agent::InvocationFromContext(ctx)) {
          // The invocation's own id is the fallback. A non-blank "work.last_run_id" replaces it,
          // trimmed, so " run-9 " is recorded as "run-9".
          r.SourceRunID = inv->id;
          // The text is held: a trimmed view of the temporary would dangle.
          if (std::string run = base::TrimmedCopy(RunStateText(*inv, "work.last_run_id")); !run.empty()) {
            r.SourceRunID = std::move(run);
          }
          if (inv->session) r.SourceThreadID = inv->session->ID();
          r.WorkspaceRoot = RunStateText(*inv, "workspace_root");
        }
        auto stored = store->Remember(ctx, r);
        if (!stored) return tl::unexpected(stored.error());
        return base::Json(fmt::format("Remembered memory {}.", stored->ID));
      });
  auto search = NewFunctionTool<memorySearchRequest>(
      std::string(kToolMemorySearch), "Search durable Work memories.",
      [store](const base::Context& ctx, const memorySearchRequest& req) -> base::Result<base::Json> {
        std::string root = workMemoryWorkspaceFromContext(ctx);
        // Without a scope the query goes to Recall, which can mix user and workspace memories; a
        // named scope becomes a filter of Search.
        auto found = base::IsBlank(req.Scope)
                         ? store->Recall(ctx, req.Query, root)
                         : store->Search(ctx, kWorkMemoryRecallLimit,
                                         {.Query = req.Query, .Scope = req.Scope, .WorkspaceRoot = root});
        if (!found) return tl::unexpected(found.error());
        // Starting from an explicit array makes a search without matches answer [] and not null.
        base::Json out = base::Json::array();
        for (const auto& r : *found) out.push_back(base::JsonWriter<base::Json>::Record(r));
        return out;
      });
  auto forget = NewFunctionTool<memoryForgetRequest>(
      std::string(kToolMemoryForget), "Forget a durable Work memory by id.",
      [store](const base::Context& ctx, const memoryForgetRequest& req) -> base::Result<base::Json> {
        if (base::IsBlank(req.MemoryID)) return base::Err("memory_id is required");
        if (auto st = store->Delete(ctx, req.MemoryID); !st) return tl::unexpected(st.error());
        return base::Json("Memory forgotten.");
      });
  return {remember, search, forget};
}

}  // namespace brindell::service::work
