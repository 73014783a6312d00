/*
 * Exercises a work service from outside: a fixture builds it over a temporary directory with
 * scripted models, serves its handlers on a loopback port, and tests send HTTP requests or panel
 * calls. Replacing the configuration swaps one runner for another, so tests hold a run open across
 * a swap and then check which runner answered, when the old one closed and when the new job
 * scheduler started. Hooks passed at construction fail a named build step, record closes in shared
 * state or replace the schedulers' clock, and must be set before the runner is built. HTTP stops
 * before the service shuts down.
 */
#include "service/work/service.h"

#include "base/error/invalid_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/server_manager.h"
#include "base/crypto.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "net/http/http.h"
#include "net/http/router.h"
#include "platform/hardware/perf.h"
#include "service/work/frontend.h"
#include "service/work/routes.h"
#include "testing/common/port.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "testing/node.h"
#include "testing/http/recorder.h"
#include "net/server.h"
#include "service/work/toolchains/test_util.h"
#include "shell/bridge/services.h"
#include "testing/agent/scripted_model.h"

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using testkit::ScriptedModel;
using namespace std::chrono_literals;

// A model that streams one piece and then holds its answer until its
// context ends: a run in progress for as long as nobody cancels it.
class HoldingModel : public agent::model::Model {
 public:
  // SetUp registers the model under this name and puts the same name in cfg_.Model, so both come
  // from here and cannot drift apart.
  agent::model::Info Info() const override { return {.name = "holding", .context_window = 0}; }
  base::Result<agent::model::ResponseStream> GenerateContent(const base::Context& ctx,
                                                             const agent::model::Request&) override {
    // The lambda's ctx parameter hides the outer one, so Send and Wait below follow the context
    // the stream hands its producer, not the one captured from the caller.
    return agent::model::ResponseStream::Start(
        ctx, 1, [](const base::Context& ctx, agent::model::ResponseStream::Sender& out) {
          agent::model::Response r;
          r.id = "held-response";
          r.object = std::string(agent::model::kObjectChatCompletionChunk);
          r.timestamp = std::chrono::system_clock::now();
          r.is_partial = true;
          agent::model::Choice c;
          c.delta = agent::model::Message::Assistant("holding on");
          r.choices.push_back(std::move(c));
          // Wait is reached after a successful send; when the piece cannot be delivered the
          // producer returns at once. Without the wait the stream would end after one piece, and
          // the tests that swap or shut down during a run would find no run in progress.
          if (out.Send(ctx, std::move(r))) ctx.Wait();
        });
  }
};

// A run still streaming: the response read piece by piece; dropping it
// (or Disconnect) hangs up on the server.
struct LiveRun {
  // Passed to the request that opened the stream, so cancelling it ends that request. Its time
  // limit also keeps a failing test from reading without end.
  base::Context ctx;
  base::CancelFunc cancel;
  std::unique_ptr<net::ClientResponse> resp;
  // Everything read so far. It is not cleared between reads, so a later search also finds text
  // that arrived earlier.
  std::string seen;

  // Reads pieces into seen until it contains the wanted text; false means the body ended or a read
  // failed first. The search comes before the read, so text already received returns without
  // blocking. Searching all of seen also finds a marker cut in two by the reads, such as "RUN_"
  // followed by "ERROR". Needs a non-null resp.
  bool ReadUntil(std::string_view what) {
    char buf[4096];
    while (seen.find(what) == std::string::npos) {
      auto n = resp->Body().Read(buf, sizeof buf);
      if (!n || *n == 0) return false;
      seen.append(buf, *n);
    }
    return true;
  }
  // Cancels first, then drops the response. Afterwards resp is null, so ReadUntil must not be
  // called again.
  void Disconnect() {
    cancel();
    resp.reset();
  }
};

// Owns one service and one HTTP server at a time. A test adjusts cfg_, calls Start, and then talks
// to the service by HTTP or directly. Tests that build a service of their own leave service_ null
// and use the fixture for its directory, models and configuration loader.
class WorkServiceTest : public ::testing::Test {
 protected:
  // Prepares a configuration with work, command execution and memory switched on. Nothing is built
  // here, so a test can still change cfg_ or queue model answers before Start.
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    AddModel(model_);
    AddModel(model_b_);
    AddModel(holding_);
    cfg_.Enabled = true;
    // By default a run does not finish by itself. A test that wants a complete answer has to name
    // a scripted model instead.
    cfg_.Model = holding_->Info().name;
    cfg_.Tools.ExecCommand.Enabled = true;
    cfg_.Memory.Enabled = true;
    config_->General.CacheDir = dir_ / "cache";
  }
  // Closes the HTTP side first, so that no request enters the service while it shuts down. A test
  // may have shut the service down already; a repeated shutdown must succeed too.
  void TearDown() override {
    StopHTTP();
    if (service_) {
      EXPECT_TRUE(service_->ServiceShutdown(base::Context()));
    }
  }

  // Takes the entry's name from the model itself, which is why tests can select a model by
  // assigning its Info().name to cfg_.Model.
  void AddModel(const std::shared_ptr<agent::model::Model>& model) {
    agent::models::GroupedModelWithInfo entry;
    entry.Name = model->Info().name;
    entry.Provider = std::string(agent::models::kProviderBrindell);
    entry.Model = model;
    models_->AddModel(entry);
  }

  // Builds options that share the fixture's directory, models, configuration and loader, with a
  // fresh in-memory keyring on each call. The hooks capture this, and the released hook goes
  // through service_, so a test whose service is a local variable replaces or clears the hooks
  // before building a runner.
  ServiceOptions Options() {
    ServiceOptions o{.DataDir = dir_ / "data",
                     .Config = config_,
                     .InferenceManager = {.models = models_},
                     .ConfigLoader = loader_,
                     .Secrets = std::make_shared<platform::MemoryKeyring>()};
    o.RunnerHooks.fail_step = [this](std::string_view step) -> base::Status {
      // The pointer is loaded once, so the null check and the comparison see the same value even
      // if the test changes failStep_ in between. The comparison is by text, not by address.
      if (const char* fail = failStep_.load(); fail != nullptr && step == fail) return base::Err("injected");
      return base::Ok();
    };
    o.RunnerHooks.released = [this](std::string_view part) {
      // A close releases several parts, each reported here. Counting one of them gives one entry
      // per runner, and a build that fails before this part exists leaves no entry.
      if (part != "scheduled session service") return;  // the last part of a close
      std::lock_guard lock(mu_);
      // Notes the state of whichever runner is current at this moment, not of the one closing. In
      // a swap from A to B, false means A was gone before B's scheduler ran. With no current
      // runner, as in a shutdown, the entry is false as well.
      closes_.push_back(Current() ? CronRunning(Current()) : false);
    };
    // Looked at when the options are made, so a test that wants its own clock must store a
    // non-zero time before Start. Later moves are seen because the clock hook loads the value on
    // each call. The 10 ms tick lets a moved clock take effect quickly.
    if (cron_now_ns_.load() != 0) {
      o.RunnerHooks.cron_clock = [this] { return base::Time::FromUnixNano(cron_now_ns_.load()); };
      o.RunnerHooks.cron_tick = std::chrono::milliseconds(10);
    }
    return o;
  }
  // Builds the service, its first runner and then the server. An ASSERT that fails here returns
  // from this function alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test
  // as well. A configuration with work off is accepted and leaves no runner.
  void Start(std::optional<config::WorkConfig> cfg) {
    service_ = std::make_unique<WorkService>(Options(), std::move(cfg));
    ASSERT_TRUE(service_->InitRunner(base::Context()));
    work_ = service_->AGUIHandler();
    artifacts_ = service_->ArtifactHandler();
    // Artifact paths are matched first because the other handler takes whatever remains. With work
    // off work_ is empty and such requests get a 404, while the artifact handler exists in both
    // cases and answers for itself.
    http_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      if (r.path.starts_with("/work/artifacts")) return artifacts_(w, r);
      if (work_) return work_(w, r);
      net::WriteText(w, 404, "404 page not found\n");
    });
    auto ep = http_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep) << ep.error().message();
    // Port 0 lets the system choose a free port, so the address is known after Listen and not
    // before.
    base_ = "http://" + ep->String();
  }
  // Does nothing when no server is up, so a test may call it early and TearDown may call it again.
  // Stopping is limited to five seconds and its result dropped; the server is released either way.
  void StopHTTP() {
    if (!http_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
    (void)http_->Stop(ctx);
    http_.reset();
  }

  // The lease is a temporary that ends with this statement. The returned pointer keeps the object
  // alive for comparison but does not hold the runner open: a test can keep A in a variable and
  // still see A close. To delay a close, keep the lease itself.
  std::shared_ptr<workRunner> Current() { return service_->acquireRunner().runner(); }
  // Counts a runner without a scheduler as not running. The pointer must not be null, so callers
  // check Current() first where it may be.
  static bool CronRunning(const std::shared_ptr<workRunner>& r) {
    return r->runtime()->Cron && r->runtime()->Cron->Status()["running"] == true;
  }
  // How many runners have closed; for each, whether the current runner's job
  // scheduler was running at that moment.
  std::vector<bool> Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

  // Sends one request and waits for the full response within the test time limit. A transport
  // failure is recorded as a test failure and yields a default response, so the caller's own
  // checks run on without dereferencing an error.
  net::FullResponse Send(const std::string& method, const std::string& path, const std::string& body = "") {
    net::ClientRequest req{.method = method, .url = base_ + path, .body = body};
    req.header.Set("Content-Type", "application/json");
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
    auto got = client_.Do(ctx, req);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : net::FullResponse{};
  }
  net::FullResponse Post(const std::string& path, const Json& body) { return Send("POST", path, body.dump()); }

  // Derives the ids from the thread: "t-old" gives run "run-t-old" and message "m-t-old". The
  // cancel test relies on this pattern to name a run it did not choose an id for.
  static Json RunInput(const std::string& thread, const std::string& text) {
    return {{"threadId", thread},
            {"runId", "run-" + thread},
            {"state", Json::object()},
            {"messages", Json::array({{{"id", "m-" + thread}, {"role", "user"}, {"content", text}}})}};
  }

  // Starts a run on the holding model and waits for its first text.
  LiveRun StartHeldRun(const std::string& thread) {
    // Uses Send rather than Do, because Do collects the complete body and this one does not end
    // while the run is held.
    LiveRun run;
    std::tie(run.ctx, run.cancel) = base::WithTimeout(base::Context(), testkit::kWaitLimit);
    net::ClientRequest req{.method = "POST", .url = base_ + "/work", .body = RunInput(thread, "go on").dump()};
    req.header.Set("Content-Type", "application/json");
    auto resp = client_.Send(run.ctx, req);
    EXPECT_TRUE(resp) << resp.error().message();
    // Returns with resp still null; each caller asserts resp before going on.
    if (!resp) return run;
    run.resp = std::move(*resp);
    // Text from the model shows that the request has reached its runner and is using it. Without
    // this wait a swap could come before the request took its runner, and the run would land on
    // the new one.
    EXPECT_TRUE(run.ReadUntil("TEXT_MESSAGE_CONTENT")) << run.seen;
    return run;
  }

  // Starts from the fixture's cfg_, not from what the service holds now, so successive changes do
  // not add up. The preload limit serves as a label: a test can tell from it which configuration a
  // runner carries.
  config::WorkConfig WithPreload(std::int64_t limit, const std::shared_ptr<ScriptedModel>& model) {
    auto c = cfg_;
    c.Memory.PreloadLimit = limit;
    c.Model = model->Info().name;
    return c;
  }

  // Declared first because the members below build their paths from it; members are destroyed in
  // reverse order, so the directory outlives everything that uses it.
  testkit::TempDir dir_;
  // Points home and cache lookups into the temporary directory, so that a test neither reads nor
  // changes the real user's files.
  testkit::ScopedEnv home_{"HOME", dir_ / "home"};
  testkit::ScopedEnv xdg_{"XDG_CACHE_HOME", dir_ / "xdg-cache"};
  std::shared_ptr<agent::models::AgentModelList> models_ = std::make_shared<agent::models::AgentModelList>();
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>("scripted-a");
  std::shared_ptr<ScriptedModel> model_b_ = std::make_shared<ScriptedModel>("scripted-b");
  std::shared_ptr<HoldingModel> holding_ = std::make_shared<HoldingModel>();
  std::shared_ptr<config::Config> config_ = std::make_shared<config::Config>();
  // SetUp creates the directory but not the file. It appears with the first save, and some tests
  // put a directory in its place to make saving fail.
  std::shared_ptr<config::ConfigLoader> loader_ =
      std::make_shared<config::ConfigLoader>(dir_ / "home/config.yaml", nullptr);
  config::WorkConfig cfg_;
  // The released hook reads this pointer, so it has to be set before a runner that carries the
  // hook can close.
  std::unique_ptr<WorkService> service_;
  net::Handler work_, artifacts_;
  std::unique_ptr<net::Server> http_;
  std::string base_;
  net::Client client_;
  std::atomic<const char*> failStep_{nullptr};  // the runner construction step to fail; none: null
  // The job schedulers' time in Unix nanoseconds, moved by the test; 0: the system clock.
  std::atomic<std::int64_t> cron_now_ns_{0};
  std::mutex mu_;  // guards closes_
  std::vector<bool> closes_;
};

// Follows one runner through its whole life: repeated starts must keep it, a run must reach it,
// and after shutdown the handlers fetched at the start must refuse without building another.
TEST_F(WorkServiceTest, RunsReachTheCurrentRunnerUntilShutdown) {
  model_->ThenText("hello back");
  cfg_.Model = model_->Info().name;
  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  EXPECT_TRUE(service_->IsEnabled());
  auto first = Current();
  ASSERT_TRUE(first);
  EXPECT_TRUE(CronRunning(first)) << "the first runner is autonomous from the start";
  ASSERT_TRUE(service_->InitRunner(base::Context()));
  ASSERT_TRUE(service_->ServiceStartup(base::Context()));
  EXPECT_EQ(Current(), first) << "a second start builds nothing";

  auto resp = Post("/work", RunInput("t1", "hello"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_THAT(resp.body, HasSubstr("RUN_FINISHED"));
  // The leading space shows that the answer came in pieces: "hello" was sent on its own and "
  // back" followed as a separate delta.
  EXPECT_THAT(resp.body, HasSubstr("\"delta\":\" back\""));
  auto listed = Send("GET", "/work/artifacts?thread_id=t1");
  EXPECT_EQ(listed.status, 200) << listed.body;

  // The HTTP server stays up on purpose, so the requests below test the handlers of a closed
  // service and not a refused connection.
  ASSERT_TRUE(service_->ServiceShutdown(base::Context()));
  EXPECT_EQ(Closes().size(), 1u);
  EXPECT_FALSE(service_->IsEnabled());
  for (const char* path : {"/work", "/work/history", "/work/cancel"}) {
    SCOPED_TRACE(path);
    auto after = Post(path, RunInput("t1", "again"));
    EXPECT_EQ(after.status, 503);
    EXPECT_EQ(after.body, kWorkServiceUnavailable);
  }
  auto art = Send("GET", "/work/artifacts?thread_id=t1");
  EXPECT_EQ(art.status, 503);
  // The artifact route answers errors as JSON, unlike the plain text of the three routes above.
  EXPECT_EQ(base::ParseJSON(art.body).value_or(Json())["error"], "artifact storage is unavailable");
  // A late start succeeds without doing anything; callers cannot tell from the status alone that
  // there is no runner.
  ASSERT_TRUE(service_->InitRunner(base::Context()));
  EXPECT_FALSE(Current()) << "no runner is built after shutdown";
  ASSERT_TRUE(service_->ServiceShutdown(base::Context()));
  EXPECT_EQ(Closes().size(), 1u) << "each runner closes once";
}

TEST_F(WorkServiceTest, WorkDisabledOrUnconfiguredBuildsNoRunner) {
  auto off = cfg_;
  off.Enabled = false;
  ASSERT_NO_FATAL_FAILURE(Start(off));
  // An empty handler means there is nothing to mount, so the fixture's server falls through to its
  // 404 for run requests.
  EXPECT_FALSE(service_->AGUIHandler());
  EXPECT_FALSE(service_->IsEnabled());
  EXPECT_EQ(Send("GET", "/work/artifacts?thread_id=t1").status, 503);
  // Without a runner a change only replaces the configuration.
  ASSERT_TRUE(service_->applyWorkConfig(WithPreload(7, model_)));
  EXPECT_EQ(service_->workConfig()->Memory.PreloadLimit, 7);
  EXPECT_FALSE(Current());
  StopHTTP();

  // Having no configuration differs from having one with work off: starting succeeds in both
  // cases, but here there is nothing to replace, so a change is refused.
  WorkService none(ServiceOptions{}, std::nullopt);
  ASSERT_TRUE(none.InitRunner(base::Context()));
  EXPECT_FALSE(none.AGUIHandler());
  auto st = none.applyWorkConfig(cfg_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Work configuration is unavailable");
}

// The held run keeps a lease on its runner, so a shutdown that waited for that lease without limit
// would hang here until the client's own time limit.
TEST_F(WorkServiceTest, ShutdownDuringARunEndsWithinItsBound) {
  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  auto run = StartHeldRun("t-live");
  ASSERT_TRUE(run.resp);
  // Shutdown ends within its bound although the client still listens.
  ASSERT_TRUE(service_->ServiceShutdown(base::Context()));
  // The runner was closed although its run had not let go, so the later release must find it
  // closed already. Otherwise the count below would be 2.
  EXPECT_EQ(Closes().size(), 1u);
  EXPECT_EQ(Post("/work", RunInput("t2", "more")).status, 503);
  run.Disconnect();
  ASSERT_TRUE(service_->ServiceShutdown(base::Context()));
  EXPECT_EQ(Closes().size(), 1u) << "a late release closes nothing";
}

// A carries the held run and B replaces it. A must stay open until its run lets go, and B must
// serve requests meanwhile but leave scheduled jobs alone, since A still owns them.
TEST_F(WorkServiceTest, ASwapDuringARunFinishesItOnTheOldRunner) {
  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  auto a = Current();
  auto run = StartHeldRun("t-long");
  ASSERT_TRUE(run.resp);

  ASSERT_TRUE(service_->applyWorkConfig(WithPreload(5, model_b_)));
  auto b = Current();
  ASSERT_NE(a, b);
  EXPECT_EQ(b->cfg().Memory.PreloadLimit, 5);
  EXPECT_TRUE(Closes().empty()) << "A is still streaming";
  EXPECT_FALSE(CronRunning(b)) << "two job schedulers never run side by side";

  // New requests reach B while A streams on.
  model_b_->ThenText("from b");
  auto resp = Post("/work", RunInput("t-new", "hi"));
  EXPECT_THAT(resp.body, HasSubstr("RUN_FINISHED"));
  // The two runners use different models, so one request at this model shows that the new run was
  // served by B.
  EXPECT_EQ(model_b_->Requests().size(), 1u);
  EXPECT_TRUE(Closes().empty());

  // The run's release closes A, and only then does B's job scheduler start.
  run.Disconnect();
  // The server notices the hang-up on its own thread, so the close is waited for and not expected
  // at once.
  ASSERT_TRUE(testkit::Eventually([&] { return !Closes().empty(); }));
  // One close, recorded while B was current and its scheduler not yet running: A had let go of its
  // last part before B took over the jobs.
  EXPECT_EQ(Closes(), std::vector<bool>{false});
  ASSERT_TRUE(testkit::Eventually([&] { return CronRunning(b); }));
}

// Three runners: A is busy, B is replaced before anyone uses it, and C is current. B's close must
// not be taken as the signal for C to start its jobs, because A is still in use.
TEST_F(WorkServiceTest, TwoChangesWhileBusyCloseTheIdleMiddleRunnerAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  auto run = StartHeldRun("t-long");
  ASSERT_TRUE(run.resp);
  ASSERT_TRUE(service_->applyWorkConfig(WithPreload(3, model_)));
  auto b = Current();
  ASSERT_TRUE(service_->applyWorkConfig(WithPreload(4, model_)));
  auto c = Current();
  ASSERT_NE(b, c);
  EXPECT_EQ(Closes(), std::vector<bool>{false}) << "B had no users and closed at once";
  EXPECT_FALSE(CronRunning(c)) << "A still owns autonomous work";

  run.Disconnect();
  ASSERT_TRUE(testkit::Eventually([&] { return Closes().size() == 2; }));
  // The first entry is B's close and the second is A's. C was current at both moments and its
  // scheduler was idle at both, so it waited for the last of the old runners.
  EXPECT_EQ(Closes(), (std::vector<bool>{false, false}));
  ASSERT_TRUE(testkit::Eventually([&] { return CronRunning(c); }));
}

// With no lease outstanding, a swap completes inside the call, so the checks need no waiting. The
// second half holds a lease by hand to show that the lease, and not the HTTP run, is what delays a
// close.
TEST_F(WorkServiceTest, WithoutRunsTheOldRunnerClosesAndTheNewStartsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  auto a = Current();
  ASSERT_TRUE(service_->applyWorkConfig(WithPreload(2, model_)));
  EXPECT_EQ(Closes(), std::vector<bool>{false}) << "A closed before B started";
  auto b = Current();
  EXPECT_NE(a, b);
  EXPECT_TRUE(CronRunning(b));
  // Both runners' skill stores install and prepare through the service's one manager.
  ASSERT_TRUE(service_->toolchainManager());
  EXPECT_EQ(a->skillStore()->toolchainManager(), service_->toolchainManager());
  EXPECT_EQ(b->skillStore()->toolchainManager(), service_->toolchainManager());
  // A lease taken before the swap and dropped after it touches nothing.
  auto lease = service_->acquireRunner();
  ASSERT_TRUE(service_->applyWorkConfig(WithPreload(3, model_)));
  // The one entry is still A's. B is retired now but waits for the lease taken above.
  EXPECT_EQ(Closes().size(), 1u) << "B is held";
  lease.Release();
  // Releasing the last lease closes the runner before Release returns.
  EXPECT_EQ(Closes().size(), 2u);
  // A second release of the same lease must have no effect; if it were counted again, the user
  // count would be wrong.
  lease.Release();
  EXPECT_EQ(Closes().size(), 2u);
  EXPECT_TRUE(CronRunning(Current()));
}

// Runs the same checks with work on and off. Validation, saving and reading back must not depend
// on a runner; what differs is whether an accepted change swaps one in.
TEST_F(WorkServiceTest, KnowledgeSettingsAreCheckedSavedAndSwapIn) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "work on" : "work off");
    auto cfg = cfg_;
    cfg.Enabled = enabled;
    cfg.WorkspaceRoot = dir_ / "ws";
    ASSERT_NO_FATAL_FAILURE(Start(cfg));
    auto before = Current();
    // 0 and 13 lie just outside the allowed range, while 1 and 12 further down are its two ends,
    // so a limit moved by one in either direction fails the test.
    for (std::int64_t refused : {0, 13}) {
      WorkKnowledgeSettings s{.Memory = {.Enabled = true, .PreloadLimit = refused}};
      auto got = service_->UpdateWorkKnowledgeSettings(base::Context(), s);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "memory preload limit must be between 1 and 12");
    }
    EXPECT_EQ(Current(), before) << "a refused change builds nothing";
    for (std::int64_t accepted : {1, 12}) {
      // RestartRequired is sent as true and comes back false: it is part of the answer, and the
      // caller's value is not taken over.
      WorkKnowledgeSettings s{.Memory = {.Enabled = true, .AutoExtract = true, .PreloadLimit = accepted},
                              .Skills = {.Enabled = true, .Watch = false},
                              .RestartRequired = true};
      auto got = service_->UpdateWorkKnowledgeSettings(base::Context(), s);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->Memory.PreloadLimit, accepted);
      EXPECT_FALSE(got->RestartRequired);
      // Both directories are computed, one from the data directory and one from the workspace
      // root. The request did not supply them.
      EXPECT_EQ(got->UserSkillDir, std::string(dir_ / "data/work-store/skills"));
      EXPECT_EQ(got->WorkspaceSkillDir, std::string(dir_ / "ws/skills"));
      auto saved = loader_->Load();
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(saved->Work.Memory, s.Memory);
      EXPECT_EQ(saved->Work.Skills, s.Skills);
      auto read = service_->GetWorkKnowledgeSettings(base::Context());
      ASSERT_TRUE(read);
      EXPECT_EQ(read->Memory, s.Memory);
      // The request left the workspace root empty. It must survive, because this call changes the
      // memory and skill sections and nothing else.
      EXPECT_EQ(read->WorkspaceRoot, cfg.WorkspaceRoot);
    }
    if (enabled) {
      EXPECT_NE(Current(), before);
      // 12 was the last value accepted in the loop above, so the current runner must carry that
      // one and not the earlier 1.
      EXPECT_EQ(Current()->cfg().Memory.PreloadLimit, 12);
    } else {
      EXPECT_FALSE(Current());
    }
    // The next pass calls Start again, so this one is taken down in full: server first, then the
    // service. Resetting service_ also keeps TearDown from shutting it down again after the last
    // pass.
    StopHTTP();
    ASSERT_TRUE(service_->ServiceShutdown(base::Context()));
    service_.reset();
  }
}

// Goes through the panel's method table with JSON in and out, so it checks the key names and
// argument lists the page depends on as well as the service behind them.
TEST_F(WorkServiceTest, ThePanelServiceStartsStopsAndSpeaksJSON) {
  auto o = Options();
  o.RunnerHooks = {};  // they watch service_
  auto svc = std::make_shared<WorkService>(std::move(o), cfg_);
  auto panel = NewWorkPanelService(svc);
  EXPECT_EQ(panel->Name(), "WorkService");
  // The arguments are a JSON array, one element per parameter. A missing method is recorded as a
  // failure and gives a null value, so the checks that dereference the result do not crash.
  auto call = [&](std::string_view method, const nlohmann::json& args) {
    const auto* fn = panel->FindMethod(method);
    EXPECT_TRUE(fn) << method;
    return fn ? (*fn)(base::Context(), args) : base::Result<nlohmann::json>(nlohmann::json());
  };
  EXPECT_EQ(*call("IsEnabled", nlohmann::json::array()), false);
  ASSERT_TRUE(panel->OnStartup(base::Context()));
  EXPECT_EQ(*call("IsEnabled", nlohmann::json::array()), true);

  auto updated = call("UpdateWorkKnowledgeSettings",
                      nlohmann::json::array({{{"memory", {{"enabled", true}, {"auto_extract", false}, {"preload_limit", 3}}},
                                              {"skills", {{"enabled", true}, {"watch", true}}},
                                              {"restartRequired", true}}}));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ((*updated)["memory"]["preload_limit"], 3);
  EXPECT_EQ((*updated)["restartRequired"], false);
  EXPECT_FALSE(updated->contains("workspaceRoot")) << "omitted when empty";
  auto read = call("GetWorkKnowledgeSettings", nlohmann::json::array());
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["skills"], (nlohmann::json{{"enabled", true}, {"watch", true}}));
  EXPECT_EQ((*read)["userSkillDir"], std::string(dir_ / "data/work-store/skills"));
  // Sends one key of one section. It is still checked against the allowed range, with the same
  // message as the typed call gives.
  auto refused = call("UpdateWorkKnowledgeSettings", nlohmann::json::array({{{"memory", {{"preload_limit", 0}}}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "memory preload limit must be between 1 and 12");
  // A key nothing reads is named as the page's mistake, and nothing is changed.
  for (const auto& [sent, key] : {std::pair{nlohmann::json{{"memory", {{"preload_limt", 5}}}}, "memory.preload_limt"},
                                  std::pair{nlohmann::json{{"skill", {{"watch", false}}}}, "skill"},
                                  std::pair{nlohmann::json{{"skills", {{"watch", false}, {"wacth", true}}}}, "skills.wacth"}}) {
    // A nested key is reported with its section, as in "memory.preload_limt", and an unknown
    // section by its bare name. The error must also count as the client's fault, which is what
    // turns it into a 400.
    auto unknown = call("UpdateWorkKnowledgeSettings", nlohmann::json::array({sent}));
    ASSERT_FALSE(unknown) << sent.dump();
    EXPECT_EQ(unknown.error().message(), std::string("unknown setting ") + key);
    EXPECT_EQ(base::ClientFaultStatus(unknown.error()), 400);
    EXPECT_TRUE(base::Is(unknown.error(), "setting_unknown"));
  }
  // The last case above put a valid watch=false beside the misspelt key. Reading true here shows
  // that a refused call is dropped whole, not applied up to its first bad key.
  EXPECT_EQ((*call("GetWorkKnowledgeSettings", nlohmann::json::array()))["skills"],
            (nlohmann::json{{"enabled", true}, {"watch", true}}));

  panel->OnShutdown();
  EXPECT_EQ(*call("IsEnabled", nlohmann::json::array()), false);
}

// Switching memory off gives a section made of zero values, which is easily confused with a
// section that was left out. The test follows it through the call, the file and a new service to
// see that it stays off.
TEST_F(WorkServiceTest, MemorySwitchedOffInThePanelIsWrittenAndReadBackAfterARestart) {
  auto o = Options();
  o.RunnerHooks = {};
  auto svc = std::make_shared<WorkService>(std::move(o), cfg_);
  auto panel = NewWorkPanelService(svc);
  auto call = [&](std::string_view method, const nlohmann::json& args) {
    const auto* fn = panel->FindMethod(method);
    EXPECT_TRUE(fn) << method;
    return fn ? (*fn)(base::Context(), args) : base::Result<nlohmann::json>(nlohmann::json());
  };
  // A limit of 0 is accepted here because memory is off, though the knowledge settings refuse 0
  // when memory is on.
  const nlohmann::json off = {{"enabled", false}, {"auto_extract", false}, {"preload_limit", 0}};
  // No runner is started in this test; reading and saving the section works without one.
  auto set = call("SetWorkConfig", nlohmann::json::array({{{"enabled", true}, {"memory", off}}}));
  ASSERT_TRUE(set) << set.error().message();
  auto read = call("GetWorkConfig", nlohmann::json::array());
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["memory"], off);
  // A call that leaves memory out keeps it as it is.
  ASSERT_TRUE(call("SetWorkConfig", nlohmann::json::array({{{"enabled", true}, {"model", "m"}}})));
  EXPECT_EQ((*call("GetWorkConfig", nlohmann::json::array()))["memory"], off);

  // After a restart the file still says so.
  auto saved = loader_->Load();
  ASSERT_TRUE(saved) << saved.error().message();
  // The saved section equals a default-constructed one, so loading must not fill in anything that
  // would switch memory on again.
  EXPECT_EQ(saved->Work.Memory, config::WorkMemoryConfig{});
  // These options keep the fixture's hooks although service_ is null. That does no harm because no
  // runner is built from them, so no close is reported.
  auto restarted = std::make_shared<WorkService>(Options(), saved->Work);
  auto again = restarted->GetWorkConfig(base::Context());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Memory.Enabled);
  EXPECT_FALSE(again->Memory.AutoExtract);

  // A file that cannot be written fails the call and changes nothing.
  fs::remove(dir_ / "home/config.yaml");
  // A directory with a child now stands where the file belongs, so the file can be neither written
  // nor renamed into place.
  fs::create_directories(dir_ / "home/config.yaml/x");
  EXPECT_FALSE(call("SetWorkConfig", nlohmann::json::array({{{"enabled", true},
                                                             {"memory", {{"enabled", true}, {"preload_limit", 4}}}}})));
  // The section in memory is still the old one, so a failed save leaves the service and its
  // answers as they were.
  EXPECT_EQ((*call("GetWorkConfig", nlohmann::json::array()))["memory"], off);
}

// Saves a full section as the settings page would, then sends it again with one bad value at a
// time. Each refusal must name its field, and none may leave a trace.
TEST_F(WorkServiceTest, PanelSettingsAreSavedWholeAndOutOfRangeOnesRefusedByName) {
  auto o = Options();
  o.RunnerHooks = {};
  auto svc = std::make_shared<WorkService>(std::move(o), cfg_);
  auto panel = NewWorkPanelService(svc);
  auto call = [&](const nlohmann::json& section) {
    const auto* fn = panel->FindMethod("SetWorkConfig");
    EXPECT_TRUE(fn);
    return fn ? (*fn)(base::Context(), nlohmann::json::array({section})) : base::Result<nlohmann::json>(nlohmann::json());
  };
  // Starts from the section the service reports, so fields the test does not touch are sent back
  // as they were, and a save that lost one would differ.
  nlohmann::json chosen = *(*panel->FindMethod("GetWorkConfig"))(base::Context(), nlohmann::json::array());
  chosen["max_tool_iterations"] = 20;
  chosen["max_llm_calls"] = 25;
  chosen["tool_profile"] = "full";
  chosen["tools"]["exec_command"]["timeout_seconds"] = 300;
  chosen["tools"]["exec_command"]["enabled"] = false;
  auto set = call(chosen);
  ASSERT_TRUE(set) << set.error().message();
  // The full profile runs commands whatever the switch says, and the answer says so.
  const nlohmann::json ignored = (*set)["work_tools_ignored"];
  EXPECT_NE(std::find(ignored.begin(), ignored.end(), "exec_command"), ignored.end()) << ignored.dump();

  auto saved = loader_->Load();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Work.MaxToolIterations, 20);
  EXPECT_EQ(saved->Work.MaxLLMCalls, 25);
  EXPECT_EQ(saved->Work.ToolProfile, "full");
  EXPECT_EQ(saved->Work.Tools.ExecCommand.TimeoutSeconds, 300);
  // Builds a second service from the loaded section, which stands in for a restart.
  auto restarted = std::make_shared<WorkService>(Options(), saved->Work);
  EXPECT_EQ(restarted->GetWorkConfig(base::Context())->MaxLLMCalls, 25);

  // One refused change: the value replaces a top-level field of an otherwise valid section, so the
  // message can be about nothing else.
  struct Refused {
    const char* field;
    nlohmann::json value;
    const char* message;
  };
  const Refused cases[] = {
      {"max_tool_iterations", -4, "invalid work config: max_tool_iterations must be between -1 and 10000"},
      {"max_llm_calls", 1000000, "invalid work config: max_llm_calls must be between -1 and 10000"},
      {"tool_profile", "everything", "invalid work config: tool_profile must be full, shell_first or adaptive"},
      {"max_tool_iteration", 5, "unknown setting work.max_tool_iteration"},
      {"tools", {{"exec_comand", {{"enabled", false}}}}, "unknown setting work.tools.exec_comand"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one bad value from hiding the next. In the tools case the
    // assignment replaces the whole tools object, leaving the misspelt tool as its single key.
    nlohmann::json bad = chosen;
    bad[c.field] = c.value;
    auto refused = call(bad);
    ASSERT_FALSE(refused) << c.field;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(base::ClientFaultStatus(refused.error()), 400) << c.field;  // the page's to correct
  }
  // Set through the nested path, which the table cannot express; the other tool settings stay
  // valid, so the error must be about the timeout.
  nlohmann::json bad_timeout = chosen;
  bad_timeout["tools"]["exec_command"]["timeout_seconds"] = -5;
  auto refused = call(bad_timeout);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("tools.exec_command.timeout_seconds"));
  EXPECT_EQ(base::ClientFaultStatus(refused.error()), 400);
  // Nothing refused reached the file or the section in force.
  EXPECT_EQ(loader_->Load()->Work, saved->Work);
  // Still the 20 saved at the start, so the refused -4 did not replace it in memory either.
  EXPECT_EQ(svc->GetWorkConfig(base::Context())->MaxToolIterations, 20);
}

// The running agent, the answer and the file must agree after a change, so that a restart does not
// alter behaviour. NextStart lists the changed fields the running agent could not take.
TEST_F(WorkServiceTest, AChangeHoldsWhatTheNextStartReadsAndNamesWhatWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  const auto before = Current();
  // Zeros a start-up completes are completed now; every tool switched off
  // stays off, as the saved file keeps it.
  auto changed = service_->ChangeWorkSettings(
      base::Context(), {{"max_tool_iterations", 0},
                        {"tools", {{"exec_command", {{"enabled", false}, {"timeout_seconds", 0}}}}}});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->NextStart, std::vector<std::string>{}) << "the running agent took everything";
  EXPECT_NE(Current(), before);
  EXPECT_FALSE(Current()->cfg().Tools.ExecCommand.Enabled);
  // Compares whole sections, so a value completed in the answer but not in the runner's copy would
  // show.
  EXPECT_EQ(Current()->cfg(), changed->Work);
  auto saved = loader_->Load();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Work, changed->Work) << "the restarted agent holds the same";
  // The 0 that was sent has become 24, and the timeout's 0 has become 120 below. The switch's
  // false is also a zero value, but it is a choice and stays false.
  EXPECT_EQ(changed->Work.MaxToolIterations, 24);
  EXPECT_EQ(changed->Work.Tools, (config::WorkToolsConfig{.ExecCommand = {false, 120}}));

  // The switch itself waits for the next start; the rest still applies now.
  changed = service_->ChangeWorkSettings(base::Context(), {{"enabled", false}, {"max_llm_calls", 5}});
  ASSERT_TRUE(changed) << changed.error().message();
  // The section now says off, yet the agent keeps running with its new call limit until the next
  // start. That is why the switch is listed and max_llm_calls is not.
  EXPECT_EQ(changed->NextStart, std::vector<std::string>{"enabled"});
  EXPECT_EQ(Current()->cfg().MaxLLMCalls, 5);

  // Without a running agent every changed field waits for the next start.
  auto off = cfg_;
  off.Enabled = false;
  // A second service on the same directory and loader, so its save writes to the same file. It
  // does not touch the configuration that service_ holds in memory.
  WorkService idle(Options(), off);
  ASSERT_TRUE(idle.InitRunner(base::Context()));
  changed = idle.ChangeWorkSettings(base::Context(), {{"model", "other"}, {"skills", {{"watch", true}}}});
  ASSERT_TRUE(changed) << changed.error().message();
  // Checks that both changed fields are listed, with the nested one under its dotted name, and
  // allows the list to hold further fields.
  EXPECT_THAT(changed->NextStart, ::testing::IsSupersetOf({"model", "skills.watch"}));
  EXPECT_EQ(idle.GetWorkConfig(base::Context())->Model, "other");

  // Not an object: refused as the caller's mistake, nothing changed.
  auto refused = service_->ChangeWorkSettings(base::Context(), nlohmann::json::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(base::ClientFaultStatus(refused.error()), 400);
  // Still 5: neither the other service's save nor the refused call reached this runner.
  EXPECT_EQ(Current()->cfg().MaxLLMCalls, 5);
}

// Makes a build fail at an early step, then at a late one, and then makes the save fail after a
// good build. Each time the service must keep its previous runner and configuration and release
// what was newly built.
TEST_F(WorkServiceTest, FailedBuildsAndSavesChangeNothing) {
  failStep_ = "session database";
  // Built by hand because Start asserts that the first runner comes up, which must fail here.
  service_ = std::make_unique<WorkService>(Options(), cfg_);
  auto st = service_->InitRunner(base::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "work new runner: injected");
  failStep_ = nullptr;
  ASSERT_TRUE(service_->InitRunner(base::Context())) << "a failed start is tried again";
  auto first = Current();
  ASSERT_TRUE(first);

  failStep_ = "runtime";
  WorkKnowledgeSettings s{.Memory = {.Enabled = true, .PreloadLimit = 4}};
  auto got = service_->UpdateWorkKnowledgeSettings(base::Context(), s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "build Work runtime: create work runtime: injected");
  // This build had got far enough to own the part the hook counts. The failed start above had not,
  // so the count is 1 and not 2.
  EXPECT_EQ(Closes().size(), 1u) << "the half-built runner was released";
  EXPECT_EQ(Current(), first);
  EXPECT_EQ(service_->workConfig()->Memory.PreloadLimit, cfg_.Memory.PreloadLimit);
  failStep_ = nullptr;

  // A configuration file that cannot be read: the new runner is closed again.
  fs::create_directories(dir_ / "home/config.yaml/x");
  got = service_->UpdateWorkKnowledgeSettings(base::Context(), s);
  ASSERT_FALSE(got);
  EXPECT_EQ(Current(), first);
  EXPECT_EQ(service_->workConfig()->Memory.PreloadLimit, cfg_.Memory.PreloadLimit);
  // The new runner is built before the file is written, so a failed save leaves a complete runner
  // to close. That is the second entry.
  EXPECT_EQ(Closes().size(), 2u) << "the new runner was closed";
  // The previous runner's scheduler must still be running, or a failed change would silently stop
  // the scheduled jobs.
  EXPECT_TRUE(CronRunning(first));
}

// After a swap the run lives on a runner that takes no new requests. A cancel sent to the service
// must still find it there and not stop at the current runner.
TEST_F(WorkServiceTest, ACancelReachesTheRunOnARetiredRunner) {
  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  auto run = StartHeldRun("t-old");
  ASSERT_TRUE(run.resp);
  ASSERT_TRUE(service_->applyWorkConfig(WithPreload(6, model_b_)));

  // Unknown run: the current runner's own answer.
  auto unknown = Post("/work/cancel", {{"threadId", "t-x"}, {"runId", "run-t-x"}});
  EXPECT_EQ(unknown.status, 200);
  // Not finding the run is a normal answer: status 200 with canceled false, so a client can tell
  // it from a failed request.
  EXPECT_EQ(base::ParseJSON(unknown.body).value_or(Json())["canceled"], false) << unknown.body;
  // Held by its run, the retired runner stays open. (Once the cancel is
  // answered the run may already have ended and let it go.)
  EXPECT_TRUE(Closes().empty()) << "the retired runner closes at the run's release";

  // One trailing slash is still a cancel; the run lives on the retired runner.
  auto resp = Post("/work/cancel/", {{"threadId", "t-old"}, {"runId", "run-t-old"}});
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(base::ParseJSON(resp.body).value_or(Json())["canceled"], true) << resp.body;
  // The cancelled run ends its stream while its client still listens, and lets go of its runner.
  EXPECT_TRUE(run.ReadUntil("\"RUN_ERROR\"")) << run.seen;
  // The client has not hung up yet, so this close can come only from the cancelled run letting go.
  // Disconnect follows afterwards for that reason.
  ASSERT_TRUE(testkit::Eventually([&] { return Closes().size() == 1; }));
  run.Disconnect();
}

}  // namespace
}  // namespace brindell::service::work

namespace brindell::service::work {
namespace {

// The panel's methods as the bridge calls them: a name and a JSON array.
base::Result<nlohmann::json> CallPanel(const shell::FrontendService& panel, std::string_view method,
                                       const nlohmann::json& args) {
  const auto* fn = panel.FindMethod(method);
  // Gives an error instead of recording a test failure, so the helper can be called from another
  // thread and leaves the judgement to the caller.
  if (!fn) return base::Err("no method {}", method);
  return (*fn)(base::Context(), args);
}

// With work off there is no runner, so skill, memory and session calls must refuse, each with its
// own message. Toolchains and the work section belong to the service itself and must keep working.
TEST_F(WorkServiceTest, WithWorkOffThePanelAnswersWithoutARunnerAndToolchainsStillInstall) {
  // One node build on a loopback mirror, the other kinds the system's own.
  testkit::FakeServer mirror;
  // These bytes are both the download and the installed program. The checksum below is computed
  // from the same string, so it matches, and the script prints the version the table declares.
  const std::string program = "#!/bin/sh\necho v22.18.0\n";
  mirror.Respond("HEAD", "/node", {.status = 200});
  mirror.Respond("GET", "/node", {.status = 200, .body = program, .content_type = "application/octet-stream"});
  auto o = Options();
  o.RunnerHooks = {};
  o.Toolchains = {.Toolchains = {{.Kind = "node",
                                  .Version = "22.18.0",
                                  .OS = "linux",
                                  .Arch = platform::HostArchitecture(),
                                  .Mirrors = {{"github", mirror.URL("/node")}},
                                  .SHA256 = base::Sha256Hex(program),
                                  .Entry = "bin/node"}},
                  .SourceSelector = std::make_shared<testutil::FakeSelector>("none")};
  auto off = cfg_;
  off.Enabled = false;
  auto svc = std::make_shared<WorkService>(std::move(o), off);
  ASSERT_TRUE(svc->InitRunner(base::Context()));
  auto panel = NewWorkPanelService(svc);

  struct Unavailable {
    const char* method;
    // A braced list such as {"s1", true} becomes a JSON array, which is the argument list
    // CallPanel expects.
    nlohmann::json args;
    const char* want;
  } unavailable[] = {
      {"ListWorkSkills", nlohmann::json::array({nlohmann::json::object()}), kWorkSkillUnavailable},
      {"GetWorkSkill", {"s1"}, kWorkSkillUnavailable},
      {"SetWorkSkillEnabled", {"s1", true}, kWorkSkillUnavailable},
      {"ListWorkMemories", nlohmann::json::array({nlohmann::json::object()}), kWorkMemoryUnavailable},
      {"RememberWorkMemory", nlohmann::json::array({{{"content", "tea"}}}), kWorkMemoryUnavailable},
      {"ListWorkSessions", nlohmann::json::array(), kWorkSessionUnavailable},
      {"GetWorkSession", {"t1"}, kWorkSessionUnavailable},
      {"DeleteWorkSession", {"t1"}, kWorkSessionUnavailable},
  };
  for (const auto& c : unavailable) {
    auto got = CallPanel(*panel, c.method, c.args);
    ASSERT_FALSE(got) << c.method;
    EXPECT_EQ(got.error().message(), c.want) << c.method;
  }
  // Unlike the calls above, this one answers without a runner: an empty list and no error.
  EXPECT_EQ(*CallPanel(*panel, "ListSkills", nlohmann::json::array()), nlohmann::json::array());

  // The toolchains need no runner.
  auto listed = CallPanel(*panel, "ListWorkToolchains", nlohmann::json::array());
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> kinds;
  for (const auto& t : *listed) kinds.push_back(t["kind"]);
  // The table given above holds just a node build, but all five kinds are listed, in this fixed
  // order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"uv", "node", "pnpm", "git", "ffmpeg"}));
  EXPECT_FALSE(svc->ProbeWorkToolchainNetwork(base::Context())) << "the mirror answers, but work is off";
  auto installed = CallPanel(*panel, "InstallWorkToolchain", {"node", ""});
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ((*installed)["installed"], true);
  // The path is put together from the kind, the version and the table's Entry: "node", "22.18.0"
  // and "bin/node".
  EXPECT_EQ((*installed)["path"], std::string(dir_ / "data/work-store/toolchains/runtimes/node/22.18.0/bin/node"));
  EXPECT_EQ(mirror.CountPath("/node"), 2u);  // the source probe and the download

  // The work section is kept in memory and saved whole; with no runner, no
  // routes come of it before the next start.
  auto on = off;
  on.Enabled = true;
  ASSERT_TRUE(CallPanel(*panel, "SetWorkConfig", nlohmann::json::array({nlohmann::json(on)})));
  EXPECT_EQ((*CallPanel(*panel, "GetWorkConfig", nlohmann::json::array()))["enabled"], true);
  // IsEnabled reports whether a runner is serving and not what the section says, so it stays false
  // although the saved switch is now on.
  EXPECT_EQ(*CallPanel(*panel, "IsEnabled", nlohmann::json::array()), false);
  EXPECT_FALSE(svc->acquireRunner().runner());
  auto saved = loader_->Load();
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Work.Memory.Enabled, on.Memory.Enabled);
  EXPECT_EQ(saved->Work.Memory.AutoExtract, on.Memory.AutoExtract);
  net::Router router;
  api::Manager server([] { return std::pair<std::string, int>{"127.0.0.1", 0}; }, nullptr, nullptr, nullptr);
  // Returns false and mounts nothing when there is no runner; the two route checks below confirm
  // that.
  EXPECT_FALSE(SetupWorkRoutes(router, svc, api::LocalManagementGuard(server, {})));
  EXPECT_FALSE(router.HasRoute("POST", "/work"));
  EXPECT_FALSE(router.HasRoute("GET", "/work/artifacts"));
  EXPECT_TRUE(svc->ServiceShutdown(base::Context()));
}

// Requests go straight into the router with a chosen origin and peer address, which lets the test
// act as another site or another machine. The snapshot handler counts how many got past the guard
// to the history route.
TEST_F(WorkServiceTest, TheRoutesStandBehindTheManagementGuardAndMatchTheirPaths) {
  auto o = Options();
  o.RunnerHooks = {};
  auto svc = std::make_shared<WorkService>(std::move(o), cfg_);
  ASSERT_TRUE(svc->InitRunner(base::Context()));
  // Guards host, which the test changes later while the server's callback may read it from another
  // thread.
  std::mutex host_mu;
  std::string host = "127.0.0.1";
  const int port = testkit::FreeLoopbackPort();
  api::Manager server(
      [&] {
        std::lock_guard lock(host_mu);
        return std::pair{host, port};
      },
      [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "ok"); }, nullptr, nullptr);
  net::Router router;
  ASSERT_TRUE(SetupWorkRoutes(router, svc, api::LocalManagementGuard(server, {.allowed_origins = {"brindell://app"}})));
  std::atomic<int> snapshots{0};
  // Set on the current runner. The lease ends with the statement, but the runner stays current
  // until the shutdown below, so the handler stays in use.
  svc->acquireRunner().runner()->SetSnapshotHandler([&](net::ResponseWriter& w, net::Request&) {
    ++snapshots;
    net::WriteText(w, 200, "snapshot");
  });
  // No socket is involved: the peer address is written into the request by hand. An empty origin
  // sends no Origin header, as a program that is not a browser would, and an empty body sends no
  // content type.
  auto call = [&](const char* method, const char* target, const std::string& origin,
                  const std::string& body = R"({"threadId":"t1","runId":"r1"})", const char* peer = "127.0.0.1") {
    testkit::ResponseRecorder w;
    net::Request r = testkit::NewRequest(method, target, body);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    if (!origin.empty()) r.header.Set("Origin", origin);
    r.remote_ip = peer;
    r.remote_addr = std::string(peer) + ":40000";
    router.ServeHTTP(w, r);
    return w;
  };
  server.Start();

  // Another site's page starts no run, and deletes no artifact.
  auto cross = call("POST", "/work", "https://evil.example");
  EXPECT_EQ(cross.StatusCode(), 403) << cross.body;
  auto cross_delete = call("DELETE", "/work/artifacts?threadId=t1&name=a.txt", "https://evil.example", "");
  EXPECT_EQ(cross_delete.StatusCode(), 403);
  EXPECT_THAT(cross_delete.body, HasSubstr("\"error\"")) << "in the artifact route's JSON shape";
  // The panel, local pages and programs pass.
  for (const char* origin : {"brindell://app", "http://localhost:5173", "http://127.0.0.1:3000", ""}) {
    auto w = call("POST", "/work/history", origin);
    EXPECT_EQ(w.StatusCode(), 200) << origin;
    EXPECT_EQ(w.body, "snapshot") << origin;
  }
  // One snapshot for each of the four accepted origins. This count is the base for the checks
  // below, where an unchanged 4 means that nothing more reached the handler.
  EXPECT_EQ(snapshots.load(), 4);
  // Only the exact history path is the snapshot; one trailing "/" still cancels.
  auto slashed = call("POST", "/work/history/", "", "not json");
  EXPECT_EQ(snapshots.load(), 4) << slashed.body;
  auto cancel = call("POST", "/work/cancel/", "", R"({"threadId":"t-x","runId":"r-x"})");
  EXPECT_EQ(cancel.StatusCode(), 200);
  EXPECT_EQ(base::ParseJSON(cancel.body).value_or(Json())["canceled"], false) << cancel.body;

  // With LAN access on, only loopback peers reach the routes.
  ASSERT_TRUE(server.Stop(base::Context()));
  {
    std::lock_guard lock(host_mu);
    host = "0.0.0.0";
  }
  server.Start();
  ASSERT_FALSE(server.LoopbackOnly());
  // The second peer is a private IPv4 address written in IPv6 form. It must be recognised as
  // remote and not pass because of its notation.
  for (const char* peer : {"192.168.1.20", "::ffff:10.0.0.7"}) {
    EXPECT_EQ(call("POST", "/work/history", "", R"({"threadId":"t1"})", peer).StatusCode(), 403) << peer;
    EXPECT_EQ(call("GET", "/work/artifacts?threadId=t1", "", "", peer).StatusCode(), 403) << peer;
  }
  EXPECT_EQ(snapshots.load(), 4);
  // The same request from a loopback peer still passes, so it is the peer's address that decides
  // and not the server's wider binding.
  EXPECT_EQ(call("POST", "/work/history", "", R"({"threadId":"t1"})", "127.0.0.1").StatusCode(), 200);
  ASSERT_TRUE(server.Stop(base::Context()));

  // After shutdown the mounted routes answer as without a runner.
  ASSERT_TRUE(svc->ServiceShutdown(base::Context()));
  auto after = call("POST", "/work/history", "");
  // The request has no origin and comes from loopback, so the guard lets it through and the 503 is
  // the service's own answer.
  EXPECT_EQ(after.StatusCode(), 503);
  EXPECT_EQ(after.body, kWorkServiceUnavailable);
}

// The start-up mounts the routes before the first runner is built, so that
// the API serves without waiting for it: a request waits for the build, then
// reaches the runner, or finds the routes absent when none was built.
TEST_F(WorkServiceTest, RoutesMountedBeforeTheFirstRunnerWaitForItsBuild) {
  // The expected answer of the history route once the build is over, with work on and with work
  // off.
  struct Case {
    bool enabled;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{true, 200, "snapshot"}, Case{false, 404, "404 page not found"}}) {
    auto cfg = cfg_;
    cfg.Enabled = c.enabled;
    auto o = Options();
    o.RunnerHooks = {};
    auto svc = std::make_shared<WorkService>(std::move(o), cfg);
    api::Manager server([] { return std::pair<std::string, int>{"127.0.0.1", 0}; }, nullptr, nullptr, nullptr);
    net::Router router;
    // The build ends inside the wait: nothing was built when the routes went up.
    SetupWorkRoutesOnceBuilt(router, svc, api::LocalManagementGuard(server, {}), [&] {
      // An ASSERT inside the lambda leaves the lambda and not the test; the status checks below
      // would then fail too.
      ASSERT_TRUE(svc->InitRunner(base::Context()));
      // With work off there is no runner to give a snapshot handler to, and the request is
      // expected to find a 404.
      if (auto runner = svc->acquireRunner().runner()) {
        runner->SetSnapshotHandler([](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "snapshot"); });
      }
    });
    // The route is mounted in both cases, since at this point it was not yet known whether a
    // runner would exist. The 404 of the second case therefore comes from the route's handler.
    EXPECT_TRUE(router.HasRoute("POST", "/work")) << c.enabled;
    for (int round = 0; round < 2; ++round) {  // the second finds the build over
      testkit::ResponseRecorder w;
      net::Request r = testkit::NewRequest("POST", "/work/history", R"({"threadId":"t1"})");
      r.header.Set("Content-Type", "application/json");
      r.remote_ip = "127.0.0.1";
      r.remote_addr = "127.0.0.1:40000";
      router.ServeHTTP(w, r);
      EXPECT_EQ(w.StatusCode(), c.status) << c.enabled << " " << round;
      EXPECT_EQ(w.body, c.body) << c.enabled << " " << round;
    }
    testkit::ResponseRecorder artifacts;
    net::Request r = testkit::NewRequest("GET", "/work/artifacts?threadId=t1", "");
    r.remote_ip = "127.0.0.1";
    r.remote_addr = "127.0.0.1:40000";
    router.ServeHTTP(artifacts, r);
    // Asks for a 404 exactly when work is off. With work on, the status itself is left open, as
    // long as it is not 404.
    EXPECT_EQ(artifacts.StatusCode() == 404, !c.enabled) << artifacts.body;
    EXPECT_TRUE(svc->ServiceShutdown(base::Context()));
  }
}

// Takes one panel request through the real routes and then looks at its consequences: a memory
// kept by a background job, one listed thread with its events, and nothing left after deletion.
TEST_F(WorkServiceTest, APanelRunIsOneThreadItsMemoryJobRunsAndTheThreadIsListedAndDeleted) {
  const std::string remembered = "Prefers green tea";
  // The JSON follows a few words of prose, as model answers often do, so the memory job has to
  // find the operations inside the text.
  const std::string proposal = "Here you go: " + Json{{"operations",
                                                       {{{"type", "add"},
                                                         {"memory", remembered},
                                                         {"topics", {"scope:user", "confidence:high"}}}}}}
                                                     .dump();
  // The thread's summary may ask the model before the memory job does; either
  // way the memory job gets the proposal.
  model_->ThenText("noted, green tea it is").ThenText(proposal).ThenText(proposal).ThenText(proposal);
  cfg_.Model = model_->Info().name;
  cfg_.Memory.AutoExtract = true;
  // A short delay lets the background memory job begin soon after the run, well inside the time
  // Eventually waits.
  cfg_.ModelScheduling.IdleDelaySeconds = 1;
  fs::create_directories(dir_ / "ws");
  auto o = Options();
  o.RunnerHooks = {};
  auto svc = std::make_shared<WorkService>(std::move(o), cfg_);
  ASSERT_TRUE(svc->InitRunner(base::Context()));
  const int port = testkit::FreeLoopbackPort();
  api::Manager server([port] { return std::pair<std::string, int>{"127.0.0.1", port}; },
                      [](net::ResponseWriter& w, net::Request&) { net::WriteText(w, 200, "ok"); }, nullptr, nullptr);
  server.Start();
  net::Router router;
  ASSERT_TRUE(SetupWorkRoutes(router, svc, api::LocalManagementGuard(server, {.allowed_origins = {"brindell://app"}})));
  // Uses the fixture's server with the guarded router, so the request passes the same guard and
  // route matching as the panel's would. The client connects over loopback and sends the allowed
  // origin.
  http_ = std::make_unique<net::Server>(router.AsHandler());
  auto ep = http_->Listen("127.0.0.1", 0);
  ASSERT_TRUE(ep) << ep.error().message();
  base_ = "http://" + ep->String();

  // The panel's request: its state names the model and the workspace.
  Json input = {{"threadId", "t-panel"},
                {"runId", "run-panel"},
                {"state",
                 {{"model", model_->Info().name},
                  {"workspace_root", dir_ / "ws"},
                  {"local_documents", Json::array()},
                  {"local_images", Json::array()},
                  {"pass_through", {{"reasoning_mode", "effort"}, {"reasoning_enabled", false}}}}},
                {"messages", {{{"id", "m-panel"}, {"role", "user"}, {"content", "I like green tea"}}}},
                {"tools", Json::array()},
                {"context", Json::array()},
                {"forwardedProps", Json::object()}};
  net::ClientRequest req{.method = "POST", .url = base_ + "/work", .body = input.dump()};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Origin", "brindell://app");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
  auto run = client_.Do(ctx, req);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->status, 200) << run->body;
  EXPECT_THAT(run->body, HasSubstr("RUN_FINISHED"));

  auto panel = NewWorkPanelService(svc);
  auto call = [&](std::string_view method, const nlohmann::json& args) {
    const auto* fn = panel->FindMethod(method);
    EXPECT_TRUE(fn) << method;
    return fn ? (*fn)(base::Context(), args) : base::Result<nlohmann::json>(nlohmann::json());
  };
  // The memory job read the run's turn and kept what the model proposed.
  EXPECT_TRUE(testkit::Eventually([&] {
    auto memories = call("ListWorkMemories", nlohmann::json::array({nlohmann::json::object()}));
    return memories && memories->dump().find(remembered) != std::string::npos;
  })) << "the memory job never ran for the panel's run";

  auto listed = call("ListWorkSessions", nlohmann::json::array());
  ASSERT_TRUE(listed) << listed.error().message();
  // One thread, although the model was also asked by background work. Those calls must not show up
  // as conversations of their own.
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)[0]["threadID"], "t-panel");
  EXPECT_EQ((*listed)[0]["title"], "I like green tea");
  // At least the user's message and the answer. The lower bound leaves room for further events in
  // the thread.
  EXPECT_GE((*listed)[0]["eventCount"].get<int>(), 2) << listed->dump();
  auto thread = call("GetWorkSession", nlohmann::json::array({"t-panel"}));
  ASSERT_TRUE(thread) << thread.error().message();
  EXPECT_THAT((*thread)["events"].dump(), HasSubstr("noted, green tea it is"));

  ASSERT_TRUE(call("DeleteWorkSession", nlohmann::json::array({"t-panel"})));
  auto after = call("ListWorkSessions", nlohmann::json::array());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty()) << after->dump();
  auto gone = call("GetWorkSession", nlohmann::json::array({"t-panel"}));
  EXPECT_FALSE(gone) << "the conversation was left behind";
  // Stopped here and not left to TearDown, because the server's handler uses the router and the
  // service, which are local to this test.
  StopHTTP();
  ASSERT_TRUE(server.Stop(base::Context()));
  ASSERT_TRUE(svc->ServiceShutdown(base::Context()));
}

// Runs a client script under Node against the live server, so the stream is checked by a separate
// reader and not by text searches in this file.
TEST_F(WorkServiceTest, TheAGUIClientRunsAWorkTurnAndReadsItsSnapshot) {
  auto suite = testkit::NodeSuite("agui");
  if (!suite) {
    // Where the suite is required, its absence fails the test; elsewhere the test is skipped with
    // the reason.
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  model_->ThenText("hello from work");
  cfg_.Model = model_->Info().name;
  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  // The script receives the server address, the thread, the question and the expected answer. It
  // judges the result itself, and exit code 0 means it was satisfied.
  auto run = testkit::RunNode(*suite / "work.mjs", {base_, "node-work", "tell me something", "hello from work"}, {});
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// A panel call holds its runner just as a streaming run does. The import is kept busy inside a
// program the test controls, the settings are changed meanwhile, and the old runner must stay open
// until the import returns.
TEST_F(WorkServiceTest, APanelCallDuringASwapFinishesOnTheRunnerItHeld) {
  // The only uv there is: a stand-in whose preparation waits for the test.
  const fs::path bin = dir_ / "bin", started = dir_ / "uv-started", go_on = dir_ / "uv-go-on";
  // Asked for its version, the script answers at once. Any other call creates the started file,
  // then looks for the go-on file every 0.05 s, at most 600 times, which is about 30 seconds, and
  // exits with 3. The limit keeps a failed test from leaving it running.
  testutil::WriteProgram(bin / "uv", "if [ \"$1\" = --version ]; then echo 'uv 0.8.13'; exit 0; fi\n"
                                     ": > '" + started.string() + "'\n"
                                     "i=0; while [ ! -e '" + go_on.string() + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                     "exit 3");
  testkit::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  const fs::path pkg = dir_.path() / "pkgs" / "py-tool";
  fs::create_directories(pkg);
  ASSERT_TRUE(base::WriteFileAtomic(pkg / "SKILL.md", "---\nname: py-tool\ndescription: Tools\n---\nBody\n"));
  // The requirements file gives the skill a runtime to prepare, and that preparation is what calls
  // uv.
  ASSERT_TRUE(base::WriteFileAtomic(pkg / "requirements.txt", "requests\n"));

  auto o = Options();
  // Counted locally: the fixture's released hook goes through service_, which is null in this
  // test, so it is replaced here.
  std::atomic<int> closed{0};
  o.RunnerHooks.released = [&](std::string_view part) {
    if (part == "scheduled session service") ++closed;
  };
  auto svc = std::make_shared<WorkService>(std::move(o), cfg_);
  ASSERT_TRUE(svc->InitRunner(base::Context()));
  const std::shared_ptr<workRunner> old = svc->acquireRunner().runner();
  auto panel = NewWorkPanelService(svc);
  // The import blocks until the go-on file exists, so it needs its own thread while this one makes
  // the change.
  auto import = std::async(std::launch::async, [&] {
    return CallPanel(*panel, "ImportWorkSkill", nlohmann::json::array({{{"path", pkg.string()}, {"scope", "user"}}}));
  });
  // Once the file exists the import is inside uv and holds its runner. Changing the settings
  // earlier could let the import start on the new runner.
  ASSERT_TRUE(testkit::Eventually([&] { return fs::exists(started); })) << "the import never prepared its runtime";

  WorkKnowledgeSettings s{.Memory = {.Enabled = true, .AutoExtract = false, .PreloadLimit = 5}};
  ASSERT_TRUE(svc->UpdateWorkKnowledgeSettings(base::Context(), s));
  EXPECT_NE(svc->acquireRunner().runner(), old);
  EXPECT_EQ(closed.load(), 0) << "the runner the call holds stays open";

  ASSERT_TRUE(base::WriteFileAtomic(go_on, ""));
  auto imported = import.get();
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ((*imported)["name"], "py-tool");
  // The import itself succeeds although preparing the runtime failed with exit code 3. The skill
  // is kept and the failure is told in its status.
  EXPECT_EQ((*imported)["runtimeStatus"], "failed") << imported->dump();
  // Checked without waiting, since the call gives up its lease before its result is delivered.
  EXPECT_EQ(closed.load(), 1) << "the retired runner closes when the call lets go";
  EXPECT_TRUE(svc->ServiceShutdown(base::Context()));
}

// Publishes a media file through the service and reads it back over HTTP. The same request is
// first sent to a service without a runner, where it must be refused and not silently dropped.
TEST_F(WorkServiceTest, SkillMediaIsPublishedIntoTheThreadOnTheCurrentRunner) {
  const fs::path shot = dir_ / "shot.png";
  ASSERT_TRUE(base::WriteFileAtomic(shot, "pixels"));
  skillcontrol::MediaArtifactPublishRequest req{.WorkThreadID = "t-media", .OperationID = "op-1",
                                                .Kind = "screenshot"};
  req.Artifacts.push_back({.Path = shot.string(), .MIMEType = "image/png"});

  auto off = cfg_;
  off.Enabled = false;
  WorkService none(Options(), off);
  ASSERT_TRUE(none.InitRunner(base::Context()));
  // A thread id of blanks counts as no thread, so the call succeeds before it would need a runner,
  // even though a file is attached.
  EXPECT_TRUE(none.PublishSkillMediaArtifacts(base::Context(), {.WorkThreadID = " ", .Artifacts = req.Artifacts}))
      << "nothing to publish needs no runner";
  auto refused = none.PublishSkillMediaArtifacts(base::Context(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "work artifact storage is unavailable");

  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  // Called through the interface, as a skill component that knows nothing of the service would
  // call it.
  skillcontrol::MediaArtifactPublisher& publisher = *service_;
  ASSERT_TRUE(publisher.PublishSkillMediaArtifacts(base::Context(), req));
  auto listed = Send("GET", "/work/artifacts?thread_id=t-media");
  EXPECT_EQ(listed.status, 200);
  // The stored name is built around the operation id "op-1"; the source file's own name, shot.png,
  // is not used.
  EXPECT_THAT(listed.body, HasSubstr("generated-image-op-1.png"));
}

// Two runners read the same stored jobs, so a job that comes due during a swap could run twice or
// not at all. The test moves the clock past the due time while A is retired but busy, then lets B
// take over and looks for a second run.
TEST_F(WorkServiceTest, AJobDueDuringASwapRunsExactlyOnce) {
  // A remote model needs no lease of the scheduler, so the job can run
  // while the held run streams.
  agent::models::GroupedModelWithInfo remote;
  remote.Name = "holding-remote";
  remote.Provider = "openai-compatible";
  remote.Model = holding_;
  models_->AddModel(remote);
  // The job uses this default scripted model, while the held run picks the remote one through its
  // state. The scripted model's request count is therefore the number of times the job ran.
  cfg_.Model = model_->Info().name;
  model_->ThenText("pong");  // the job's one run
  const base::Time start = base::Time::Now();
  // Stored before Start, because the clock hook is installed only if the time is already non-zero
  // when the options are made.
  cron_now_ns_ = start.UnixNano();
  ASSERT_NO_FATAL_FAILURE(Start(cfg_));
  auto a = Current();

  LiveRun run;
  std::tie(run.ctx, run.cancel) = base::WithTimeout(base::Context(), testkit::kWaitLimit);
  Json input = RunInput("t-held", "go on");
  // Replaces the empty state from RunInput to select the model for this run alone. StartHeldRun
  // has no way to do that, so its steps are repeated here.
  input["state"] = {{"model", "holding-remote"}};
  net::ClientRequest req{.method = "POST", .url = base_ + "/work", .body = input.dump()};
  req.header.Set("Content-Type", "application/json");
  auto resp = client_.Send(run.ctx, req);
  ASSERT_TRUE(resp) << resp.error().message();
  run.resp = std::move(*resp);
  ASSERT_TRUE(run.ReadUntil("TEXT_MESSAGE_CONTENT")) << run.seen;

  // Added before the swap, so that B's table is built with it; due while
  // A, retired but still in use, keeps autonomous work.
  cron::Job job;
  job.Name = "ping";
  job.Message = "say ping";
  job.UserID = a->userID();
  // A single run, one hour after the frozen start time, so nothing is due until the test moves the
  // clock.
  job.Schedule = {.Kind = "at", .At = start.Add(1h).FormatRFC3339Nano()};
  auto added = a->runtime()->Cron->Add(job);
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(service_->applyWorkConfig(WithPreload(5, model_)));
  auto b = Current();
  ASSERT_NE(a, b);
  // One second past the due time. B is current but its scheduler is not running, so A's is the one
  // to notice.
  cron_now_ns_ = start.Add(1h + 1s).UnixNano();  // due now
  ASSERT_TRUE(testkit::Eventually([&] {
    auto j = a->runtime()->Cron->Get(added->ID);
    // A finished one-time job may have been removed from the table or may remain with its last run
    // recorded; either shows that it ran.
    return !j || j->LastRunAt.has_value();
  }));
  // The job asked the model once. The scripted model had a single answer queued for it.
  EXPECT_EQ(model_->Requests().size(), 1u);
  EXPECT_FALSE(CronRunning(b));

  run.Disconnect();
  ASSERT_TRUE(testkit::Eventually([&] { return CronRunning(b); }));
  // Two ticks of B over the same store: what A ran is not run again.
  b->runtime()->Cron->triggerDue();
  b->runtime()->Cron->triggerDue();
  // The fallback of -1 makes a missing key fail the check instead of passing for zero running
  // jobs.
  EXPECT_EQ(b->runtime()->Cron->Status().value("jobs_running", -1), 0) << "B started the job again";
  // Still the one request A made, so B read the stored outcome and did not run the job again.
  EXPECT_EQ(model_->Requests().size(), 1u);
}

}  // namespace
}  // namespace brindell::service::work
