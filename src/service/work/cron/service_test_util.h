// A job service over a temporary state folder, a framework runner on a
// scripted model and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/agent/llm_agent.h"
#include "agent/runner/runner.h"
#include "service/work/cron/job/test_util.h"
#include "service/work/cron/service.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

namespace brindell::service::work::cron {

using namespace std::chrono_literals;

// The real runner, recording each run's options and able to hold runs at a
// gate until the test opens it (or the run's context ends).
class TestRunner : public agent::runner::Runner {
 public:
  explicit TestRunner(std::shared_ptr<agent::runner::Runner> inner) : inner_(std::move(inner)) {}

  // A run is recorded before it meets the gate, so Entered counts held runs too, and also those
  // whose context ends there and which never reach the inner runner.
  base::Result<agent::runner::EventStream> Run(const base::Context& ctx, const std::string& user_id,
                                               const std::string& session_id, agent::model::Message message,
                                               const std::vector<agent::agent::RunOption>& options) override {
    // Options are functions, so they are applied to a blank set to see their combined effect. The
    // inner runner still gets the original list.
    agent::agent::RunOptions applied;
    for (const auto& o : options) o(applied);
    {
      std::unique_lock lock(mu_);
      // The text is copied here because the message is moved on to the inner runner below.
      runs_.push_back({session_id, applied, message.content});
      ++entered_;
      cv_.notify_all();
    }
    {
      // The wait gives up the lock, so several runs can stand at the gate at once. It wakes every
      // 10ms because nothing signals cv_ when a context ends.
      std::unique_lock lock(mu_);
      while (closed_gate_ && !ctx.Done()) cv_.wait_for(lock, 10ms);
    }
    // Ends the run without calling the model, so no scripted reply is used up.
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    return inner_->Run(ctx, user_id, session_id, std::move(message), options);
  }
  base::Status Close() override { return inner_->Close(); }

  // Opening the gate wakes the runs held there; closing it stops only runs that have yet to pass.
  void HoldRuns(bool hold) {
    std::lock_guard lock(mu_);
    closed_gate_ = hold;
    cv_.notify_all();
  }
  int Entered() const {
    std::lock_guard lock(mu_);
    return entered_;
  }
  struct Seen {
    std::string session_id;
    agent::agent::RunOptions options;
    std::string message;
  };
  // Returns a copy, so a test can look through it while further runs are being added.
  std::vector<Seen> Runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::shared_ptr<agent::runner::Runner> inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_gate_ = false;
  int entered_ = 0;
  std::vector<Seen> runs_;
};

struct ServiceFixture {
  testkit::TempDir dir;
  std::shared_ptr<testkit::ScriptedModel> model = std::make_shared<testkit::ScriptedModel>();
  std::shared_ptr<TestRunner> runner;
  std::shared_ptr<outbound::Router> router = outbound::NewRouter();
  // Atomic because the service reads the clock from its background work while the test moves it.
  std::atomic<std::int64_t> now_ns{T("2026-03-01T10:00:00Z").UnixNano()};

  ServiceFixture() {
    agent::agent::LLMAgentConfig cfg;
    cfg.name = "assistant";
    cfg.model = model;
    runner = std::make_shared<TestRunner>(agent::runner::NewRunner("work", agent::agent::NewLLMAgent(std::move(cfg))));
  }

  base::Time Now() const { return base::Time::FromUnixNano(now_ns.load()); }
  void Advance(std::chrono::nanoseconds d) { now_ns += d.count(); }

  // Can be called repeatedly: the services share folder, runner, router and clock, which is how
  // tests play a restart or two rivals. The clock refers to this fixture, so the fixture must
  // outlive them.
  std::unique_ptr<Service> Make() {
    ServiceOptions o;
    o.clock = [this] { return Now(); };
    // Ticks come in real time, while due times follow the test's clock; an advance is noticed
    // within a few ticks.
    o.tick_interval = 10ms;
    auto svc = Service::New(dir.str(), runner, router, std::move(o));
    EXPECT_TRUE(svc) << (svc ? "" : svc.error().message());
    return svc ? std::move(*svc) : nullptr;
  }

  static Job EveryJob(std::string every, std::string message = "say hi") {
    Job j;
    j.Name = "job";
    j.Message = std::move(message);
    j.UserID = "u1";
    j.Schedule.Kind = "every";
    j.Schedule.Every = std::move(every);
    return j;
  }
};

// Waits until the job is in a state the predicate accepts.
inline bool WaitJob(Service& svc, const std::string& id, const std::function<bool(const Job&)>& pred) {
  return testkit::Eventually(
      [&] {
        // Takes a fresh copy at each poll. An unknown job counts as not there yet, so the wait
        // goes on until the limit.
        std::optional<Job> j = svc.Get(id);
        return j && pred(*j);
      },
      20s);
}

}  // namespace brindell::service::work::cron
