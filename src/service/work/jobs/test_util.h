// A job service for the jobs page's tests: a temporary state folder, the
// framework's runner over a scripted model and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent/llm_agent.h"
#include "agent/runner/runner.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "service/work/cron/service.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"

namespace brindell::service::work::jobs {

using namespace std::chrono_literals;

// The moment an RFC 3339 text names (the tests' texts are valid).
inline base::Time T(const char* text) { return *base::ParseRFC3339(text); }

struct CronFixture {
  testkit::TempDir dir;
  std::shared_ptr<testkit::ScriptedModel> model = std::make_shared<testkit::ScriptedModel>();
  std::shared_ptr<agent::runner::Runner> runner;
  std::atomic<std::int64_t> now_ns{T("2026-03-01T10:00:00Z").UnixNano()};

  CronFixture() {
    agent::agent::LLMAgentConfig cfg;
    cfg.name = "assistant";
    cfg.model = model;
    runner = agent::runner::NewRunner("work", agent::agent::NewLLMAgent(std::move(cfg)));
  }

  base::Time Now() const { return base::Time::FromUnixNano(now_ns.load()); }
  void Advance(std::chrono::nanoseconds d) { now_ns += d.count(); }

  std::shared_ptr<cron::Service> Make() {
    cron::ServiceOptions o;
    o.clock = [this] { return Now(); };
    o.tick_interval = 10ms;
    auto svc = cron::Service::New(dir.str(), runner, outbound::NewRouter(), std::move(o));
    EXPECT_TRUE(svc) << (svc ? "" : svc.error().message());
    return svc ? std::shared_ptr<cron::Service>(std::move(*svc)) : nullptr;
  }

  // A job of another user, straight into the job service.
  static cron::Job ForeignJob() {
    cron::Job j;
    j.Name = "theirs";
    j.Message = "say hi";
    j.UserID = "someone-else";
    j.Schedule.Kind = "every";
    j.Schedule.Every = "1h";
    return j;
  }
};

// Waits until the job is in a state the predicate accepts.
inline bool WaitJob(cron::Service& svc, const std::string& id, const std::function<bool(const cron::Job&)>& pred) {
  return testkit::Eventually(
      [&] {
        std::optional<cron::Job> j = svc.Get(id);
        return j && pred(*j);
      },
      20s);
}

}  // namespace brindell::service::work::jobs
