// Helpers of the model scheduler's, background coordinator's and completion
// runner's tests: a log that keeps the process logger's messages, a gate
// that holds a task until the test opens it, a journal of the background
// work that ran, and stand-ins for the summary service and the extraction model.
#pragma once

#include "agent/event/event.h"
#include "agent/session/session.h"
#include "base/sync/context.h"
#include "logger/logger.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::testutil {

namespace am = agent::model;
namespace session = agent::session;

// The process logger's messages while it lives.
class LogCapture {
 public:
  LogCapture() : previous_(logger::ProcessLogger()) {
    logger::SetProcessLogger(std::make_shared<logger::Logger>(handler_));
  }
  ~LogCapture() { logger::SetProcessLogger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // How many messages contain text.
  int Count(std::string_view text) const { return handler_->Count(text); }
  bool Has(std::string_view text) const { return Count(text) > 0; }
  std::string All() const { return handler_->All(); }

 private:
  class Handler : public logger::Handler {
   public:
    bool Enabled(logger::Level) const override { return true; }
    void Handle(const logger::Record& r) override {
      std::lock_guard lock(mu_);
      messages_.push_back(r.message);
    }
    int Count(std::string_view text) const {
      std::lock_guard lock(mu_);
      return static_cast<int>(std::count_if(messages_.begin(), messages_.end(),
                                            [&](const std::string& m) { return m.find(text) != std::string::npos; }));
    }
    std::string All() const {
      std::lock_guard lock(mu_);
      std::string out;
      for (const auto& m : messages_) out += m + "\n";
      return out;
    }

   private:
    mutable std::mutex mu_;  // guards messages_
    std::vector<std::string> messages_;
  };

  const std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
  const std::shared_ptr<logger::Logger> previous_;
};

// Holds whoever waits until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until the gate opens; with honour_ctx, also until ctx ends. True iff it opened.
  bool Wait(const base::Context& ctx, bool honour_ctx) {
    std::uint64_t id = 0;
    if (honour_ctx) id = ctx.OnDone([this] { Open(); });
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
    lock.unlock();
    if (id != 0) ctx.RemoveCallback(id);
    return !honour_ctx || !ctx.Done();
  }
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;  // guards open_ and waiting_
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// What background work ran, in order.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;  // guards entries_
  std::vector<std::string> entries_;
};

// In-memory sessions whose summaries are journal entries "summary <thread>
// <filter key> force=<0|1>"; the summary of thread `held` waits on gate
// (giving up when its context ends unless ignore_cancel is set).
class JournalSummaries : public session::Service, public session::SummaryService {
 public:
  JournalSummaries(std::shared_ptr<Journal> journal, std::string held = "", bool ignore_cancel = false)
      : journal_(std::move(journal)), held_(std::move(held)), ignore_cancel_(ignore_cancel) {}

  Gate gate;

  base::Result<std::shared_ptr<session::Session>> CreateSession(const base::Context& ctx, const session::Key& key,
                                                                session::StateMap state) override {
    return inner_->CreateSession(ctx, key, std::move(state));
  }
  base::Result<std::shared_ptr<session::Session>> GetSession(const base::Context& ctx,
                                                             const session::Key& key) override {
    return inner_->GetSession(ctx, key);
  }
  base::Result<std::vector<std::shared_ptr<session::Session>>> ListSessions(const base::Context& ctx,
                                                                            const std::string& app,
                                                                            const std::string& user) override {
    return inner_->ListSessions(ctx, app, user);
  }
  base::Status DeleteSession(const base::Context& ctx, const session::Key& key) override {
    return inner_->DeleteSession(ctx, key);
  }
  base::Status AppendEvent(const base::Context& ctx, session::Session& s, agent::event::Event ev) override {
    return inner_->AppendEvent(ctx, s, std::move(ev));
  }
  base::Status Close() override {
    ++closes;
    return inner_->Close();
  }

  base::Result<std::optional<session::Summary>> GetSessionSummary(const base::Context&, const session::Session&,
                                                                  const std::string&) override {
    return std::optional<session::Summary>();
  }
  base::Status CreateSessionSummary(const base::Context& ctx, const session::Session& s, const std::string& filter_key,
                                    bool force) override {
    if (s.ID() == held_ && !gate.Wait(ctx, !ignore_cancel_)) return tl::unexpected(ctx.Err().error());
    journal_->Add("summary " + s.ID() + " " + filter_key + " force=" + (force ? "1" : "0"));
    return base::Ok();
  }
  base::Status EnqueueSummaryJob(const base::Context&, const session::Session& s, const std::string& filter_key,
                                 bool force) override {
    journal_->Add("inner enqueue " + s.ID() + " " + filter_key + " force=" + (force ? "1" : "0"));
    return base::Ok();
  }

  std::atomic<int> closes{0};

 private:
  const std::shared_ptr<Journal> journal_;
  const std::string held_;
  const bool ignore_cancel_;
  const std::shared_ptr<session::Service> inner_ = session::NewInMemoryService();
};

// The memory extractor's model: journals "memory <conversation lines joined by |>"
// and proposes nothing.
class JournalExtractorModel : public am::Model {
 public:
  explicit JournalExtractorModel(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  am::Info Info() const override { return {.name = "extractor"}; }
  base::Result<am::ResponseStream> GenerateContent(const base::Context& ctx, const am::Request& req) override {
    std::string text = req.messages.empty() ? "" : req.messages.back().content;
    std::string entry = "memory";
    if (auto at = text.find("Conversation:\n"); at != std::string::npos) {
      std::string_view rest = std::string_view(text).substr(at + 14);
      while (!rest.empty()) {
        auto nl = rest.find('\n');
        entry += (entry == "memory" ? " " : "|") + std::string(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
    journal_->Add(entry);
    am::Response r;
    r.object = std::string(am::kObjectChatCompletion);
    r.done = true;
    r.choices.push_back({.message = am::Message::Assistant(R"({"operations":[]})")});
    (void)ctx;
    return am::ResponseStream::Of({r});
  }

 private:
  const std::shared_ptr<Journal> journal_;
};

// A stored exchange: the user's text and the assistant's answer, with the
// run id in the session state.
inline std::shared_ptr<session::Session> Turn(const std::string& app, const std::string& user,
                                              const std::string& thread, const std::string& question,
                                              const std::string& answer, const std::string& run_id = "") {
  session::StateMap state;
  if (!run_id.empty()) state["work.last_run_id"] = run_id;
  auto s = std::make_shared<session::Session>(session::Key{app, user, thread}, state);
  am::Response asked;
  asked.done = true;
  asked.choices.push_back({.message = am::Message::User(question)});
  s->Append(agent::event::New("inv-" + run_id, "user", asked));
  am::Response said;
  said.object = std::string(am::kObjectChatCompletion);
  said.done = true;
  said.choices.push_back({.message = am::Message::Assistant(answer)});
  s->Append(agent::event::New("inv-" + run_id, "work", said));
  return s;
}

}  // namespace brindell::service::work::testutil
