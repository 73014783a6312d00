// Search and recall over the own table, and the store's face as the agent
// framework's memory service.
#include "agent/agent/invocation.h"
#include "base/text/text.h"
#include "service/work/memory/memory_store.h"
#include "service/work/workspace/identity.h"

#include <algorithm>

namespace brindell::service::work {

namespace {

namespace memory = agent::memory;

constexpr int kSearchScanLimit = 200;  // rows scored per search, pinned and newest first

struct scored {
  WorkMemoryRecord record;
  int score = 0;
};

// Pinned first, then the higher score, then the later update; ties keep their order.
void SortScored(std::vector<scored>& list) {
  std::stable_sort(list.begin(), list.end(), [](const scored& a, const scored& b) {
    if (a.record.Pinned != b.record.Pinned) return a.record.Pinned;
    if (a.score != b.score) return a.score > b.score;
    return a.record.UpdatedAt > b.record.UpdatedAt;
  });
}

memory::Entry EntryOf(const WorkMemoryRecord& r, const memory::UserKey& key) {
  return {.id = r.ID,
          .app_name = key.app_name,
          .user_id = key.user_id,
          .memory = {.memory = r.Content,
                     .topics = r.Topics,
                     .kind = r.Kind,
                     .last_updated = r.UpdatedAt.ToSystem(),
                     .author = std::string(workMemoryAuthor(r.Source)),
                     .conversation = r.SourceThreadID},
          .created_at = r.CreatedAt.ToSystem(),
          .updated_at = r.UpdatedAt.ToSystem()};
}

}  // namespace

std::vector<std::string> memoryTokens(std::string_view text) { return memory::QueryTokens(text); }

int workMemoryRelevance(const std::vector<std::string>& tokens, const WorkMemoryRecord& r) {
  std::string hay = base::ToLower(r.Content + " " + base::Join(r.Topics, " "));
  int hits = 0;
  for (const auto& t : tokens) {
    if (hay.find(t) != std::string::npos) ++hits;
  }
  return hits;
}

std::string workMemoryWorkspaceFromContext(const base::Context& ctx) {
  auto inv = agent::agent::InvocationFromContext(ctx);
  if (!inv) return "";
  const auto& state = inv->run_options.runtime_state;
  auto it = state.find("workspace_root");
  if (it == state.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

base::Result<std::vector<WorkMemoryRecord>> workMemoryStore::Search(const base::Context& ctx, int limit,
                                                                    const WorkMemoryQuery& query) {
  if (auto st = syncAutoMemories(ctx); !st) return tl::unexpected(st.error());
  std::string sql =
      "SELECT id,scope,workspace_root,content,kind,topics,source,source_thread_id,source_run_id,"
      "confidence,pinned,created_at,updated_at,deleted_at FROM work_memories WHERE user_id=? AND "
      "deleted_at IS NULL";
  std::vector<db::Value> params{userID_};
  std::string scope = query.Scope.empty() ? "" : normalizeMemoryScope(query.Scope);
  if (!scope.empty()) {
    sql += " AND scope=?";
    params.emplace_back(scope);
  }
  std::string root = normalizeWorkspaceRoot(query.WorkspaceRoot);
  // A user-scope search is never narrowed by a root.
  if (scope == kWorkMemoryScopeWorkspace || (scope.empty() && !root.empty())) {
    sql += " AND workspace_root=?";
    params.emplace_back(root);
  }
  sql += " ORDER BY pinned DESC, updated_at DESC LIMIT " + std::to_string(kSearchScanLimit);
  auto rows = db_->Query(sql, params);
  if (!rows) return tl::unexpected(rows.error());

  auto tokens = memoryTokens(query.Query);
  std::vector<scored> list;
  list.reserve(rows->size());
  for (const auto& row : *rows) {
    auto r = scanWorkMemory(row, true);
    if (!r) return tl::unexpected(r.error());
    int score = workMemoryRelevance(tokens, *r);
    list.push_back({std::move(*r), score});
  }
  SortScored(list);
  if (limit < 1 || limit > kWorkMemoryRecallLimit) limit = kWorkMemoryRecallLimit;
  std::vector<WorkMemoryRecord> out;
  for (auto& s : list) {
    if (static_cast<int>(out.size()) >= limit) break;
    if (!query.Query.empty() && s.score <= 0) continue;
    out.push_back(std::move(s.record));
  }
  return out;
}

base::Result<std::vector<WorkMemoryRecord>> workMemoryStore::Recall(const base::Context& ctx, std::string_view query,
                                                                    std::string_view root_in) {
  const std::string q(query);
  auto found = Search(ctx, 4, {.Query = q, .Scope = std::string(kWorkMemoryScopeUser)});
  if (!found) return tl::unexpected(found.error());
  std::vector<WorkMemoryRecord> all = std::move(*found);
  const std::string root = normalizeWorkspaceRoot(root_in);
  if (!root.empty()) {
    auto ws = Search(ctx, 8, {.Query = q, .Scope = std::string(kWorkMemoryScopeWorkspace), .WorkspaceRoot = root});
    if (!ws) return tl::unexpected(ws.error());
    all.insert(all.end(), std::make_move_iterator(ws->begin()), std::make_move_iterator(ws->end()));
  }
  if (static_cast<int>(all.size()) < kWorkMemoryRecallLimit) {
    auto more = Search(ctx, kWorkMemoryRecallLimit, {.Query = q});
    if (!more) return tl::unexpected(more.error());
    for (auto& r : *more) {
      if (static_cast<int>(all.size()) >= kWorkMemoryRecallLimit) break;
      if (r.Scope == kWorkMemoryScopeWorkspace && (root.empty() || r.WorkspaceRoot != root)) continue;
      if (std::any_of(all.begin(), all.end(), [&](const WorkMemoryRecord& x) { return x.ID == r.ID; })) continue;
      all.push_back(std::move(r));
    }
  }

  auto tokens = memoryTokens(query);
  std::vector<scored> list;
  list.reserve(all.size());
  for (auto& r : all) {
    int score = workMemoryRelevance(tokens, r);
    list.push_back({std::move(r), score});
  }
  SortScored(list);
  std::vector<WorkMemoryRecord> out;
  std::size_t total = 0;
  for (auto& s : list) {
    if (static_cast<int>(out.size()) >= kWorkMemoryRecallLimit) break;
    std::size_t cost = base::RuneCount(s.record.Content) + 16;
    if (total + cost > static_cast<std::size_t>(kWorkMemoryRecallBudget)) continue;
    total += cost;
    out.push_back(std::move(s.record));
  }
  return out;
}

base::Result<std::string> workMemoryStore::AddMemory(const base::Context& ctx, const memory::UserKey& key,
                                                     const std::string& content, const std::vector<std::string>& topics,
                                                     const std::string& kind) {
  return base_->AddMemory(ctx, key, content, topics, kind);
}

base::Result<std::string> workMemoryStore::UpdateMemory(const base::Context& ctx, const memory::UserKey& key,
                                                        const std::string& id, const std::string& content,
                                                        const std::vector<std::string>& topics,
                                                        const std::string& kind) {
  return base_->UpdateMemory(ctx, key, id, content, topics, kind);
}

base::Status workMemoryStore::DeleteMemory(const base::Context& ctx, const memory::UserKey& key,
                                           const std::string& id) {
  return base_->DeleteMemory(ctx, key, id);
}

base::Status workMemoryStore::ClearMemories(const base::Context&, const memory::UserKey&) {
  return base::Err("automatic Work memory clearing is disabled");
}

base::Result<std::vector<memory::Entry>> workMemoryStore::ReadMemories(const base::Context& ctx,
                                                                       const memory::UserKey& key, int limit) {
  auto records = Recall(ctx, "", workMemoryWorkspaceFromContext(ctx));
  if (!records) return tl::unexpected(records.error());
  if (limit > 0 && limit < static_cast<int>(records->size())) records->resize(static_cast<std::size_t>(limit));
  std::vector<memory::Entry> out;
  out.reserve(records->size());
  for (const auto& r : *records) out.push_back(EntryOf(r, key));
  return out;
}

base::Result<std::vector<memory::Entry>> workMemoryStore::SearchMemories(const base::Context& ctx,
                                                                         const memory::UserKey& key,
                                                                         const memory::SearchOptions& options) {
  auto records = Recall(ctx, options.query, workMemoryWorkspaceFromContext(ctx));
  if (!records) return tl::unexpected(records.error());
  if (options.max_results > 0 && options.max_results < static_cast<int>(records->size())) {
    records->resize(static_cast<std::size_t>(options.max_results));
  }
  std::vector<memory::Entry> out;
  out.reserve(records->size());
  for (const auto& r : *records) out.push_back(EntryOf(r, key));
  return out;
}

}  // namespace brindell::service::work
