/*
 * Turns a two-way message transport into calls that wait for their answers. Request files a
 * waiting entry under a fresh id, sends the message and sleeps until OnMessage stores the answer,
 * OnLost stores an error or the context ends. The transport's callbacks may run on another thread
 * or within Send itself, so an entry is filed before its message goes out. mu_ guards the table of
 * entries and each entry has its own lock; the two are not held together.
 */
#include "agent/mcp/session.h"

#include "base/text/text.h"

#include <condition_variable>
#include <nlohmann/json.hpp>

namespace brindell::agent::mcp {

using base::Json;

// One request's waiting place. It is shared by the caller, the callbacks and the context's hook,
// so it may outlive the call.
struct Session::Pending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> answer;
  std::optional<base::Error> error;
  bool cancelled = false;

  // Call with mu held.
  bool Ready() const { return answer || error || cancelled; }
};

base::Result<std::unique_ptr<Transport>> NewTransport(const ConnectionConfig& config) {
  // Spelling is forgiven: " SSE " selects "sse". The error at the end quotes the setting as it was
  // written.
  std::string kind = base::ToLowerASCII(base::TrimSpace(config.transport));
  if (kind == "stdio") {
    if (base::TrimSpace(config.command).empty()) return base::Err("mcp stdio transport needs a command");
    return NewStdioTransport(config);
  }
  if (kind == "sse" || kind == "streamable" || kind == "streamable_http") {
    if (base::TrimSpace(config.server_url).empty()) return base::Err("mcp {} transport needs a server URL", kind);
    return kind == "sse" ? NewSSETransport(config) : NewStreamableTransport(config);
  }
  return base::Err("unsupported mcp transport {}", base::Quote(config.transport));
}

Session::Session(ConnectionConfig config, std::unique_ptr<Transport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

Session::~Session() { Close(); }

base::Result<std::shared_ptr<Session>> Session::Connect(const base::Context& ctx, const ConnectionConfig& config) {
  auto transport = NewTransport(config);
  if (!transport) return tl::unexpected(transport.error());
  std::shared_ptr<Session> s(new Session(config, std::move(*transport)));
  // The session owns the transport, which keeps these callbacks. A shared pointer in them would
  // form a cycle and the session would never be destroyed.
  std::weak_ptr<Session> weak = s;
  auto started = s->transport_->Start(
      ctx,
      [weak](Json message) {
        if (auto self = weak.lock()) self->OnMessage(std::move(message));
      },
      [weak](const base::Error& why) {
        if (auto self = weak.lock()) self->OnLost(why);
      });
  if (!started) return tl::unexpected(started.error());
  auto init = s->Request(ctx, "initialize",
                         Json{{"protocolVersion", kProtocolVersion},
                              {"capabilities", Json::object()},
                              {"clientInfo", {{"name", "brindell"}, {"version", BRINDELL_VERSION}}}});
  if (!init) {
    s->Close();
    return base::WrapErr(init.error(), "mcp initialize: {}");
  }
  s->server_info_ = *init;
  // Done before the notification below, so that it already carries the agreed version.
  if (auto v = base::GetString(*init, "protocolVersion")) s->transport_->SetProtocolVersion(*v);
  if (auto st = s->Notify(ctx, "notifications/initialized", Json::object()); !st) {
    s->Close();
    return base::WrapErr(st.error(), "mcp initialize: {}");
  }
  return s;
}

base::Result<Json> Session::Request(const base::Context& parent, std::string_view method, Json params) {
  if (lost_) {
    std::lock_guard lock(mu_);
    return tl::unexpected(lost_error_.value_or(base::Error("mcp session closed", std::string(kConnectionLostCode))));
  }
  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (config_.timeout.count() > 0) std::tie(ctx, cancel) = base::WithTimeout(parent, config_.timeout);
  const std::int64_t id = next_id_++;
  auto pending = std::make_shared<Pending>();
  {
    // Filed before Send, because a transport may deliver the answer before Send returns; OnMessage
    // would drop an answer whose id it does not find.
    std::lock_guard lock(mu_);
    pending_[id] = pending;
  }
  // Removes the entry on every way out. An answer to id 5 that comes after its caller gave up then
  // finds no entry and is ignored.
  struct Forget {
    Session* s;
    std::int64_t id;
    ~Forget() {
      std::lock_guard lock(s->mu_);
      s->pending_.erase(id);
    }
  } forget{this, id};
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  if (auto st = transport_->Send(ctx, message); !st) return tl::unexpected(st.error());
  // The wait below watches only the entry's condition variable, so the end of the context has to
  // be turned into a wake-up.
  std::uint64_t wake = ctx.OnDone([pending] {
    std::lock_guard lock(pending->mu);
    pending->cancelled = true;
    pending->cv.notify_all();
  });
  std::unique_lock lock(pending->mu);
  pending->cv.wait(lock, [&] { return pending->Ready(); });
  // The hook locks pending->mu, so the lock is let go while the hook is removed and the context
  // cancelled.
  lock.unlock();
  ctx.RemoveCallback(wake);
  cancel();
  lock.lock();
  // The answer is looked at first: one that arrived together with a cancellation or a loss still
  // counts.
  if (!pending->answer) {
    if (pending->error) return tl::unexpected(*pending->error);
    // ctx ends with its parent or by its own time-out. Asking the parent tells the caller's
    // cancellation from our limit.
    if (parent.Done()) return tl::unexpected(parent.Err().error());
    return base::Err("mcp {}: no answer within {}", method, base::FormatDuration(config_.timeout));
  }
  const Json& answer = *pending->answer;
  if (auto it = answer.find("error"); it != answer.end()) {
    std::string text = it->is_object() ? base::GetString(*it, "message").value_or("error") : it->dump();
    return base::Err("mcp {}: {}", method, text);
  }
  auto it = answer.find("result");
  // An answer with neither "error" nor "result" counts as an empty result.
  return it == answer.end() ? Json::object() : *it;
}

base::Status Session::Notify(const base::Context& ctx, std::string_view method, Json params) {
  Json message{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return transport_->Send(ctx, message);
}

void Session::OnMessage(Json message) {
  if (!message.is_object()) return;
  auto id = message.find("id");
  bool has_method = message.contains("method");
  if (has_method) {
    // A request of the server: only ping is answered with a result; we
    // offer no other client capability.
    if (id == message.end() || id->is_null()) return;  // a notification
    // The reply repeats the server's id as it came, whatever its type.
    Json reply{{"jsonrpc", "2.0"}, {"id", *id}};
    if (message["method"] == "ping") {
      reply["result"] = Json::object();
    } else {
      reply["error"] = {{"code", -32601}, {"message", "method not found"}};
    }
    (void)transport_->Send(base::Context(), reply);
    return;
  }
  if (id == message.end()) return;
  // Our ids are integers, so an id that cannot be read as one belongs to no request of ours.
  auto n = base::IntOf(*id);
  if (!n) return;
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*n);
    if (it == pending_.end()) return;
    pending = it->second;
  }
  std::lock_guard lock(pending->mu);
  pending->answer = std::move(message);
  pending->cv.notify_all();
}

void Session::OnLost(const base::Error& why) {
  base::Error err = why.code() == kConnectionLostCode ? why : why.WithCode(std::string(kConnectionLostCode));
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(mu_);
    lost_ = true;
    // The first reason stays, so the closing error from Close does not hide an earlier loss.
    if (!lost_error_) lost_error_ = err;
    // Copied so that the entries can be locked after mu_ is released.
    pending = pending_;
  }
  for (auto& [id, p] : pending) {
    std::lock_guard lock(p->mu);
    if (p->answer) continue;  // answered just before the end
    p->error = err;
    p->cv.notify_all();
  }
}

void Session::Close() {
  if (transport_) transport_->Close();
  OnLost(base::Error("mcp session closed", std::string(kConnectionLostCode)));
}

}  // namespace brindell::agent::mcp
