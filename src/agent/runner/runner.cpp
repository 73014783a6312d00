#include "agent/runner/runner.h"

#include "base/crypto.h"
#include "base/text/text.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace brindell::agent::runner {

namespace {

inline constexpr std::size_t kEventBuffer = 256;

// Where a run's events go: its stream's channel, or the caller's handler.
using Forward = std::function<bool(const base::Context& ctx, event::Event ev)>;

// Stamps, stores and forwards the run's events.
class Sink : public agent::EventSink {
 public:
  Sink(agent::Invocation& inv, const Forward& out) : inv_(inv), out_(out) {}

  bool Emit(const base::Context& ctx, event::Event ev) override {
    inv_.Stamp(ev);
    bool stored = ev.response ? !ev.response->is_partial && !ev.IsError() : !ev.state_delta.empty();
    if (stored && inv_.session_service && inv_.session) {
      if (auto st = inv_.session_service->AppendEvent(ctx, *inv_.session, ev); !st) {
        store_error_ = st.error();
        return false;
      }
    }
    return out_(ctx, std::move(ev));
  }

  const std::optional<base::Error>& store_error() const { return store_error_; }

 private:
  agent::Invocation& inv_;
  const Forward& out_;
  std::optional<base::Error> store_error_;
};

class RunnerImpl : public Runner {
 public:
  // True iff the newest user message s holds is m: a message asked again is
  // stored once.
  static bool NewestUserMessageIs(const session::Session& s, const model::Message& m) {
    auto events = s.Events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->author == model::kRoleUser) return agent::IsStoredUserMessage(*it, m);
    }
    return false;
  }

  RunnerImpl(std::string app_name, std::shared_ptr<agent::Agent> root, RunnerOptions options)
      : app_name_(std::move(app_name)), root_(std::move(root)), options_(std::move(options)) {
    if (!options_.session_service) options_.session_service = session::NewInMemoryService();
  }

  base::Result<EventStream> Run(const base::Context& ctx, const std::string& user_id, const std::string& session_id,
                                model::Message message, const std::vector<RunOption>& options) override {
    auto run = Prepare(ctx, user_id, session_id, std::move(message), options);
    if (!run) return tl::unexpected(run.error());
    return EventStream::Start(run->ctx, kEventBuffer,
                              [live = live_, id = run->id, inv = std::move(run->inv), agent = std::move(run->agent)](
                                  const base::Context& ctx, base::Channel<event::Event>& out) {
                                Forward send = [&out](const base::Context& ctx, event::Event ev) {
                                  return out.Send(ctx, std::move(ev));
                                };
                                Produce(ctx, inv, *agent, send);
                                live->Remove(id);
                              });
  }

  base::Status RunInline(const base::Context& ctx, const std::string& user_id, const std::string& session_id,
                         model::Message message, const EventHandler& on_event,
                         const std::vector<RunOption>& options) override {
    auto run = Prepare(ctx, user_id, session_id, std::move(message), options);
    if (!run) return tl::unexpected(run.error());
    // Once the handler has refused an event nobody takes any more, as with
    // a stream whose reader has gone.
    bool refused = false;
    Forward hand = [&](const base::Context&, event::Event ev) {
      if (refused) return false;
      refused = !on_event(std::move(ev));
      return !refused;
    };
    Produce(run->ctx, run->inv, *run->agent, hand);
    live_->Remove(run->id);
    return base::Ok();
  }

  base::Status Close() override {
    live_->CloseAndWait();
    return base::Ok();
  }

 private:
  // A run set up to start: its session found or made, the user's message
  // stored, and its place among the live runs taken.
  struct Prepared {
    std::shared_ptr<agent::Invocation> inv;
    std::shared_ptr<agent::Agent> agent;
    base::Context ctx;  // ended by Close, and once the run is removed
    std::uint64_t id = 0;
  };

  base::Result<Prepared> Prepare(const base::Context& ctx, const std::string& user_id, const std::string& session_id,
                                 model::Message message, const std::vector<RunOption>& options) {
    if (live_->Closed()) return base::Err("runner is closed");
    agent::RunOptions ro = agent::ApplyRunOptions(options);
    session::Key key{.app_name = ro.app_name.empty() ? app_name_ : ro.app_name,
                     .user_id = user_id,
                     .session_id = session_id};
    if (auto st = key.Validate(); !st) return tl::unexpected(st.error());
    std::shared_ptr<agent::Agent> agent = ro.agent_name.empty() ? root_ : agent::FindAgent(root_, ro.agent_name);
    if (!agent) return base::Err("agent {} not found", base::Quote(ro.agent_name));
    auto& sessions = *options_.session_service;
    auto found = sessions.GetSession(ctx, key);
    if (!found) return base::WrapErr(found.error(), "get session: {}");
    std::shared_ptr<session::Session> s = *found;
    if (!s) {
      auto created = sessions.CreateSession(ctx, key, {});
      if (!created) return base::WrapErr(created.error(), "create session: {}");
      s = *created;
    }

    auto inv = std::make_shared<agent::Invocation>();
    inv->id = base::NewUUID();
    inv->agent_name = agent->Name();
    inv->app_name = key.app_name;
    inv->branch = agent->Name();
    inv->request_id = std::string(base::TrimSpace(ro.request_id)).empty() ? base::NewUUID() : ro.request_id;
    inv->session = s;
    inv->user_message = message;
    inv->run_options = std::move(ro);
    inv->session_service = options_.session_service;
    inv->artifact_service = options_.artifact_service;
    inv->memory_service = options_.memory_service;

    if (!message.role.empty() && !(inv->run_options.reasked && NewestUserMessageIs(*s, message))) {
      model::Response said;
      said.timestamp = std::chrono::system_clock::now();
      said.done = true;
      said.choices.push_back(model::Choice{.message = message});
      event::Event ev = event::New(inv->id, std::string(model::kRoleUser), std::move(said));
      inv->Stamp(ev);
      if (auto st = sessions.AppendEvent(ctx, *s, std::move(ev)); !st) {
        return base::WrapErr(st.error(), "append user message: {}");
      }
    }

    // Close ends the run through its own cancel and waits for it to be done.
    auto [run_ctx, cancel] = base::WithCancel(ctx);
    auto id = live_->Add(cancel);
    if (!id) return base::Err("runner is closed");
    return Prepared{.inv = std::move(inv), .agent = std::move(agent), .ctx = run_ctx, .id = *id};
  }

  // The runs whose producers are still at work. The producers share it, so
  // a runner dropped while its streams are read leaves them running.
  class LiveRuns {
   public:
    // The id of a new live run, or none once closed.
    std::optional<std::uint64_t> Add(base::CancelFunc cancel) {
      std::lock_guard lock(mu_);
      if (closed_) return std::nullopt;
      runs_.emplace(++last_id_, std::move(cancel));
      return last_id_;
    }
    void Remove(std::uint64_t id) {
      base::CancelFunc cancel;
      {
        std::lock_guard lock(mu_);
        auto it = runs_.find(id);
        if (it == runs_.end()) return;
        cancel = std::move(it->second);
        runs_.erase(it);
        if (runs_.empty()) idle_.notify_all();
      }
      cancel();  // lets go of the caller's context
    }
    bool Closed() const {
      std::lock_guard lock(mu_);
      return closed_;
    }
    // Refuses new runs, cancels the live ones and waits until their
    // producers are done. Must not be called from a run.
    void CloseAndWait() {
      std::vector<base::CancelFunc> cancels;
      std::unique_lock lock(mu_);
      closed_ = true;
      for (const auto& [id, cancel] : runs_) cancels.push_back(cancel);
      lock.unlock();
      for (const auto& cancel : cancels) cancel();
      lock.lock();
      idle_.wait(lock, [&] { return runs_.empty(); });
    }

   private:
    mutable std::mutex mu_;  // guards runs_, last_id_ and closed_
    std::condition_variable idle_;
    std::map<std::uint64_t, base::CancelFunc> runs_;
    std::uint64_t last_id_ = 0;
    bool closed_ = false;
  };

  // One run: the agent's events, then the completion or the failure.
  static void Produce(const base::Context& ctx, const std::shared_ptr<agent::Invocation>& inv,
                      agent::Agent& runs, const Forward& out) {
    base::Context run_ctx = agent::WithInvocation(ctx, inv);
    Sink sink(*inv, out);
    base::Status st = runs.Run(run_ctx, *inv, sink);
    if (!st && sink.store_error()) st = tl::unexpected(base::Wrap(*sink.store_error(), "append event: {}"));
    event::Event last;
    if (st) {
      // Background work that learns from the finished run; a refusal does not fail the run.
      if (auto* sums = dynamic_cast<session::SummaryService*>(inv->session_service.get())) {
        (void)sums->EnqueueSummaryJob(run_ctx, *inv->session, inv->filter_key, false);
      }
      if (inv->memory_service) (void)inv->memory_service->EnqueueAutoMemoryJob(run_ctx, *inv->session);
      model::Response done;
      done.object = std::string(event::kObjectRunnerCompletion);
      done.timestamp = std::chrono::system_clock::now();
      done.done = true;
      last = event::New(inv->id, runs.Name(), std::move(done));
    } else {
      const base::Error& e = st.error();
      last = event::NewError(inv->id, runs.Name(), e.code().empty() ? std::string(event::kErrorTypeRun) : e.code(),
                             e.message());
    }
    inv->Stamp(last);
    // The reader may have gone (or ctx ended) already: then nobody waits for the end.
    out(ctx, std::move(last));
  }

  const std::string app_name_;
  const std::shared_ptr<agent::Agent> root_;
  RunnerOptions options_;
  const std::shared_ptr<LiveRuns> live_ = std::make_shared<LiveRuns>();
};

}  // namespace

base::Status Runner::RunInline(const base::Context& ctx, const std::string& user_id, const std::string& session_id,
                               model::Message message, const EventHandler& on_event,
                               const std::vector<RunOption>& options) {
  auto stream = Run(ctx, user_id, session_id, std::move(message), options);
  if (!stream) return tl::unexpected(stream.error());
  while (auto ev = stream->Recv()) {
    if (!on_event(std::move(*ev))) break;
  }
  return base::Ok();
}

std::shared_ptr<Runner> NewRunner(std::string app_name, std::shared_ptr<agent::Agent> root, RunnerOptions options) {
  return std::make_shared<RunnerImpl>(std::move(app_name), std::move(root), std::move(options));
}

}  // namespace brindell::agent::runner
