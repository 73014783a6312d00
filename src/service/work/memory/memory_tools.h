// The work agent's own memory tools over its memory store: remember a fact,
// search memories, forget one. They take the workspace, run and thread from
// the agent run that calls them.
#pragma once

#include "agent/tool/tool.h"
#include "base/text/fields.h"
#include "service/work/memory/memory_store.h"

#include <memory>
#include <string>
#include <vector>

namespace brindell::service::work {

inline constexpr std::string_view kToolMemoryRemember = "memory_remember";
inline constexpr std::string_view kToolMemorySearch = "memory_search";
inline constexpr std::string_view kToolMemoryForget = "memory_forget";

struct memoryRememberRequest {
  std::string Scope;
  std::string Content;
  std::vector<std::string> Topics;
};

template <class V>
void Fields(V& v, memoryRememberRequest& r) {
  v("scope", r.Scope);
  v("content", r.Content);
  v("topics", r.Topics, base::kOmitEmpty);
}

struct memorySearchRequest {
  std::string Query;
  std::string Scope;
};

template <class V>
void Fields(V& v, memorySearchRequest& r) {
  v("query", r.Query);
  v("scope", r.Scope, base::kOmitEmpty);
}

struct memoryForgetRequest {
  std::string MemoryID;
};

template <class V>
void Fields(V& v, memoryForgetRequest& r) {
  v("memory_id", r.MemoryID);
}

// "memory_remember", "memory_search" and "memory_forget", in that order.
std::vector<std::shared_ptr<agent::tool::Tool>> newWorkMemoryTools(std::shared_ptr<workMemoryStore> store);

}  // namespace brindell::service::work
