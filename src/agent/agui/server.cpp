#include "agent/agui/server.h"

#include "agent/agui/messages.h"
#include "agent/agui/recorder.h"
#include "base/crypto.h"
#include "base/sync/channel.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "net/http/middleware.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>

namespace brindell::agent::agui {

using base::Json;

namespace {

// Events a follower may lag behind its run before it is let go.
inline constexpr std::size_t kFollowBuffer = 4096;

std::string JoinPath(std::string base, std::string_view path) {
  if (base.empty() || base.front() != '/') base.insert(base.begin(), '/');
  if (base.back() != '/') base += '/';
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out = base + std::string(path);
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The starts of the messages, reasoning spans and tool calls a run has open,
// in the order they were opened: a follower joining mid-run gets them
// again, so the live deltas that follow continue something it has seen.
class OpenStreams {
 public:
  void Apply(const Event& ev) {
    const std::string& t = ev.type;
    if (t == kTextMessageStart) {
      Open("text:" + ev.Text("messageId"), ev);
    } else if (t == kTextMessageEnd) {
      Close("text:" + ev.Text("messageId"));
    } else if (t == kReasoningStart) {
      Open("reasoning:" + ev.Text("messageId"), ev);
    } else if (t == kReasoningEnd) {
      Close("reasoning:" + ev.Text("messageId"));
    } else if (t == kReasoningMessageStart) {
      Open("reasoning-message:" + ev.Text("messageId"), ev);
    } else if (t == kReasoningMessageEnd) {
      Close("reasoning-message:" + ev.Text("messageId"));
    } else if (t == kThinkingStart) {
      Open("thinking", ev);
    } else if (t == kThinkingEnd) {
      Close("thinking");
    } else if (t == kThinkingTextMessageStart) {
      Open("thinking-message", ev);
    } else if (t == kThinkingTextMessageEnd) {
      Close("thinking-message");
    } else if (t == kToolCallStart) {
      Open("call:" + ev.Text("toolCallId"), ev);
    } else if (t == kToolCallEnd) {
      Close("call:" + ev.Text("toolCallId"));
    }
  }

  std::vector<Event> Starts() const {
    std::vector<Event> out;
    for (const auto& [key, ev] : open_) out.push_back(ev);
    return out;
  }

 private:
  void Open(std::string key, const Event& ev) {
    Close(key);
    open_.emplace_back(std::move(key), ev);
  }
  void Close(const std::string& key) {
    std::erase_if(open_, [&](const auto& e) { return e.first == key; });
  }
  std::vector<std::pair<std::string, Event>> open_;
};

using Clock = std::chrono::steady_clock;

bool WriteEvent(net::ResponseWriter& w, const Event& ev) {
  return static_cast<bool>(net::WriteSSE(w, "", base::EncodeJSON(EventToJSON(ev), {.escape_html = false})));
}

bool Heartbeat(net::ResponseWriter& w) { return w.Write(": heartbeat\n\n") && w.Flush(); }

// How long the events that only frame a run (its start, its steps) may
// wait to go out with what follows them: a turn's start and its first
// steps reach the client in one write with its first text, not in one
// write (and one wake-up of the client) each.
inline constexpr std::chrono::milliseconds kFramingHold{2};

// True iff ev only frames the run: nothing of the answer waits behind it.
bool Framing(const Event& ev) { return ev.type == kRunStarted || ev.type == kStepStarted || ev.type == kStepFinished; }

// A run's event stream to its client. The run's own thread writes its
// events; the server's ticker writes a heartbeat into a quiet spell and
// sends framing events held too long. The writer is used only between
// Attach and Detach.
class RunOutput {
 public:
  void Attach(net::ResponseWriter& w) {
    std::lock_guard lock(mu_);
    w_ = &w;
    Touch();
  }
  // Sends what is held, and returns once no heartbeat is being written: w
  // is not touched after.
  void Detach() {
    std::lock_guard lock(mu_);
    if (w_ != nullptr && !gone_ && Held() && !w_->Flush()) gone_ = true;
    held_until_ = kNone;
    w_ = nullptr;
  }
  // Writes ev unless the client has left, for the next Flush to send; a
  // terminal event ends the heartbeats.
  void Write(const Event& ev) {
    std::lock_guard lock(mu_);
    if (w_ == nullptr || gone_) return;
    // The text of net::WriteSSE without its flush: compact JSON is one line.
    if (!w_->Write("data: " + base::EncodeJSON(EventToJSON(ev), {.escape_html = false}) + "\n\n")) gone_ = true;
    if (ev.Terminal()) ended_ = true;
    Touch();
  }
  // Sends what was written, or holds it for at most kFramingHold when
  // hold says it only frames the run: the events of one step go out
  // together, and framing ones with the next. True iff this starts a hold,
  // which the ticker must learn of.
  bool Flush(bool hold = false) {
    std::lock_guard lock(mu_);
    if (w_ == nullptr || gone_) return false;
    if (hold) {
      if (Held()) return false;
      held_until_ = (Clock::now() + kFramingHold).time_since_epoch().count();
      return true;
    }
    held_until_ = kNone;
    if (!w_->Flush()) gone_ = true;
    return false;
  }
  // Framing events written before until may be held until then; the ticker
  // learns of it with the run.
  void HoldUntil(Clock::time_point until) {
    std::lock_guard lock(mu_);
    held_until_ = until.time_since_epoch().count();
  }
  // When the held events are due to go out; max when none are held.
  Clock::time_point HeldUntil() const { return Clock::time_point(Clock::duration(held_until_.load())); }
  // Sends the held events when they are due and the writer is free.
  void Release(Clock::time_point now) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock || !Held() || HeldUntil() > now) return;
    held_until_ = kNone;
    if (w_ != nullptr && !gone_ && !w_->Flush()) gone_ = true;
  }
  // A heartbeat when nothing has been written for interval; a write under
  // way is a sign of life, and is not waited for.
  void Beat(Clock::time_point now, Clock::duration interval) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock || w_ == nullptr || gone_ || ended_ || now - LastWrite() < interval) return;
    if (!Heartbeat(*w_)) gone_ = true;
    Touch();
  }
  Clock::time_point LastWrite() const { return Clock::time_point(Clock::duration(last_write_.load())); }

 private:
  static constexpr Clock::rep kNone = Clock::time_point::max().time_since_epoch().count();

  void Touch() { last_write_ = Clock::now().time_since_epoch().count(); }
  bool Held() const { return held_until_.load() != kNone; }

  std::mutex mu_;  // guards w_, gone_, ended_, the writes to held_until_ and every use of the writer
  net::ResponseWriter* w_ = nullptr;
  bool gone_ = false;   // a write failed: the client has left
  bool ended_ = false;  // the run's end is written
  // Read by the ticker without the lock: the last write, and when the
  // framing events written since the last flush are due (kNone: none are).
  std::atomic<Clock::rep> last_write_{0};
  std::atomic<Clock::rep> held_until_{kNone};
};

struct LiveRun {
  std::string app_name;
  std::string user_id;
  std::string thread_id;
  std::string run_id;
  std::uint64_t seq = 0;
  base::CancelFunc cancel;
  std::unique_ptr<TrackRecorder> recorder;
  RunOutput output;
  // The ticker's, under the server's runs_mu_: when the track is flushed
  // next, and the earliest times for the next heartbeat and for sending
  // held events.
  Clock::time_point next_flush;
  Clock::time_point next_beat;
  Clock::time_point next_release;

  std::mutex mu;  // guards everything below and orders recording against readers
  bool done = false;
  OpenStreams open;
  std::vector<std::shared_ptr<base::Channel<Event>>> followers;

  void Publish(const Event& ev) {
    std::lock_guard lock(mu);
    recorder->Record(ev);
    open.Apply(ev);
    for (auto& f : followers) {
      if (!f->TrySend(ev)) f->Close();
    }
  }
};

using RunKey = std::tuple<std::string, std::string, std::string>;  // user, thread, run

// The id of the newest user message recorded in the session's track, or "".
// The track is read from its end, a window at a time, so a long thread
// costs about its last turn rather than its whole history.
std::string RecordedLastUserMessageID(const base::Context& ctx, session::Service* service, const session::Key& key) {
  auto* tracks = dynamic_cast<session::TrackService*>(service);
  if (!tracks) return "";
  for (std::size_t window = 64;; window *= 4) {
    auto got = tracks->GetTrackEvents(ctx, key, std::string(kTrackName), window);
    if (!got) return "";
    std::vector<Event> events;
    events.reserve(got->size());
    for (const auto& te : *got) {
      if (auto ev = EventFromJSON(te.payload)) events.push_back(std::move(*ev));
    }
    if (std::string id = LastUserMessageID(events); !id.empty()) return id;
    if (got->size() < window) return "";
  }
}

class ServerImpl : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(std::shared_ptr<runner::Runner> runner, ServerOptions options)
      : runner_(std::move(runner)), options_(std::move(options)) {
    run_path_ = JoinPath(options_.base_path, options_.run_path);
    cancel_path_ = JoinPath(options_.base_path, options_.cancel_path);
    snapshot_path_ = JoinPath(options_.base_path, options_.snapshot_path);
  }

  net::Handler Handler() override {
    std::weak_ptr<ServerImpl> weak = weak_from_this();
    net::Handler serve = [weak](net::ResponseWriter& w, net::Request& r) {
      if (auto self = weak.lock()) {
        self->Serve(w, r);
      } else {
        net::WriteText(w, 503, "AG-UI server is closed");
      }
    };
    if (!options_.loopback_only) return serve;
    net::Middleware host_check = net::HostCheckMiddleware(options_.loopback_only);
    return [host_check, serve](net::ResponseWriter& w, net::Request& r) { host_check(w, r, serve); };
  }

  bool Cancel(const std::string& user_id, const std::string& thread_id, const std::string& run_id) override {
    std::shared_ptr<LiveRun> live;
    {
      std::lock_guard lock(runs_mu_);
      auto it = runs_.find({user_id, thread_id, run_id});
      if (it == runs_.end()) return false;
      live = it->second;
    }
    live->cancel();
    return true;
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    bool run = r.path == run_path_;
    bool cancel = options_.cancel_enabled && r.path == cancel_path_;
    bool snapshot = options_.snapshot_enabled && r.path == snapshot_path_;
    if (!run && !cancel && !snapshot) {
      net::WriteText(w, 404, "404 page not found");
      return;
    }
    if (r.method != "POST") {
      w.Headers().Set("Allow", "POST");
      net::WriteText(w, 405, "method not allowed");
      return;
    }
    if (cancel) {
      ServeCancel(w, r);
    } else if (snapshot) {
      ServeSnapshot(w, r);
    } else {
      ServeRun(w, r);
    }
  }

  // The request body as a run input; answers 413 for a body over limit, 400
  // for one that is no run input, and gives none then.
  std::optional<RunAgentInput> ReadInput(net::ResponseWriter& w, net::Request& r, std::size_t limit) {
    if (r.content_length > 0 && static_cast<std::uint64_t>(r.content_length) > limit) {
      net::WriteText(w, 413, "request body too large");
      return std::nullopt;
    }
    auto body = r.ReadBody(limit);
    if (!body) {
      const bool too_large = base::Is(body.error(), net::kBodyTooLargeCode);
      net::WriteText(w, too_large ? 413 : 400, too_large ? "request body too large" : body.error().message());
      return std::nullopt;
    }
    auto doc = base::ParseJSON(*body);
    if (!doc) {
      net::WriteText(w, 400, doc.error().message());
      return std::nullopt;
    }
    auto in = RunAgentInputFromJSON(*doc);
    if (!in) {
      net::WriteText(w, 400, in.error().message());
      return std::nullopt;
    }
    in->thread_id = std::string(base::TrimSpace(in->thread_id));
    in->run_id = std::string(base::TrimSpace(in->run_id));
    if (in->thread_id.empty()) {
      net::WriteText(w, 400, "threadId is required");
      return std::nullopt;
    }
    return std::move(*in);
  }

  // The user of the request; answers 500 and gives none when the resolver fails.
  std::optional<std::string> ResolveUser(net::ResponseWriter& w, const base::Context& ctx, const RunAgentInput& in) {
    if (options_.user_id_resolver) {
      auto user = options_.user_id_resolver(ctx, in);
      if (!user) {
        net::WriteText(w, 500, user.error().message());
        return std::nullopt;
      }
      return *user;
    }
    if (in.forwarded_props.is_object()) {
      if (auto id = base::GetString(in.forwarded_props, "userId"); id && !id->empty()) return *id;
    }
    return std::string(kDefaultUserID);
  }

  // The run options for the input; answers 400 and gives none when the resolver refuses.
  std::optional<std::vector<runner::RunOption>> ResolveRunOptions(net::ResponseWriter& w, const base::Context& ctx,
                                                                  const RunAgentInput& in) {
    if (!options_.run_option_resolver) return std::vector<runner::RunOption>{};
    auto resolved = options_.run_option_resolver(ctx, in);
    if (!resolved) {
      net::WriteText(w, 400, resolved.error().message());
      return std::nullopt;
    }
    return std::move(*resolved);
  }

  void ServeCancel(net::ResponseWriter& w, net::Request& r) {
    auto in = ReadInput(w, r, kMaxControlBody);
    if (!in) return;
    auto user = ResolveUser(w, r.ctx, *in);
    if (!user) return;
    net::WriteJSON(w, 200, {{"canceled", Cancel(*user, in->thread_id, in->run_id)}});
  }

  void ServeRun(net::ResponseWriter& w, net::Request& r) {
    auto in = ReadInput(w, r, options_.max_run_body);
    if (!in) return;
    if (in->run_id.empty()) in->run_id = base::NewUUID();
    auto user = ResolveUser(w, r.ctx, *in);
    if (!user) return;
    // The resolver's and the run's session writes are made durable by the
    // recorder's last flush, before the run's end is told (see translate below).
    const base::Context request_ctx = options_.defer_run_sync ? session::WithDeferredSync(r.ctx) : r.ctx;
    auto run_options = ResolveRunOptions(w, request_ctx, *in);
    if (!run_options) return;
    // Last, so that it wins: the runner files the run's events where the
    // track and the snapshots look for them.
    run_options->push_back(agent::WithAppName(options_.app_name));
    std::unique_ptr<Translator> translator;
    if (options_.translator_factory) {
      auto made = options_.translator_factory(r.ctx, *in, options_.translator);
      if (!made || !*made) {
        net::WriteText(w, 500, made ? "translator factory made no translator" : made.error().message());
        return;
      }
      translator = std::move(*made);
    } else {
      translator = NewTranslator(in->thread_id, in->run_id, options_.translator);
    }

    session::Key key{.app_name = options_.app_name, .user_id = *user, .session_id = in->thread_id};
    // The run outlives a vanished client unless it is to end with its request.
    auto [run_ctx, cancel] =
        base::WithCancel(options_.cancel_on_request_end ? request_ctx : base::WithoutCancel(request_ctx));
    auto live = std::make_shared<LiveRun>();
    live->app_name = key.app_name;
    live->user_id = *user;
    live->thread_id = in->thread_id;
    live->run_id = in->run_id;
    live->cancel = cancel;
    // Flushed by the ticker every interval, and by this thread at the end.
    live->recorder = std::make_unique<TrackRecorder>(options_.session_service.get(), key, options_.aggregate_deltas,
                                                     base::WithoutCancel(r.ctx));
    if (!Register(live)) {
      net::WriteText(w, 409, fmt::format("run {} of thread {} is already running", base::Quote(in->run_id),
                                         base::Quote(in->thread_id)));
      return;
    }
    // However the run ends, nothing touches w once this returns.
    struct Leave {
      ServerImpl& server;
      const std::shared_ptr<LiveRun>& live;
      base::CancelFunc& cancel;
      ~Leave() {
        cancel();
        live->recorder->Stop();
        live->output.Detach();
        server.Unregister(live);
      }
    } leave{*this, live, cancel};

    const Message* said = LatestUserMessage(*in);
    // The thread's newest question sent again under its id is asked again:
    // the session keeps it once and the snapshot shows it once, with the
    // new answer in place of the old.
    if (said && !said->id.empty() &&
        RecordedLastUserMessageID(r.ctx, options_.session_service.get(), key) == said->id) {
      run_options->push_back(agent::WithReasked());
    }
    if (said) {
      std::lock_guard lock(live->mu);
      live->recorder->Record(NewCustom(std::string(kUserMessageEventName), MessageToJSON(*said)));
    }

    net::PrepareSSE(w);
    live->output.Attach(w);
    bool ended = false;
    auto translate = [&](const event::Event& ev) {
      if (ended) return;
      auto out = translator->Translate(run_ctx, ev);
      if (!out) out = std::vector<Event>{NewRunError(out.error().message(), std::string(event::kErrorTypeRun))};
      bool framing = true;
      for (const Event& e : *out) {
        live->Publish(e);
        // The run's end is told only once the run is stored: the store may
        // defer the sync of what nobody was told of yet, and the recorder's
        // last flush, which waits for the session's writes and commits the
        // track, makes all of it durable before the client hears it is over.
        if (e.Terminal()) {
          live->output.Flush();
          live->recorder->Stop();
        }
        live->output.Write(e);
        framing = framing && Framing(e);
        if (e.Terminal()) {
          ended = true;
          break;
        }
      }
      if (live->output.Flush(framing)) WakeTicker();
    };
    auto canceled = [&] {
      return event::NewError("", "", std::string(kCanceledCode), "run canceled");
    };

    translate(event::Event{});
    // The run goes on this thread, each event translated and written as it
    // is made; once the run's end is told, the rest is refused, which stops
    // the run as a reader that leaves does.
    auto started = runner_->RunInline(
        run_ctx, *user, in->thread_id, said ? ToModelMessage(*said) : model::Message{},
        [&](event::Event ev) {
          translate(run_ctx.Done() && ev.IsError() ? canceled() : ev);
          return !ended;
        },
        *run_options);
    if (!started) {
      translate(event::NewError("", "", std::string(event::kErrorTypeRun), started.error().message()));
    } else if (!ended) {
      translate(run_ctx.Done() ? canceled()
                               : event::NewError("", "", std::string(event::kErrorTypeRun), "run ended without a result"));
    }
  }

  void ServeSnapshot(net::ResponseWriter& w, net::Request& r) {
    // A client may send the whole run input it holds to read a thread back.
    auto in = ReadInput(w, r, options_.max_run_body);
    if (!in) return;
    if (in->run_id.empty()) in->run_id = base::NewUUID();
    auto user = ResolveUser(w, r.ctx, *in);
    if (!user) return;
    // Only the stored thread is read: a model that is gone, or none named,
    // must not keep the conversation from being shown.
    session::Key key{.app_name = options_.app_name, .user_id = *user, .session_id = in->thread_id};

    std::vector<Event> recorded;
    std::vector<Event> reopen;
    std::shared_ptr<base::Channel<Event>> follow;
    std::shared_ptr<LiveRun> live = LatestRun(key);
    bool read = false;
    if (live) {
      std::lock_guard lock(live->mu);
      if (!live->done) {
        recorded = live->recorder->Read(r.ctx);
        read = true;
        if (options_.snapshot_follow) {
          follow = std::make_shared<base::Channel<Event>>(kFollowBuffer);
          live->followers.push_back(follow);
          reopen = live->open.Starts();
        }
      }
    }
    if (!read) recorded = ReadTrack(r.ctx, options_.session_service.get(), key);

    Json messages = Json::array();
    for (const auto& m : MessagesFromEvents(recorded)) messages.push_back(MessageToJSON(m));
    net::PrepareSSE(w);
    bool ok = WriteEvent(w, NewRunStarted(in->thread_id, in->run_id)) &&
              WriteEvent(w, NewMessagesSnapshot(std::move(messages)));
    for (const auto& ev : reopen) ok = ok && WriteEvent(w, ev);
    bool failed = false;
    bool finished = !follow;  // a followed run must be seen to its end
    while (ok && follow) {
      std::optional<Event> ev;
      if (options_.heartbeat_interval.count() > 0) {
        auto [wait, stop] = base::WithTimeout(r.ctx, options_.heartbeat_interval);
        ev = follow->Recv(wait);
        stop();
        if (!ev && wait.Done() && !r.ctx.Done()) {
          ok = Heartbeat(w);
          continue;
        }
      } else {
        ev = follow->Recv(r.ctx);
      }
      if (!ev) break;
      if (ev->type == kRunFinished) {
        finished = true;
        break;
      }
      if (ev->type == kRunStarted) continue;
      ok = WriteEvent(w, *ev);
      if (ev->type == kRunError) {
        failed = true;
        break;
      }
    }
    if (follow) {
      std::lock_guard lock(live->mu);
      std::erase(live->followers, follow);
    }
    if (!ok || failed || r.ctx.Done()) return;
    if (finished) {
      WriteEvent(w, NewRunFinished(in->thread_id, in->run_id));
    } else {
      // The follower fell so far behind that it was let go: what it shows is incomplete.
      WriteEvent(w, NewRunError("the snapshot fell behind the run it followed", "follow_lagged"));
    }
  }

  bool Register(const std::shared_ptr<LiveRun>& live) {
    {
      std::lock_guard lock(runs_mu_);
      live->seq = ++seq_;
      live->next_flush = Clock::now() + options_.flush_interval;
      live->next_beat = Clock::now() + options_.heartbeat_interval;
      // The run's start and first steps go out with its first text, or
      // after kFramingHold: the ticker, woken for the run, knows when.
      live->output.HoldUntil(Clock::now() + kFramingHold);
      if (!runs_.emplace(RunKey{live->user_id, live->thread_id, live->run_id}, live).second) return false;
      runs_changed_ = true;
      if (!ticker_.joinable()) ticker_ = std::jthread([this](std::stop_token stop) { Tick(stop); });
    }
    tick_.notify_all();
    return true;
  }

  void WakeTicker() {
    {
      std::lock_guard lock(runs_mu_);
      runs_changed_ = true;
    }
    tick_.notify_all();
  }

  // The live runs' heartbeats, held events and periodic track flushes, for
  // all runs on one thread that sleeps until the next one is due.
  void Tick(const std::stop_token& stop) {
    const Clock::duration beat = options_.heartbeat_interval;
    // A flush interval of zero flushes as often as a clock tick allows.
    const Clock::duration flush = std::max<Clock::duration>(options_.flush_interval, std::chrono::milliseconds(1));
    std::unique_lock lock(runs_mu_);
    while (!stop.stop_requested()) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      std::vector<std::shared_ptr<LiveRun>> beats;
      std::vector<std::shared_ptr<LiveRun>> flushes;
      std::vector<std::shared_ptr<LiveRun>> releases;
      runs_changed_ = false;
      for (const auto& [key, live] : runs_) {
        if (const Clock::time_point held = live->output.HeldUntil(); held != Clock::time_point::max()) {
          // As with heartbeats, a writer found busy is tried again later.
          Clock::time_point due = std::max(held, live->next_release);
          if (due <= now) {
            releases.push_back(live);
            live->next_release = due = now + kFramingHold;
          }
          next = std::min(next, due);
        }
        if (beat.count() > 0) {
          // One try per quiet spell: a run whose client has left, or whose
          // writer was busy, is not tried again at once.
          Clock::time_point due = std::max(live->output.LastWrite() + beat, live->next_beat);
          if (due <= now) {
            beats.push_back(live);
            live->next_beat = due = now + beat;
          }
          next = std::min(next, due);
        }
        if (live->next_flush <= now) {
          flushes.push_back(live);
          live->next_flush = now + flush;
        }
        next = std::min(next, live->next_flush);
      }
      if (!beats.empty() || !flushes.empty() || !releases.empty()) {
        lock.unlock();
        for (const auto& live : releases) live->output.Release(now);
        for (const auto& live : beats) live->output.Beat(now, beat);
        for (const auto& live : flushes) live->recorder->Flush();
        lock.lock();
        continue;
      }
      if (next == Clock::time_point::max()) {
        tick_.wait(lock, stop, [&] { return runs_changed_; });
      } else {
        tick_.wait_until(lock, stop, next, [&] { return runs_changed_; });
      }
    }
  }

  void Unregister(const std::shared_ptr<LiveRun>& live) {
    {
      std::lock_guard lock(runs_mu_);
      auto it = runs_.find({live->user_id, live->thread_id, live->run_id});
      if (it != runs_.end() && it->second == live) runs_.erase(it);
    }
    std::lock_guard lock(live->mu);
    live->done = true;
    for (auto& f : live->followers) f->Close();
  }

  // The newest running run of the session, or nullptr.
  std::shared_ptr<LiveRun> LatestRun(const session::Key& key) {
    std::lock_guard lock(runs_mu_);
    std::shared_ptr<LiveRun> best;
    for (const auto& [run, live] : runs_) {
      if (live->app_name == key.app_name && live->user_id == key.user_id && live->thread_id == key.session_id &&
          (!best || live->seq > best->seq)) {
        best = live;
      }
    }
    return best;
  }

  const std::shared_ptr<runner::Runner> runner_;
  const ServerOptions options_;
  std::string run_path_;
  std::string cancel_path_;
  std::string snapshot_path_;
  std::mutex runs_mu_;  // guards runs_, seq_, runs_changed_, the runs' ticker times and the ticker's start
  std::map<RunKey, std::shared_ptr<LiveRun>> runs_;
  std::uint64_t seq_ = 0;
  bool runs_changed_ = false;  // a run came, or held events, since the ticker last looked
  std::condition_variable_any tick_;
  std::jthread ticker_;  // last: stopped and joined before the rest goes
};

}  // namespace

base::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<runner::Runner> runner, ServerOptions options) {
  if (!runner) return base::Err("AG-UI server needs a runner");
  if (!options.session_service) return base::Err("AG-UI server needs a session service");
  if (std::string(base::TrimSpace(options.app_name)).empty()) return base::Err("AG-UI server needs an app name");
  return std::make_shared<ServerImpl>(std::move(runner), std::move(options));
}

}  // namespace brindell::agent::agui
