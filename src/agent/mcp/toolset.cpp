/*
 * Turns the tools of one server into agent tools and keeps the session they share. Init and
 * CallTool both run their requests through WithSession, which takes a session from Current and,
 * when the error says the connection was lost, goes on with the one Renew gives. The adapters that
 * Init builds lead back to CallTool. The mutex in Impl guards the session and the tool list, but
 * requests run outside it, so calls can overlap on one session.
 */
#include "agent/mcp/toolset.h"

#include "agent/mcp/session.h"
#include "base/text/text.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace brindell::agent::mcp {

using base::Json;

// An empty list gives a filter that admits nothing, whereas an empty ToolFilter admits every tool.
ToolFilter AllowTools(std::vector<std::string> names) {
  std::set<std::string> allowed(names.begin(), names.end());
  return [allowed = std::move(allowed)](const std::string& name) { return allowed.count(name) > 0; };
}

struct ToolSet::Impl {
  ToolSetOptions options;
  std::mutex mu;  // guards session and tools
  std::shared_ptr<Session> session;
  std::vector<std::shared_ptr<tool::Tool>> tools;
  bool listed = false;

  // The session, connecting when there is none yet (or after Close). A
  // lost session is handed back as it is: only reconnection replaces it.
  base::Result<std::shared_ptr<Session>> Current(const base::Context& ctx) {
    // The lock is held while connecting, so callers that arrive together wait and then share one
    // session instead of opening several.
    std::lock_guard lock(mu);
    if (session) return session;
    auto s = Session::Connect(ctx, options.connection);
    if (!s) return s;
    session = *s;
    return session;
  }

  // Replaces a lost session by a new one (unless another call already did).
  base::Result<std::shared_ptr<Session>> Renew(const base::Context& ctx, const std::shared_ptr<Session>& failed) {
    std::lock_guard lock(mu);
    // Two calls can lose the same session. The first to get here replaces it; the second finds a
    // live session other than the one that failed it and takes that.
    if (session && session != failed && !session->Lost()) return session;
    if (session) session->Close();
    session.reset();
    auto s = Session::Connect(ctx, options.connection);
    if (!s) return s;
    session = *s;
    return session;
  }

  // Runs fn on a session; a lost connection is retried on new sessions.
  base::Result<Json> WithSession(const base::Context& ctx,
                                 const std::function<base::Result<Json>(Session&)>& fn) {
    auto s = Current(ctx);
    if (!s) return tl::unexpected(s.error());
    auto r = fn(**s);
    std::shared_ptr<Session> failed = *s;
    // fn runs once, plus at most once per attempt: with a bound of 2, up to three times. It must
    // therefore bear being run again from its start. A failed Renew uses up an attempt too, and
    // its error meets the same test, so an error other than a lost connection ends the loop.
    for (int attempt = 0; attempt < options.max_reconnect_attempts; ++attempt) {
      if (r || !base::Is(r.error(), kConnectionLostCode) || ctx.Done()) return r;
      auto next = Renew(ctx, failed);
      if (!next) {
        r = tl::unexpected(next.error());
        continue;
      }
      failed = *next;
      r = fn(**next);
    }
    return r;
  }
};

namespace {

// Holds the set weakly because the set keeps these adapters in its tool list; a shared pointer
// back would be a cycle that keeps both alive.
class ServerToolAdapter : public tool::CallableTool, public tool::ToolSetNamer {
 public:
  ServerToolAdapter(std::weak_ptr<ToolSet> set, std::string set_name, ServerTool t)
      : set_(std::move(set)), set_name_(std::move(set_name)), tool_(std::move(t)) {}

  tool::ToolDeclaration Declaration() const override {
    return {.name = tool_.name, .description = tool_.description, .input_schema = tool_.input_schema};
  }
  std::string ToolSetName() const override { return set_name_; }

  base::Result<Json> Call(const base::Context& ctx, const Json& args) override {
    auto set = set_.lock();
    if (!set) return base::Err("mcp tool set {} is gone", base::Quote(set_name_));
    return set->CallTool(ctx, tool_.name, args);
  }

 private:
  std::weak_ptr<ToolSet> set_;
  std::string set_name_;
  ServerTool tool_;
};

// Items without a text are skipped, so "a", an image and "b" give "a" and "b" on two lines.
std::string ContentText(const Json& content) {
  std::vector<std::string> parts;
  if (content.is_array()) {
    for (const auto& item : content) {
      if (auto t = base::GetString(item, "text")) parts.push_back(*t);
    }
  }
  return base::Join(parts, "\n");
}

}  // namespace

ToolSet::ToolSet(ToolSetOptions options) : options_(options), impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
}

// Init needs weak_from_this, so a set has to be owned by a shared_ptr. make_shared cannot reach
// the private constructor, hence the plain new.
std::shared_ptr<ToolSet> ToolSet::New(ToolSetOptions options) {
  return std::shared_ptr<ToolSet>(new ToolSet(std::move(options)));
}

ToolSet::~ToolSet() { (void)Close(); }

base::Result<std::vector<std::shared_ptr<tool::Tool>>> ToolSet::Init(const base::Context& ctx) {
  std::vector<ServerTool> listed;
  auto r = impl_->WithSession(ctx, [&](Session& s) -> base::Result<Json> {
    // A retry starts again at the first page; without this, tools listed before the loss would
    // appear twice.
    listed.clear();
    std::string cursor;
    std::set<std::string> seen_cursors;
    for (;;) {
      Json params = Json::object();
      if (!cursor.empty()) params["cursor"] = cursor;
      auto page = s.Request(ctx, "tools/list", params);
      if (!page) return page;
      if (auto it = page->find("tools"); it != page->end() && it->is_array()) {
        for (const auto& t : *it) {
          ServerTool st;
          st.name = base::GetString(t, "name").value_or("");
          if (st.name.empty()) continue;
          st.description = base::GetString(t, "description").value_or("");
          st.input_schema = t.contains("inputSchema") ? t["inputSchema"] : Json{{"type", "object"}};
          listed.push_back(std::move(st));
        }
      }
      cursor = base::GetString(*page, "nextCursor").value_or("");
      // A server that hands out the same cursor again would keep us here.
      if (cursor.empty() || !seen_cursors.insert(cursor).second) break;
    }
    return Json();
  });
  if (!r) return tl::unexpected(r.error());
  std::vector<std::shared_ptr<tool::Tool>> tools;
  std::weak_ptr<ToolSet> self = weak_from_this();
  for (auto& t : listed) {
    if (options_.filter && !options_.filter(t.name)) continue;
    tools.push_back(std::make_shared<ServerToolAdapter>(self, options_.name, std::move(t)));
  }
  std::lock_guard lock(impl_->mu);
  impl_->tools = tools;
  impl_->listed = true;
  return tools;
}

std::vector<std::shared_ptr<tool::Tool>> ToolSet::Tools(const base::Context& ctx) {
  {
    // The block ends before Init runs, because Init locks the same non-recursive mutex. A lost
    // session makes the stored list count as stale.
    std::lock_guard lock(impl_->mu);
    if (impl_->listed && impl_->session && !impl_->session->Lost()) return impl_->tools;
  }
  auto tools = Init(ctx);
  return tools ? *tools : std::vector<std::shared_ptr<tool::Tool>>{};
}

base::Status ToolSet::Close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mu);
    // Moved out under the lock but closed outside it, so other callers need not wait for the
    // shutdown.
    s = std::move(impl_->session);
    impl_->listed = false;
    impl_->tools.clear();
  }
  if (s) s->Close();
  return base::Ok();
}

base::Result<Json> ToolSet::CallTool(const base::Context& ctx, const std::string& name, const Json& args) {
  Json arguments = args.is_object() ? args : Json::object();
  auto r = impl_->WithSession(ctx, [&](Session& s) {
    return s.Request(ctx, "tools/call", Json{{"name", name}, {"arguments", arguments}});
  });
  if (!r) return r;
  Json content = r->contains("content") ? (*r)["content"] : Json::array();
  // A tool's own failure arrives in a successful reply, so it is looked for here, after
  // WithSession, and causes no reconnection.
  if (base::GetBool(*r, "isError").value_or(false)) {
    std::string text = ContentText(content);
    return base::Err("mcp tool {} failed: {}", name, text.empty() ? std::string("no details") : text);
  }
  return content;
}

}  // namespace brindell::agent::mcp
