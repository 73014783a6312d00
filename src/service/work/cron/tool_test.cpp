/*
 * Drives the cron tool as a model would, with JSON arguments and a context that carries a chat
 * session, against a real job service. ToolFixture joins the tool to a service from ServiceFixture
 * and offers helpers that expect either a result or an error text. The declaration has a test of
 * its own; a long test then walks through the actions on one service, so its later job counts
 * depend on the earlier steps. The last test puts the tool into an agent with a scripted model and
 * follows two jobs from their creation to their scheduled runs.
 */
#include "service/work/cron/tool.h"

#include <gtest/gtest.h>

#include "agent/agent/invocation.h"
#include "service/work/cron/run.h"
#include "service/work/cron/service_test_util.h"

namespace brindell::service::work::cron {
namespace {

using base::Json;

// The context of a tool call in a chat of user in session, with runtime state.
base::Context ChatContext(std::string user, std::string session = "web-1", agent::session::StateMap state = {}) {
  auto inv = std::make_shared<agent::agent::Invocation>();
  // The user in this key is what the tool takes as the owner of jobs, and the session id serves as
  // the job's conversation and as the source of the default delivery.
  inv->session = std::make_shared<agent::session::Session>(agent::session::Key{"work", user, session});
  inv->run_options.runtime_state = std::move(state);
  return agent::agent::WithInvocation(base::Context(), inv);
}

// The members are built in order after the ServiceFixture base, so Make can already use what the
// base provides, and the constructor then links tool and service.
struct ToolFixture : ServiceFixture {
  std::shared_ptr<Service> svc = Make();
  std::shared_ptr<Tool> tool = NewTool();
  base::Context ctx = ChatContext("u1");

  ToolFixture() { tool->SetService(svc); }
  // Closes the service while the members and the base it was made from still exist.
  ~ToolFixture() { (void)svc->Close(); }

  // A null context means the default chat of user u1; tests pass another to change the user, the
  // session or the runtime state.
  base::Result<Json> Call(std::string_view args, const base::Context* in = nullptr) {
    return tool->Call(in ? *in : ctx, Json::parse(args));
  }
  // An unexpected success comes back as "ok: " and the result, so it cannot match an expected
  // error and the failure shows what was returned.
  std::string Err(std::string_view args, const base::Context* in = nullptr) {
    base::Result<Json> r = Call(args, in);
    return r ? "ok: " + r->dump() : r.error().message();
  }
  // On failure it records the error and returns a null value, so the test goes on and later checks
  // may fail as a consequence.
  Json Ok(std::string_view args, const base::Context* in = nullptr) {
    base::Result<Json> r = Call(args, in);
    EXPECT_TRUE(r) << args << ": " << (r ? "" : r.error().message());
    return r ? *r : Json();
  }
};

TEST(CronToolTest, Declaration) {
  agent::model::ToolDeclaration d = NewTool()->Declaration();
  EXPECT_EQ(d.name, "cron");
  EXPECT_TRUE(
      d.description.starts_with("Manage scheduled jobs. Use add for reminders, future work, or recurring "
                                "reports. The message becomes a future agent turn."));
  EXPECT_TRUE(
      d.description.ends_with("Do not hardcode counters like 1/5 into a repeating task. Listing and mutating "
                              "jobs is scoped to the current user."));
  EXPECT_NE(d.description.find("{{if .Cron.IsFinalRun}}...{{end}}"), std::string::npos);
  const Json& props = d.input_schema["properties"];
  // One property for each key that Fields reads, aliases included; adding a key means raising this
  // number.
  EXPECT_EQ(props.size(), 37u);
  EXPECT_EQ(d.input_schema["required"], Json::array({"action"}));
  EXPECT_EQ(props["action"],
            Json({{"type", "string"}, {"description", "status, list, add, update, remove, clear, or run"}}));
  EXPECT_EQ(props["delayMs"]["description"], "Alias for after_ms.");
  EXPECT_EQ(props["max_runs"]["type"], "number");
  EXPECT_EQ(props["headless"]["description"], "When true, create or update a job without any delivery target.");
  for (const char* field : {"RunIndex", "MaxRuns", "RemainingRuns", "IsFinalRun"}) {
    EXPECT_NE(props["message"]["description"].get<std::string>().find(field), std::string::npos) << field;
  }
}

TEST(CronToolTest, ActionsAndArguments) {
  ToolFixture f;
  Tool unset;
  EXPECT_EQ(unset.Call(f.ctx, Json::object()).error().message(), "cron tool is not configured");
  EXPECT_EQ(f.Err(R"({"action":"pause"})"), "unsupported cron action: pause");
  // 14 is the length of "invalid args: ", so only the prefix is compared and the detail may vary.
  EXPECT_EQ(f.Err(R"({"action":"add","max_runs":2.5})").substr(0, 14), "invalid args: ");
  // 2.0 is a whole number but a float in JSON, and integer keys take only JSON integers.
  EXPECT_EQ(f.Err(R"({"action":"add","max_runs":2.0})").substr(0, 14), "invalid args: ");
  EXPECT_EQ(f.Err(R"({"action":"add","timeoutSec":"5"})").substr(0, 14), "invalid args: ");
  // A context without an invocation, as opposed to the blank user below, who has a session but no
  // usable id.
  base::Context anonymous;
  EXPECT_EQ(f.Err(R"({"action":"list"})", &anonymous), "cron: current user context is unavailable");
  base::Context blank = ChatContext(" ");
  EXPECT_EQ(f.Err(R"({"action":"list"})", &blank), "cron: current user id is unavailable");
  // Status answers even without a user, and the count of 0 shows that the failed calls above
  // stored nothing.
  EXPECT_EQ(f.Ok(R"({"action":"status"})", &anonymous)["jobs"], 0);

  // " ADD " works like add, keys ignore case, a job is always enabled.
  Json added = f.Ok(
      R"({"Action":" ADD ","MESSAGE":"ping","after":"30m","headless":true,"enabled":false,"timezone":"Asia/Shanghai"})");
  // The call asked for enabled false, which add does not read.
  EXPECT_EQ(added["enabled"], true);
  EXPECT_EQ(added["schedule"]["kind"], "at");
  // The zone was given together with a delay, so it is dropped.
  EXPECT_FALSE(added["schedule"].contains("timezone"));
  EXPECT_EQ(*base::ParseRFC3339(added["schedule"]["at"].get<std::string>()), f.Now().Add(30min));

  // The expected text is a prefix, because some messages end with the text of a cause. The rows
  // cover the limits too: 9223372036855 is one above the longest delay allowed, and 0 is refused
  // as not positive. The two rows with every_ms 0 show that the service asks for a message before
  // it looks at the kind.
  struct Case {
    const char* args;
    const char* want;
  } errors[] = {
      {R"({"action":"add","message":"m","after":"30m","every":"1h","headless":true})",
       "cron: after cannot be combined with at, every, every_ms, or cron_expr"},
      {R"({"action":"add","message":"m","after_ms":10,"delayMs":10,"headless":true})",
       "cron: only one after_ms alias can be set"},
      {R"({"action":"add","message":"m","after":"1m","delay":"1m","headless":true})",
       "cron: after and delay cannot both be set"},
      {R"({"action":"add","message":"m","after":"1m","after_ms":5,"headless":true})",
       "cron: after and after_ms cannot both be set"},
      {R"({"action":"add","message":"m","after":"-1m","headless":true})", "cron: after delay must be positive"},
      {R"({"action":"add","message":"m","delay_ms":0,"headless":true})", "cron: after_ms delay must be positive"},
      {R"({"action":"add","message":"m","delay_ms":9223372036855,"headless":true})",
       "cron: after_ms delay is too large"},
      {R"({"action":"add","message":"m","every":"1h","timeout_sec":10000000000,"headless":true})",
       "cron: timeout_sec must be at most 604800"},
      {R"({"action":"add","message":"m","after":"1m","schedule_kind":"Every","headless":true})",
       "cron: schedule_kind must be empty, at, or after when using after, got Every"},
      {R"({"action":"add","message":"m","every_ms":0,"headless":true})", "cron: unsupported schedule kind: "},
      {R"({"action":"add","every_ms":0,"headless":true})", "cron: message is required"},
      {R"({"action":"add","message":"m","every":"1h","ends_at":"tomorrow","headless":true})",
       "cron: invalid ends_at: "},
      {R"({"action":"add","message":"m","every":"1h"})",
       "cron: current chat delivery target is unavailable; pass channel/target explicitly or set headless=true"},
      {R"({"action":"add","message":"m","every":"1h","headless":true,"channel":"x"})",
       "cron: headless jobs cannot set channel or target"},
      {R"({"action":"update"})", "job_id is required"},
  };
  for (const Case& c : errors) {
    std::string got = f.Err(c.args);
    EXPECT_TRUE(got.starts_with(c.want)) << c.args << "\n got: " << got;
  }

  // The cron expression wins over an at time.
  Json cron = f.Ok(
      R"({"action":"add","message":"m","cron_expr":"0 9 * * *","at":"2026-03-02T00:00:00Z","timezone":"Asia/Shanghai","headless":true})");
  // The at time does not decide the kind, but it is kept, as the check after the zone update
  // shows.
  EXPECT_EQ(cron["schedule"]["kind"], "cron");
  // This job is used down to the delete near the end, so the steps between must leave it in place.
  std::string id = cron["id"];

  // Only the zone: kind and expression stay. Only every: a whole new schedule.
  Json zoned = f.Ok(fmt::format(R"({{"action":"update","job_id":"{}","timezone":"Europe/Berlin"}})", id));
  EXPECT_EQ(zoned["schedule"], Json({{"kind", "cron"},
                                     {"at", "2026-03-02T00:00:00Z"},
                                     {"cron_expr", "0 9 * * *"},
                                     {"timezone", "Europe/Berlin"}}));
  Json every = f.Ok(fmt::format(R"({{"action":"update","jobId":"{}","every":"2h"}})", id));
  // The at time, the cron expression and the zone are all gone, though the update gave only every.
  EXPECT_EQ(every["schedule"], Json({{"kind", "every"}, {"every", "2h"}}));
  // A policy input replaces the whole policy.
  f.Ok(fmt::format(R"({{"action":"update","job_id":"{}","max_runs":4,"ends_at":"2027-01-01T00:00:00Z"}})", id));
  Json replaced = f.Ok(fmt::format(R"({{"action":"update","job_id":"{}","overlap_policy":"replace"}})", id));
  // The max_runs and ends_at set one step earlier have fallen back to their defaults and are no
  // longer printed.
  EXPECT_EQ(replaced["policy"], Json({{"overlap_policy", "replace"}}));

  // Delivery from the chat's session, or explicit.
  base::Context telegram = ChatContext("u1", "telegram:dm:42");
  // No channel or target is given, so they come from the session id: "telegram:dm:42" yields
  // channel telegram and target 42.
  Json chat = f.Ok(R"({"action":"add","message":"m","every":"1h"})", &telegram);
  EXPECT_EQ(chat["delivery"], Json({{"channel", "telegram"}, {"target", "42"}}));
  // Listed from the web chat of the same user: the filter picks by delivery, not by the
  // conversation the job came from.
  EXPECT_EQ(f.Ok(R"({"action":"list","channel":"telegram","target":"42"})")["jobs"].size(), 1u);

  // The person's job, once the model changes it (here: switches it back on), is the model's.
  Job own;
  // Added through the service directly, not the tool, and without a CreatedBy, so it counts as the
  // person's own.
  own.Message = "digest";
  own.UserID = "u1";
  own.Schedule = Schedule{.Kind = "every", .Every = "1h"};
  base::Result<Job> person = f.svc->Add(own);
  ASSERT_TRUE(person);
  EXPECT_EQ(person->CreatedBy, kCreatedByPerson);
  Json touched = f.Ok(fmt::format(R"({{"action":"update","job_id":"{}","enabled":true}})", person->ID));
  EXPECT_EQ(touched["created_by"], "model");
  EXPECT_EQ(touched["conversation"], "web-1");
  EXPECT_NE(touched["note"].get<std::string>().find("Jobs page"), std::string::npos);
  // Taken away again so that the counts below see only the three jobs made through the tool.
  ASSERT_TRUE(f.svc->Remove(person->ID));

  // Another user's job reads as one that does not exist.
  base::Context other = ChatContext("u2");
  // The first check uses a real id of u1 and the second one that was never given out; apart from
  // the id the texts must be the same.
  for (const char* action : {"update", "remove", "run"}) {
    EXPECT_EQ(f.Err(fmt::format(R"({{"action":"{}","job_id":"{}"}})", action, id), &other), "cron: unknown job: " + id);
    EXPECT_EQ(f.Err(fmt::format(R"({{"action":"{}","job_id":"nope"}})", action), &other), "cron: unknown job: nope");
  }
  EXPECT_EQ(f.Ok(R"({"action":"list"})", &other)["jobs"].size(), 0u);

  // Inside a scheduled run only status and list work.
  base::Context scheduled = ChatContext("u1", "cron:x:1", {{"zuduvozu.cron.scheduled_run", true}});
  // The three are the one-shot ping, the job held in id, and the one delivered to telegram.
  EXPECT_EQ(f.Ok(R"({"action":"list"})", &scheduled)["jobs"].size(), 3u);
  EXPECT_TRUE(f.Call(R"({"action":"status"})", &scheduled));
  // The padded, capitalized action must not slip past the refusal, and the message shows its
  // normalized form.
  EXPECT_EQ(f.Err(R"({"action":" Add "})", &scheduled), "cron: scheduled runs cannot add jobs");

  Json started = f.Ok(fmt::format(R"({{"action":"run","job_id":"{}"}})", id));
  EXPECT_EQ(started["last_status"], "running");
  // The run goes on in the background after the call returns. Waiting for its end keeps it from
  // overlapping with the delete that follows; how it ended does not matter here.
  ASSERT_TRUE(WaitJob(*f.svc, id, [](const Job& j) { return j.LastStatus != kStatusRunning; }));
  EXPECT_EQ(f.Ok(fmt::format(R"({{"action":"delete","job_id":"{}"}})", id)), Json({{"ok", true}, {"job_id", id}}));
  // Three jobs less the one just deleted leaves two. The clear has no filter, so it takes the
  // headless job and the telegram one alike.
  EXPECT_EQ(f.Ok(R"({"action":"clear"})"), Json({{"ok", true}, {"removed", 2}}));
  EXPECT_EQ(f.Ok(R"({"action":"list"})")["jobs"], Json::array());
}

// The whole path: a live turn creates two jobs, the clock moves on, one job runs headless to
// success and the other fails at its delivery.
TEST(CronToolTest, AModelSchedulesAJobThatRunsAndDelivers) {
  ServiceFixture f;
  auto tool = NewTool();
  agent::agent::LLMAgentConfig cfg;
  cfg.name = "assistant";
  cfg.model = f.model;
  cfg.tools = {tool};
  f.runner = std::make_shared<TestRunner>(agent::runner::NewRunner("work", agent::agent::NewLLMAgent(std::move(cfg))));
  std::shared_ptr<Service> svc = f.Make();
  // Agent and service need each other: the agent is built with the tool, and the service is made
  // once the runner for that agent is in place. Setting the service last closes the circle.
  tool->SetService(svc);
  svc->Start(base::Context());

  // The model's replies in the order they are used: the live turn takes the tool calls and then
  // "scheduled", the ping run takes the next, and the pong run takes the last. An extra model
  // request anywhere would shift them.
  f.model
      ->ThenToolCalls({testkit::Call("c1", "cron", R"({"action":"add","after":"2s","headless":true,"message":"ping"})"),
                       testkit::Call("c2", "cron",
                                     R"({"action":"add","every":"1h","channel":"x","target":"t1","message":"pong"})")})
      .ThenText("scheduled")
      .ThenText("ping result")
      .ThenText("pong result");
  // A limit in real time, so that a stuck turn ends the test instead of hanging it.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  auto stream = f.runner->Run(ctx, "u1", "s1", agent::model::Message::User("remind me"), {});
  ASSERT_TRUE(stream);
  stream->Collect(ctx);
  std::vector<Job> jobs = svc->ListForUser("u1", {});
  ASSERT_EQ(jobs.size(), 2u);
  // The jobs are told apart by message, so the test does not rely on the order of the list.
  const Job& headless = jobs[0].Message == "ping" ? jobs[0] : jobs[1];
  const Job& delivered = jobs[0].Message == "ping" ? jobs[1] : jobs[0];
  // Both are the model's, from this conversation, and the model was told where the person sees them.
  for (const Job& j : jobs) {
    EXPECT_EQ(j.CreatedBy, kCreatedByModel);
    EXPECT_EQ(j.Conversation, "s1");
  }
  std::vector<agent::model::Request> live = f.model->Requests();
  ASSERT_FALSE(live.empty());
  bool noted = false;
  // The last request of the live turn is the one sent after the tool calls, so it holds their
  // results, and with them the note.
  for (const auto& m : live.back().messages) noted |= m.role == "tool" && m.content.find("Jobs page") != std::string::npos;
  EXPECT_TRUE(noted);

  // Brings the ping job to its time; the pong job is still almost an hour away, so exactly one run
  // starts.
  f.Advance(2s);
  ASSERT_TRUE(WaitJob(*svc, headless.ID, [](const Job& j) { return j.LastStatus == kStatusSucceeded; }));
  EXPECT_EQ(svc->Get(headless.ID)->LastOutput, "ping result");
  std::vector<TestRunner::Seen> runs = f.runner->Runs();
  // The live turn is runs[0] and the scheduled ping is runs[1].
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].options.runtime_state.at("zuduvozu.cron.scheduled_run"), true);
  EXPECT_EQ(runs[1].options.runtime_state.at("zuduvozu.cron.job_id"), headless.ID);
  std::vector<agent::model::Request> requests = f.model->Requests();
  // Two requests belong to the live turn, one before and one after the tool calls, so requests[2]
  // is the one from the scheduled run.
  ASSERT_EQ(requests.size(), 3u);
  bool instructed = false;
  for (const auto& m : requests[2].messages) instructed |= m.role == "system" && m.content == kScheduledRunInstruction;
  EXPECT_TRUE(instructed);
  EXPECT_TRUE(requests[2].messages.back().content.ends_with("\nTask:\nping"));
  // The headless job's run is offered no tool the live turn that made it was not.
  for (const auto& [name, decl] : requests[2].tools) EXPECT_TRUE(requests[0].tools.contains(name)) << name;
  // The run goes out with neither a tool filter nor surface patches.
  EXPECT_FALSE(runs[1].options.tool_filter);
  EXPECT_TRUE(runs[1].options.surface_patches.empty());

  // Now the hourly job is due. Its channel "x" was accepted when the job was added and only turns
  // out to be unsupported when the result is to be delivered, so the status is a failed delivery
  // and not a failed run.
  f.Advance(1h);
  ASSERT_TRUE(WaitJob(*svc, delivered.ID, [](const Job& j) { return j.LastStatus == kStatusDeliveryFailed; }));
  Job j = *svc->Get(delivered.ID);
  EXPECT_EQ(j.LastError, "outbound: unsupported channel: x");
  EXPECT_EQ(j.Stats.DeliveryFailureCount, 1);
  // The run was still told its channel, although delivery to it then failed.
  EXPECT_EQ(f.runner->Runs().back().options.runtime_state.at("zuduvozu.delivery.channel"), "x");
  ASSERT_TRUE(svc->Close());
}

}  // namespace
}  // namespace brindell::service::work::cron
