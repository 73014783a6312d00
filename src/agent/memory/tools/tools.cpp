/*
 * Builds the function tools through which an agent reads and changes stored memories.
 * NewMemoryTools settles which tools are switched on and hands the name, field descriptions and
 * body of each to Make, which wraps the body so that a UserKey is worked out from the call's
 * context first. The body then makes one service call with that key, passes a failure on unchanged
 * and turns a success into a JSON object. The bodies share the service through a captured
 * shared_ptr, so it lives as long as any of the tools does.
 */
#include "agent/memory/tools/tools.h"

#include "agent/agent/invocation.h"
#include "agent/tool/function_tool.h"
#include "base/text/time.h"

#include <nlohmann/json.hpp>

namespace brindell::agent::memory {

namespace {

// The tools' argument records.
struct AddArgs {
  std::string memory;
  std::vector<std::string> topics;
  std::string kind;
};
// Ties each member to its JSON name. The same names key the field descriptions given in
// NewMemoryTools, so a rename has to be made in both places.
template <class V>
void Fields(V& v, AddArgs& a) {
  v("memory", a.memory);
  v("topics", a.topics, base::kOmitEmpty);
  v("kind", a.kind, base::kOmitEmpty);
}

// An empty topics list is handed to the service as it is; nothing here tells it whether the call
// left the list out or cleared it on purpose.
struct UpdateArgs {
  std::string memory_id;
  std::string memory;
  std::vector<std::string> topics;
  std::string kind;
};
template <class V>
void Fields(V& v, UpdateArgs& a) {
  v("memory_id", a.memory_id);
  v("memory", a.memory);
  v("topics", a.topics, base::kOmitEmpty);
  v("kind", a.kind, base::kOmitEmpty);
}

struct IDArgs {
  std::string memory_id;
};
template <class V>
void Fields(V& v, IDArgs& a) {
  v("memory_id", a.memory_id);
}

// A tool without arguments still needs a record and a Fields overload, because Make is
// instantiated on an argument type.
struct NoArgs {};
template <class V>
void Fields(V&, NoArgs&) {}

struct SearchArgs {
  std::string query;
  // 0 stands for a limit the call did not give; it is passed on, and the service settles what it
  // means.
  std::int64_t limit = 0;
};
template <class V>
void Fields(V& v, SearchArgs& a) {
  v("query", a.query);
  v("limit", a.limit, base::kOmitEmpty);
}

struct LoadArgs {
  std::int64_t limit = 0;
};
template <class V>
void Fields(V& v, LoadArgs& a) {
  v("limit", a.limit, base::kOmitEmpty);
}

using base::Json;

// The key comes from the run's session and not from the arguments, so the model has no field with
// which to choose whose memories it touches. Without an invocation or a session the tool call
// fails before its body runs.
base::Result<UserKey> KeyOf(const base::Context& ctx) {
  auto inv = agent::InvocationFromContext(ctx);
  if (!inv || !inv->session) return base::Err("memory tools need an agent run with a session");
  return UserKey{.app_name = inv->session->AppName(), .user_id = inv->session->UserID()};
}

std::string Time(std::chrono::system_clock::time_point t) { return base::Time::FromSystem(t).UTC().FormatRFC3339Nano(); }

// Starting from an explicit array makes an empty list come out as [] where a default Json would be
// null.
Json EntriesJSON(const std::vector<Entry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    out.push_back({{"id", e.id},
                   {"memory", e.memory.memory},
                   {"topics", e.memory.topics},
                   {"kind", e.memory.kind},
                   {"created", Time(e.created_at)},
                   {"updated", Time(e.updated_at)}});
  }
  return out;
}

// Args has to be named at each Make call, since the compiler can't deduce it from a lambda through
// std::function.
template <class Args>
using Body = std::function<base::Result<Json>(const base::Context&, const UserKey&, const Args&)>;

template <class Args>
std::shared_ptr<tool::Tool> Make(std::string_view name, std::string description,
                                 std::map<std::string, std::string> fields, Body<Args> body) {
  return tool::NewFunctionTool<Args>(
      std::string(name), std::move(description),
      [body = std::move(body)](const base::Context& ctx, const Args& a) -> base::Result<Json> {
        // Worked out on every call and not when the tool is made, so one set of tools can serve
        // the runs of different users.
        auto key = KeyOf(ctx);
        if (!key) return tl::unexpected(key.error());
        return body(ctx, *key, a);
      },
      {.descriptions = std::move(fields)});
}

}  // namespace

std::vector<std::shared_ptr<tool::Tool>> NewMemoryTools(std::shared_ptr<Service> svc, const ToolSwitches& switches) {
  ToolSwitches on = DefaultTools();
  // Laid over the defaults name by name: a switches map holding just kToolClear changes that tool
  // and leaves the others at their default.
  for (const auto& [k, v] : switches) on[k] = v;
  std::vector<std::shared_ptr<tool::Tool>> out;
  if (on[std::string(kToolAdd)]) {
    out.push_back(Make<AddArgs>(
        kToolAdd, "Remember a durable fact about the user for later conversations.",
        {{"memory", "The fact to remember, one short sentence."},
         {"topics", "Topics the memory is about."},
         {"kind", "\"fact\" (default) or \"episode\"."}},
        [svc](const base::Context& ctx, const UserKey& key, const AddArgs& a) -> base::Result<Json> {
          auto id = svc->AddMemory(ctx, key, a.memory, a.topics, a.kind);
          if (!id) return tl::unexpected(id.error());
          return Json{{"message", "Memory added successfully"}, {"memory_id", *id}, {"memory", a.memory},
                      {"topics", a.topics}};
        }));
  }
  if (on[std::string(kToolUpdate)]) {
    out.push_back(Make<UpdateArgs>(
        kToolUpdate, "Replace the text and topics of a stored memory.",
        {{"memory_id", "The id of the memory to change."},
         {"memory", "The new text."},
         {"topics", "The new topics."},
         {"kind", "\"fact\" (default) or \"episode\"."}},
        [svc](const base::Context& ctx, const UserKey& key, const UpdateArgs& a) -> base::Result<Json> {
          auto id = svc->UpdateMemory(ctx, key, a.memory_id, a.memory, a.topics, a.kind);
          if (!id) return tl::unexpected(id.error());
          // The id is the one UpdateMemory returned and not the argument, so the model learns of
          // it if the service answers with another.
          return Json{{"message", "Memory updated successfully"}, {"memory_id", *id}, {"memory", a.memory},
                      {"topics", a.topics}};
        }));
  }
  if (on[std::string(kToolDelete)]) {
    out.push_back(Make<IDArgs>(kToolDelete, "Forget one stored memory.", {{"memory_id", "The id of the memory."}},
                               [svc](const base::Context& ctx, const UserKey& key, const IDArgs& a) -> base::Result<Json> {
                                 if (auto st = svc->DeleteMemory(ctx, key, a.memory_id); !st) {
                                   return tl::unexpected(st.error());
                                 }
                                 // DeleteMemory gives back a status without an id, so the reply
                                 // repeats the one from the arguments.
                                 return Json{{"message", "Memory deleted successfully"}, {"memory_id", a.memory_id}};
                               }));
  }
  if (on[std::string(kToolClear)]) {
    out.push_back(Make<NoArgs>(kToolClear, "Forget every stored memory of the user.", {},
                               [svc](const base::Context& ctx, const UserKey& key, const NoArgs&) -> base::Result<Json> {
                                 if (auto st = svc->ClearMemories(ctx, key); !st) return tl::unexpected(st.error());
                                 return Json{{"message", "All memories cleared successfully"}};
                               }));
  }
  if (on[std::string(kToolSearch)]) {
    out.push_back(Make<SearchArgs>(
        kToolSearch, "Search the stored memories of the user by words.",
        {{"query", "Words to look for."}, {"limit", "At most this many results."}},
        [svc](const base::Context& ctx, const UserKey& key, const SearchArgs& a) -> base::Result<Json> {
          auto found = svc->SearchMemories(ctx, key, {.query = a.query, .max_results = static_cast<int>(a.limit)});
          if (!found) return tl::unexpected(found.error());
          // The count is the length of the returned list, after whatever limit the service
          // applied, not the number of memories that exist.
          return Json{{"query", a.query}, {"results", EntriesJSON(*found)}, {"count", found->size()}};
        }));
  }
  if (on[std::string(kToolLoad)]) {
    out.push_back(Make<LoadArgs>(
        kToolLoad, "Load the most recent memories of the user.", {{"limit", "At most this many memories."}},
        [svc](const base::Context& ctx, const UserKey& key, const LoadArgs& a) -> base::Result<Json> {
          auto got = svc->ReadMemories(ctx, key, static_cast<int>(a.limit));
          if (!got) return tl::unexpected(got.error());
          return Json{{"results", EntriesJSON(*got)}, {"count", got->size()}};
        }));
  }
  return out;
}

}  // namespace brindell::agent::memory
