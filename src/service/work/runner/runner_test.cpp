/*
 * Builds a work runner in temporary folders, drives it over loopback HTTP with scripted model
 * answers, and checks the streamed events, the log lines, the files left on disk and the order in
 * which parts are released. The usual path is Build, Serve, Post, then Events or Types over the
 * reply. To look at the stored state or build again, a test calls StopHTTP, closes the runner and
 * resets it, in that order. The runners of one test share its folders, model list and
 * configuration, so a second one sees what the first stored. The last test needs no runner and
 * calls the model callbacks directly.
 */
#include "service/work/runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agui/recorder.h"
#include "base/text/json.h"
#include "logger/logger.h"
#include "net/client/client.h"
#include "net/client/sse.h"
#include "net/http/http.h"
#include "net/server.h"
#include "service/work/runner/run/prompt.h"
#include "service/work/runner/run/session_db.h"
#include "service/work/runner/run/test_util.h"
#include "service/work/workspace/identity.h"
#include "testing/agent/scripted_model.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/fake_engine.h"

namespace brindell::service::work {
namespace {

namespace fs = std::filesystem;
namespace am = agent::model;
using base::Json;
using ::testing::HasSubstr;
using testkit::Call;
using testkit::ScriptedModel;
using namespace std::chrono_literals;

// The same name goes into the scripted model, its list entry and cfg_.Model, so the default
// configuration finds its model in the list without a refresh.
constexpr char kModelName[] = "scripted-local";

using LogCapture = testutil::WorkLogCapture;

using testutil::Names;

bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Each test gets a fresh fixture, with its own folders, model list and counters. ASSERT macros
// inside the helpers return from the helper alone, which is why callers wrap Build and Serve in
// ASSERT_NO_FATAL_FAILURE.
class WorkRunnerTest : public ::testing::Test {
 protected:
  // Creates the home folder but neither data nor cache, so a test can tell from their presence
  // whether a build made them. The model is registered under the local provider, which puts it
  // under the runner's scheduler.
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    model_ = std::make_shared<ScriptedModel>(kModelName);
    agent::models::GroupedModelWithInfo entry;
    entry.Name = kModelName;
    entry.Provider = std::string(agent::models::kProviderBrindell);
    entry.Model = model_;
    models_->AddModel(entry);
    cfg_.Model = kModelName;
    cfg_.Tools.ExecCommand.Enabled = true;
    cfg_.Memory.Enabled = true;
  }
  // The server goes first because its handler came from the runner. A test that closes the runner
  // itself also resets runner_, so Close is not called here a second time.
  void TearDown() override {
    StopHTTP();
    if (runner_) {
      EXPECT_TRUE(runner_->Close());
    }
  }

  // Made anew at each call, so a test edits cfg_ before calling it. The folders and the model list
  // are shared by all runners of a test, while the keyring is new each time and carries nothing
  // over. The refresh callback counts its calls and adds no model.
  runnerOptions Options() {
    return {.cfg = cfg_,
            .inference = {.models = models_, .refresh_models = [this](const base::Context&) { ++refreshes_; }},
            .cacheDir = dir_ / "cache",
            .dataDir = dir_ / "data",
            .secrets = std::make_shared<platform::MemoryKeyring>()};
  }

  // Replaces runner_ on success, so an earlier runner has to be closed before the next call. On
  // failure runner_ keeps its old value.
  void Build(runnerOptions o) {
    auto r = newWorkRunner(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    runner_ = *r;
  }

  // Needs a built runner. Port 0 lets the system pick a free port, and base_ is made from the
  // address Listen returns. The server calls through the handler_ member, which is therefore set
  // before listening starts.
  void Serve() {
    handler_ = runner_->Handler();
    ASSERT_TRUE(handler_);
    http_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { handler_(w, r); });
    auto ep = http_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(ep) << ep.error().message();
    base_ = "http://" + ep->String();
  }
  // Returns at once when no server is up, so TearDown can call it after a test already has. The
  // stop is bounded to five seconds.
  void StopHTTP() {
    if (!http_) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 5s);
    (void)http_->Stop(ctx);
    http_.reset();
  }

  // A transport failure is recorded without ending the test, and an empty response comes back; the
  // caller's own checks on status or events then decide whether to go on.
  net::FullResponse Post(const std::string& path, const Json& body) {
    net::ClientRequest req{.method = "POST", .url = base_ + path, .body = body.dump()};
    req.header.Set("Content-Type", "application/json");
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
    auto got = client_.Do(ctx, req);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : net::FullResponse{};
  }

  // For thread "t1" the run id is "run-t1" and the message id "m-t1". Two inputs for one thread
  // thus repeat both ids, and a test with several turns in a thread has to set the message id
  // itself.
  static Json RunInput(const std::string& thread, const std::string& text) {
    return {{"threadId", thread},
            {"runId", "run-" + thread},
            {"state", Json::object()},
            {"messages", Json::array({{{"id", "m-" + thread}, {"role", "user"}, {"content", text}}})}};
  }

  // Returns the events in stream order. Data that is not JSON fails the test and is left out of
  // the result.
  static std::vector<Json> Events(const net::FullResponse& resp) {
    std::vector<Json> out;
    auto body = net::StringBody(resp.body);
    net::SseReader sse(*body);
    while (auto ev = sse.Next()) {
      // A good result without an event is the end of the stream; a failed read ends the loop in
      // its condition. Both return what was read so far, which is why callers look at the last
      // event's type.
      if (!*ev) break;
      auto doc = base::ParseJSON((*ev)->data);
      EXPECT_TRUE(doc) << (*ev)->data;
      if (doc) out.push_back(*doc);
    }
    return out;
  }

  // An event without a type gives an empty string, so the result keeps the length and positions of
  // the input.
  static std::vector<std::string> Types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.value("type", ""));
    return out;
  }

  // Members are initialised in declaration order, and the two environment overrides below take
  // their paths from dir_, so it has to come first. It is also destroyed after them.
  testkit::TempDir dir_;
  testkit::ScopedEnv home_{"HOME", dir_ / "home"};
  testkit::ScopedEnv xdg_{"XDG_CACHE_HOME", dir_ / "xdg-cache"};
  // The runner holds this same list, so a model added after Build can be found by later runs.
  std::shared_ptr<agent::models::AgentModelList> models_ = std::make_shared<agent::models::AgentModelList>();
  std::shared_ptr<ScriptedModel> model_;
  config::WorkConfig cfg_;
  // Raised by the callback in Options(). Tests read it to tell a name found in the list from one
  // that needed another look.
  int refreshes_ = 0;
  std::shared_ptr<workRunner> runner_;
  net::Handler handler_;
  std::unique_ptr<net::Server> http_;
  std::string base_;
  net::Client client_;
};

// Follows one turn through every place it leaves a trace: the event stream, the requests the model
// received, the log, the history reply and, after closing, the database.
TEST_F(WorkRunnerTest, AWorkTurnStreamsIsRecordedAndLogsItsRequest) {
  LogCapture logs;
  // The first answer asks for two tools and the second is text, so one post causes two model
  // requests.
  model_
      ->ThenToolCalls({Call("c1", "exec_command", R"({"command":"echo from-the-shell","yield_time_ms":0})"),
                       Call("c2", "save_artifact", R"({"name":"notes.md","content":"# Notes"})")})
      .ThenText("all done");
  ASSERT_NO_FATAL_FAILURE(Build(Options()));
  ASSERT_NO_FATAL_FAILURE(Serve());
  // Copied because the session key further down needs it after the runner has been reset.
  const std::string user = runner_->userID();
  EXPECT_EQ(user, *resolveWorkUserID());

  auto resp = Post("/work", RunInput("t1", "run a command and save notes"));
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto events = Events(resp);
  auto types = Types(events);
  // Fatal, since front() and back() on an empty vector are undefined.
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "RUN_STARTED");
  EXPECT_EQ(types.back(), "RUN_FINISHED") << resp.body;
  std::vector<std::string> results;
  for (const auto& e : events) {
    if (e.value("type", "") == "TOOL_CALL_RESULT") results.push_back(e.value("content", ""));
  }
  // Results arrive in the order of the calls, c1 then c2. The count is checked fatally because
  // both are indexed next.
  ASSERT_EQ(results.size(), 2u) << resp.body;
  EXPECT_THAT(results[0], HasSubstr("from-the-shell"));
  EXPECT_THAT(results[1], HasSubstr("Saved artifact"));

  // The request carried the system prompt and the tool section naming the tools.
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_FALSE(reqs[0].messages.empty());
  const std::string& system = reqs[0].messages[0].content;
  EXPECT_EQ(reqs[0].messages[0].role, "system");
  EXPECT_THAT(system, HasSubstr(workSystemPrompt(&cfg_).substr(0, 60)));
  EXPECT_THAT(system, HasSubstr(std::string(kWorkEffectiveToolSurfaceHeading)));
  EXPECT_THAT(system, HasSubstr("exec_command"));
  EXPECT_THAT(system, HasSubstr("save_artifact"));

  auto lines = logs.Matching("work: request snapshot ");
  // One line for each model request: the one answered with tool calls and the one that carried
  // their results.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("model=\"scripted-local\" thread_id=\"t1\" run_id=\""));
  EXPECT_THAT(lines[0], HasSubstr("purpose=\"interactive\" profile=\"adaptive\" tier=\"high\" system_prompt_chars="));
  // MatchesRegex has to match the whole line, so the pattern begins with ".*" and the dropped
  // field must be the last one. The name list may hold lower-case letters, underscores and commas,
  // with exec_command anywhere in it.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(".*registered_tools=[0-9]+ effective_tools=[0-9]+ "
                                                "tool_names=\"[a-z_,]*exec_command[a-z_,]*\" dropped=\".*\""));
  EXPECT_THAT(lines[0], HasSubstr("save_artifact"));
  // The run made two model requests, yet the name was resolved once.
  EXPECT_EQ(logs.Matching("work: default model resolved: scripted-local").size(), 1u);

  // The snapshot path rebuilds the thread from its recorded track; a handler set in its
  // place takes it, and only the exact path reaches it.
  auto history = Post("/work/history", {{"threadId", "t1"}});
  EXPECT_EQ(history.status, 200);
  EXPECT_THAT(history.body, HasSubstr("run a command and save notes"));
  std::atomic<int> snapshots{0};
  // Serve took the handler before this call, and the next post still reaches the new function, so
  // the swap works on a runner that is already serving. The lambda refers to a local counter, so
  // the server is stopped before the test returns.
  runner_->SetSnapshotHandler([&](net::ResponseWriter& w, net::Request&) {
    ++snapshots;
    net::WriteText(w, 200, "snapshot");
  });
  EXPECT_EQ(Post("/work/history", {{"threadId", "t1"}}).body, "snapshot");
  (void)Post("/work/history/", {{"threadId", "t1"}});
  (void)Post("/WORK/HISTORY", {{"threadId", "t1"}});
  // Three posts were made and one counted: the path with a trailing slash and the one in capitals
  // went elsewhere.
  EXPECT_EQ(snapshots.load(), 1);
  EXPECT_TRUE(runner_->ArtifactHandler());

  // The server and the runner are gone before the database is opened again, so what is read below
  // comes from the file and not from the runner's memory.
  StopHTTP();
  ASSERT_TRUE(runner_->Close());
  runner_.reset();

  // Reopened, the database holds the run's events and its AG-UI track.
  ASSERT_TRUE(fs::exists(dir_ / "data/work-store/work_session_v2.sqlite3"));
  auto reopened = newWorkSQLiteSessionService(dir_ / "data", nullptr, unwrapWorkModel);
  ASSERT_TRUE(reopened) << reopened.error().message();
  const agent::session::Key key{"Brindell", user, "t1"};
  // The run's events and its track are one session, the panel's.
  auto s = reopened->service->GetSession(base::Context(), key);
  // A session that does not exist is a good result holding null, as the stray lookup below shows,
  // so both the result and its pointer are checked.
  ASSERT_TRUE(s && *s);
  auto stray = reopened->service->GetSession(base::Context(), {"work", user, "t1"});
  ASSERT_TRUE(stray);
  EXPECT_FALSE(*stray);
  EXPECT_GE((*s)->Events().size(), 4u);  // the user message, two answers and the tool results
  auto track = agent::agui::ReadTrack(base::Context(), reopened->service.get(), key);
  std::vector<std::string> track_types;
  for (const auto& e : track) track_types.push_back(std::string(e.type));
  EXPECT_TRUE(Has(track_types, "RUN_STARTED"));
  EXPECT_TRUE(Has(track_types, "RUN_FINISHED"));
  EXPECT_TRUE(Has(track_types, "TOOL_CALL_RESULT"));
  EXPECT_TRUE(reopened->close());
}

// The scripted model names every answer "scripted-response", as an endpoint
// that repeats its completion id does: a thread's three answers are still
// three messages, under ids of their own, once the runner is built again.
TEST_F(WorkRunnerTest, AnswersUnderARepeatedUpstreamIDStayApartAfterAReload) {
  model_->ThenText("one").ThenText("two").ThenText("three");
  ASSERT_NO_FATAL_FAILURE(Build(Options()));
  ASSERT_NO_FATAL_FAILURE(Serve());
  for (const std::string q : {"q1", "q2", "q3"}) {
    Json input = RunInput("t-ids", "ask " + q);
    // RunInput would give all three questions the id "m-t-ids"; distinct ids are needed for the
    // count of six at the end.
    input["messages"][0]["id"] = q;
    auto resp = Post("/work", input);
    ASSERT_EQ(resp.status, 200) << resp.body;
    EXPECT_EQ(Types(Events(resp)).back(), "RUN_FINISHED") << resp.body;
  }
  StopHTTP();
  ASSERT_TRUE(runner_->Close());
  runner_.reset();
  // The second runner works on the same folders, and its scripted model has no answers left, so
  // the thread it returns has to come from what the first one stored.
  ASSERT_NO_FATAL_FAILURE(Build(Options()));
  ASSERT_NO_FATAL_FAILURE(Serve());

  // Stays null when no snapshot event arrives; the loop below then visits nothing and the
  // comparison fails, printing the null.
  Json snapshot;
  for (const auto& e : Events(Post("/work/history", {{"threadId", "t-ids"}}))) {
    if (e.value("type", "") == "MESSAGES_SNAPSHOT") snapshot = e["messages"];
  }
  std::vector<std::string> said;
  std::set<std::string> ids;
  for (const auto& m : snapshot) {
    said.push_back(m.value("role", "") + ": " + m.value("content", ""));
    ids.insert(m.value("id", ""));
  }
  EXPECT_EQ(said, (std::vector<std::string>{"user: ask q1", "assistant: one", "user: ask q2", "assistant: two",
                                            "user: ask q3", "assistant: three"}))
      << snapshot.dump();
  // Three questions and three answers make six. A repeated id would collapse in the set and lower
  // the count.
  EXPECT_EQ(ids.size(), 6u) << snapshot.dump();
  EXPECT_FALSE(ids.contains("scripted-response")) << snapshot.dump();
}

// The marker file is the evidence here: the command in the tool call would create it, so its
// absence shows that no command ran, whatever the events say.
TEST_F(WorkRunnerTest, AModelStreamCutShortOrFailingEndsTheRunWithoutRunningItsToolCall) {
  const fs::path marker = dir_ / "marker";
  const Json args = {{"command", "touch " + marker.string()}, {"yield_time_ms", 0}};
  // A complete chunk with a well-formed call. The function's arguments are themselves JSON text
  // inside the JSON, hence the separate dump.
  const Json call = {{"choices",
                      {{{"index", 0},
                        {"delta",
                         {{"tool_calls",
                           {{{"index", 0}, {"id", "c1"}, {"type", "function"},
                             {"function", {{"name", "exec_command"}, {"arguments", args.dump()}}}}}}}}}}}};
  struct Case {
    const char* name;
    std::vector<std::string> sse;
  };
  // The endpoint imported as the work model: a scripted engine whose stream
  // stops after a whole tool call with neither a finish reason nor "[DONE]",
  // or reports an error after it.
  const Case cases[] = {
      {"cut", {call.dump()}},
      {"error", {call.dump(), R"({"error":{"message":"upstream gave up","type":"server_error"}})", "[DONE]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeWebService engine(fs::path(dir_ / "engine") / c.name, "endpoint");
    ASSERT_TRUE(engine.Start(
        {{"routes", {{{"method", "POST"}, {"path", "/v1/chat/completions"}, {"replies", {{{"sse", c.sse}}}}}}}}));
    // The list outlives the loop, so each case registers its own name, "endpoint-cut" or
    // "endpoint-error", and the second cannot pick up the first one's address.
    auto endpoint = models_->BuildGroupedModel({.Name = std::string("endpoint-") + c.name,
                                                .Provider = std::string(agent::models::kProviderOpenAICompatible),
                                                .BaseURL = engine.URL()});
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    models_->AddModel(*endpoint);
    cfg_.Model = endpoint->Name;
    ASSERT_NO_FATAL_FAILURE(Build(Options()));
    ASSERT_NO_FATAL_FAILURE(Serve());

    auto resp = Post("/work", RunInput(std::string("t-") + c.name, "touch the marker"));
    // The status is 200 even though the run fails; the failure is reported inside the stream as
    // RUN_ERROR.
    ASSERT_EQ(resp.status, 200) << resp.body;
    auto types = Types(Events(resp));
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "RUN_ERROR") << resp.body;
    EXPECT_FALSE(Has(types, "RUN_FINISHED")) << resp.body;
    EXPECT_FALSE(Has(types, "TOOL_CALL_RESULT")) << resp.body;
    EXPECT_FALSE(fs::exists(marker));
    // One request means the broken stream was neither retried nor followed by a request carrying a
    // tool result.
    EXPECT_EQ(engine.Requests("POST", "/v1/chat/completions").size(), 1u);

    StopHTTP();
    ASSERT_TRUE(runner_->Close());
    runner_.reset();
  }
}

TEST_F(WorkRunnerTest, ProfilesFlagsAndFolders) {
  // The order matters, as the comparison is exact. filterToolsByAllowlist keeps the order of the
  // assembled tools, not that of the allow-list: first the tools passed in by the runner, then
  // view_image and the command tools. AssembleTools leaves exec_command, write_stdin and
  // kill_session out without an enforced sandbox, so these lists need a host that offers one.
  const std::vector<std::string> kShellFirst = {"save_artifact", "memory_remember", "memory_search", "memory_forget",
                                                "view_image",    "exec_command",    "write_stdin",   "kill_session"};
  // edit is applied to a base configuration that the loop sets up again, so a case states just its
  // difference.
  struct Case {
    std::string name;
    std::function<void(config::WorkConfig&)> edit;
    std::string profile;
    // The store watches only folders the runtime has skills for.
    bool jobs_and_gateway, tool_sets, skills, watching, memory;
    std::vector<std::string> tools;  // empty: not checked
  };
  // The profile name is trimmed but compared with its case: " full " is full, while "Full" ends up
  // adaptive and loses the tool sets. An untouched Skills section counts as on and watched, as the
  // adaptive row shows. Once a case sets one of its two fields the other stays off, so Watch alone
  // gives no skills and Enabled alone gives skills without watching.
  const std::vector<Case> cases = {
      {"full with blanks", [](auto& c) { c.ToolProfile = " full "; }, "full", true, true, true, true, true, {}},
      {"Full is adaptive", [](auto& c) { c.ToolProfile = "Full"; }, "adaptive", true, false, true, true, true, {}},
      {"shell_first", [](auto& c) { c.ToolProfile = "shell_first"; }, "shell_first", false, false, false, false, true,
       kShellFirst},
      {"memory off",
       [](auto& c) {
         c.ToolProfile = "shell_first";
         c.Memory.Enabled = false;
       },
       "shell_first",
       false,
       false,
       false,
       false,
       false,
       {"save_artifact", "view_image", "exec_command", "write_stdin", "kill_session"}},
      {"skills off, watched", [](auto& c) { c.Skills.Watch = true; }, "adaptive", true, false, false, false, true, {}},
      {"skills on, not watched",
       [](auto& c) { c.Skills.Enabled = true; },
       "adaptive",
       true,
       false,
       true,
       false,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's edits, such as memory switched off. That also drops what SetUp
    // stored, so the next lines set it again.
    cfg_ = {};
    cfg_.Model = kModelName;
    cfg_.Tools.ExecCommand.Enabled = true;
    cfg_.Memory.Enabled = true;
    c.edit(cfg_);
    std::vector<std::string> released;
    auto o = Options();
    // The hook is given a view and the list keeps a copy. It refers to a vector local to this
    // round, so the runner is closed and reset before the round ends.
    o.hooks.released = [&](std::string_view part) { released.emplace_back(part); };
    ASSERT_NO_FATAL_FAILURE(Build(std::move(o)));
    const auto& rt = runner_->runtime();
    EXPECT_EQ(runner_->profile(), c.profile);
    // StartJobService and OpenGateway return without setting their pointers when their option is
    // off, so null stands for a service that is switched off.
    EXPECT_EQ(rt->Cron != nullptr, c.jobs_and_gateway);
    EXPECT_EQ(rt->Gateway != nullptr, c.jobs_and_gateway);
    const auto& agent_cfg = rt->Agent->config();
    EXPECT_EQ(!agent_cfg.tool_sets.empty(), c.tool_sets);
    EXPECT_EQ(rt->SkillRepo != nullptr, c.skills);
    EXPECT_EQ(runner_->skillStore()->watching(), c.watching);
    EXPECT_EQ(rt->Memory != nullptr, c.memory);
    auto names = Names(agent_cfg.tools);
    EXPECT_EQ(Has(names, "memory_search"), c.memory);
    if (!c.tools.empty()) {
      EXPECT_EQ(names, c.tools);
    }
    // Closed before the released parts are examined, since the hook reports them during Close.
    ASSERT_TRUE(runner_->Close());
    runner_.reset();
    // Without a memory service the runner closes the memory store itself.
    EXPECT_EQ(Has(released, "memory store"), !c.memory);
  }
}

TEST_F(WorkRunnerTest, ABlankDataFolderUsesTheCacheFolder) {
  auto o = Options();
  o.dataDir = "  ";
  ASSERT_NO_FATAL_FAILURE(Build(std::move(o)));
  EXPECT_EQ(runner_->userID(), "user");
  EXPECT_TRUE(fs::exists(dir_ / "cache/work-store/work_session_v2.sqlite3"));
  // SetUp does not make this folder, so it could exist only if the build had created it.
  EXPECT_FALSE(fs::exists(dir_ / "data"));

  auto none = Options();
  none.dataDir = "";
  none.cacheDir = " ";
  // The first runner stays open in runner_ for TearDown, and the refused build leaves nothing to
  // close.
  auto failed = newWorkRunner(std::move(none));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "work data directory is required");
}

TEST_F(WorkRunnerTest, ARunnerWithoutAKeyringIsRefusedBeforeAnythingIsBuilt) {
  auto o = Options();
  o.secrets = nullptr;
  std::vector<std::string> released;
  o.hooks.released = [&](std::string_view part) { released.emplace_back(part); };
  auto failed = newWorkRunner(std::move(o));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "work runner needs a keyring for the skill store's secrets");
  // Not even the scheduler is reported, although the table in the next test shows it released when
  // the first step fails. The refusal therefore comes before the scheduler exists.
  EXPECT_TRUE(released.empty());
  EXPECT_FALSE(fs::exists(dir_ / "data/work-store/work_session_v2.sqlite3"));
}

TEST_F(WorkRunnerTest, AFailedStepReleasesWhatWasBuiltNewestFirst) {
  // Once the scheduled session service wraps the session database, closing it closes both.
  const std::vector<std::string> kAfterRuntime = {"runtime", "scheduled session service", "skill store",
                                                  "memory store", "scheduler"};
  struct Case {
    std::string_view step;
    std::vector<std::string> released;
    std::string error;
  };
  // Each row lists what stood before the failing step, newest first, and never the failed part
  // itself. When "skill store" fails, the memory store goes first, then the session database, then
  // the scheduler. The rows for "artifact service" and "memory store" are equal because the
  // artifact service has nothing to release.
  const std::vector<Case> cases = {
      {"user id", {"scheduler"}, "injected"},
      {"session database", {"scheduler"}, "injected"},
      {"artifact service", {"session database", "scheduler"}, "injected"},
      {"memory store", {"session database", "scheduler"}, "injected"},
      {"skill store", {"memory store", "session database", "scheduler"}, "injected"},
      {"runtime", {"scheduled session service", "skill store", "memory store", "scheduler"},
       "create work runtime: injected"},
      {"skill attach", kAfterRuntime, "attach Work skill store: injected"},
      {"completion runner", kAfterRuntime, "create work completion runner"},
      {"AG-UI server", kAfterRuntime, "create work AG-UI server: injected"},
  };
  // Gathered for the comparison after the loop, which checks order as well as content. A new step
  // therefore needs a row at its own place in the table.
  std::vector<std::string_view> steps;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    steps.push_back(c.step);
    std::vector<std::string> released;
    auto o = Options();
    // Fails the named step and lets the others pass, so the build runs exactly up to it.
    o.hooks.fail_step = [&](std::string_view step) -> base::Status {
      if (step == c.step) return base::Err("injected");
      return base::Ok();
    };
    o.hooks.released = [&](std::string_view part) { released.emplace_back(part); };
    auto r = newWorkRunner(std::move(o));
    ASSERT_FALSE(r);
    // The whole message is compared: the early steps pass the cause on unchanged, later ones put
    // their own words before it, and the completion runner gives its words without the cause.
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(released, c.released);
  }
  // Every step that can fail is in the table.
  EXPECT_THAT(steps, ::testing::ElementsAreArray(kWorkRunnerSteps));
  // Nothing was left open: a runner builds on the same folders.
  ASSERT_NO_FATAL_FAILURE(Build(Options()));
}

TEST_F(WorkRunnerTest, CloseOrderAndDeferredAutonomousWork) {
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "memory on" : "memory off");
    cfg_.Memory.Enabled = memory;
    std::vector<std::string> released;
    auto o = Options();
    // The job service is still created, but StartJobService does not start it, so it exists and
    // reports that it is not running.
    o.deferAutonomous = true;
    o.hooks.released = [&](std::string_view part) { released.emplace_back(part); };
    ASSERT_NO_FATAL_FAILURE(Build(std::move(o)));
    const auto& cron = runner_->runtime()->Cron;
    ASSERT_TRUE(cron);
    EXPECT_EQ(cron->Status()["running"], false);
    EXPECT_FALSE(runner_->skillStore()->watching());
    // workRuntime sets a flag under its lock before it starts the job service, so a later call
    // returns early.
    runner_->StartAutonomous();
    EXPECT_EQ(cron->Status()["running"], true);
    EXPECT_TRUE(runner_->skillStore()->watching());
    runner_->StartAutonomous();  // a second call does nothing
    EXPECT_EQ(cron->Status()["running"], true);
    ASSERT_TRUE(runner_->Close());
    runner_.reset();
    std::vector<std::string> want = {"background", "runtime", "skill store", "scheduler", "scheduled session service"};
    // Position 2 is just after the runtime, giving background, runtime, memory store, skill store
    // and so on. With memory on, the runtime closes the memory service itself and the store is not
    // reported separately.
    if (!memory) want.insert(want.begin() + 2, "memory store");
    EXPECT_EQ(released, want);
  }
}

TEST_F(WorkRunnerTest, AJobAddedWithTheCronToolRunsScheduled) {
  LogCapture logs;
  // The first two answers serve the posted run and the third is for the job it schedules, which
  // asks the model on its own.
  model_
      ->ThenToolCalls(
          {Call("c1", "cron", R"({"action":"add","name":"ping","message":"say ping","after_ms":50,"headless":true})")})
      .ThenText("scheduled it")
      .ThenText("ping");
  ASSERT_NO_FATAL_FAILURE(Build(Options()));
  ASSERT_NO_FATAL_FAILURE(Serve());
  auto resp = Post("/work", RunInput("t-cron", "remind me"));
  EXPECT_EQ(Types(Events(resp)).back(), "RUN_FINISHED") << resp.body;
  const auto& cron = runner_->runtime()->Cron;
  ASSERT_EQ(cron->List().size(), 1u) << resp.body;
  const std::string id = cron->List()[0].ID;
  ASSERT_TRUE(testkit::Eventually([&] {
    auto job = cron->Get(id);
    // The job may have left the service after running, so its absence counts as well as a recorded
    // run time.
    return !job || job->LastRunAt.has_value();
  }));
  // Neither of those states proves that the model was asked, and reqs[2] is read below, so the
  // third request is awaited too.
  ASSERT_TRUE(testkit::Eventually([&] { return model_->Requests().size() >= 3; }));
  auto reqs = model_->Requests();
  EXPECT_EQ(reqs[0].tools.count("cron"), 1u);
  EXPECT_EQ(reqs[2].tools.count("cron"), 0u) << "a scheduled run cannot schedule";
  auto lines = logs.Matching("purpose=\"scheduled\"");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("cron:purpose:scheduled"));
}

TEST_F(WorkRunnerTest, ASummaryYieldsToAWorkRun) {
  cfg_.ModelScheduling.IdleDelaySeconds = 1;
  model_->ThenText("answered");
  ASSERT_NO_FATAL_FAILURE(Build(Options()));
  ASSERT_NO_FATAL_FAILURE(Serve());
  std::atomic<bool> started{false};
  auto summary = std::async(std::launch::async, [&] {
    return runner_->scheduler()->RunBackground(base::Context(), kWorkModelTaskSummary,
                                               [&](const base::Context& ctx) -> base::Status {
                                                 started = true;
                                                 // Waits until the context is cancelled and then
                                                 // reports success. The error checked at the end
                                                 // therefore comes from the scheduler and not from
                                                 // this task.
                                                 ctx.Wait();
                                                 return base::Ok();
                                               });
  });
  // The summary has to be running before the post; otherwise there would be nothing for the work
  // run to interrupt.
  ASSERT_TRUE(testkit::Eventually([&] { return started.load(); }));
  auto resp = Post("/work", RunInput("t-fg", "hello"));
  EXPECT_EQ(Types(Events(resp)).back(), "RUN_FINISHED") << resp.body;
  auto st = summary.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), kWorkModelPreemptedCode);
}

TEST_F(WorkRunnerTest, TheDefaultModelIsLookedUpAndOnlyALocalOneIsScheduled) {
  LogCapture logs;
  auto cloud = std::make_shared<ScriptedModel>("cloud-chat");
  agent::models::GroupedModelWithInfo entry;
  entry.Name = "cloud-chat";
  entry.Provider = std::string(agent::models::kProviderOpenAICompatible);
  entry.Model = cloud;
  models_->AddModel(entry);

  ASSERT_NO_FATAL_FAILURE(Build(Options()));
  // The cast gives null for any other model type, so it shows whether the agent's model was
  // wrapped.
  auto scheduled = std::dynamic_pointer_cast<scheduledWorkModel>(runner_->runtime()->Agent->config().model);
  ASSERT_TRUE(scheduled) << "a local model runs under the runner's scheduler";
  EXPECT_EQ(scheduled->base(), model_);
  EXPECT_EQ(scheduled->scheduler(), runner_->scheduler());
  ASSERT_TRUE(runner_->Close());
  runner_.reset();

  cfg_.Model = " cloud-chat ";
  ASSERT_NO_FATAL_FAILURE(Build(Options()));
  // The very pointer that was registered, so a model from this provider is used without the
  // scheduler's wrapper. The blanks around the configured name were trimmed before the lookup.
  EXPECT_EQ(runner_->runtime()->Agent->config().model, cloud);
  ASSERT_TRUE(runner_->Close());
  runner_.reset();
  // Both names were in the list, so neither build asked for a refresh.
  EXPECT_EQ(refreshes_, 0);

  // A name the list misses asks for one refresh and leaves the model to each run.
  cfg_.Model = "not-installed";
  // Called directly, without a runner. The callback just counts, so the name is still not in the
  // list afterwards.
  auto got = resolveWorkDefaultModel(base::Context(), cfg_,
                                     {.models = models_, .refresh_models = [this](auto&) { ++refreshes_; }});
  EXPECT_EQ(got.model, nullptr);
  EXPECT_EQ(got.name, "not-installed");
  EXPECT_FALSE(got.local);
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(logs.Matching("work: default model \"not-installed\" not in registry yet, will resolve per-run").size(),
            1u);
  cfg_.Model = "  ";
  got = resolveWorkDefaultModel(base::Context(), cfg_, {.models = models_});
  EXPECT_TRUE(got.model == nullptr && got.name.empty() && !got.local);
}

TEST_F(WorkRunnerTest, AModelAddedAfterTheBuildServesTheNextRunsAndTheBackgroundJobs) {
  LogCapture logs;
  cfg_.Model = "late-local";
  // Needed for the extractor check below; the extractor has to be set up although the model is not
  // there yet.
  cfg_.Memory.AutoExtract = true;
  ASSERT_NO_FATAL_FAILURE(Build(Options()));
  ASSERT_NO_FATAL_FAILURE(Serve());
  EXPECT_EQ(refreshes_, 1) << "the build looked once";
  auto late = std::dynamic_pointer_cast<workLateModel>(runner_->runtime()->Agent->config().model);
  ASSERT_TRUE(late) << "the agent holds the configured name until it resolves";
  EXPECT_EQ(late->Info().name, "late-local");

  // Still missing: the run fails as a runner without a model does, after one more look.
  auto missing = Post("/work", RunInput("t-missing", "hello"));
  EXPECT_THAT(missing.body, HasSubstr("work_model_unavailable"));
  // One look by the build and one by this run. The count then stays at 2, because the next run
  // finds the model in the list and the one after it uses the model already found.
  EXPECT_EQ(refreshes_, 2);

  // Imported meanwhile: the next run takes it without a rebuild, under the runner's scheduler.
  auto imported = std::make_shared<ScriptedModel>("late-local");
  imported->ThenText("hello from the late model");
  agent::models::GroupedModelWithInfo entry;
  entry.Name = "late-local";
  entry.Provider = std::string(agent::models::kProviderBrindell);
  entry.Model = imported;
  models_->AddModel(entry);
  auto resp = Post("/work", RunInput("t-late", "hello"));
  EXPECT_EQ(Types(Events(resp)).back(), "RUN_FINISHED") << resp.body;
  EXPECT_EQ(imported->Requests().size(), 1u) << "the run asked the imported model";
  EXPECT_TRUE(late->Local());
  EXPECT_EQ(refreshes_, 2) << "found in the list, no refresh";
  // The same pointer comes back, so the late model is not wrapped a second time.
  EXPECT_EQ(runner_->scheduler()->WrapLocal(late), late) << "it schedules itself";
  EXPECT_EQ(unwrapWorkModel(late)->Info().name, "late-local");
  // Unwrapping gives another workLateModel, marked as background, and not the imported model
  // itself; with the latter the cast would be null.
  EXPECT_TRUE(std::dynamic_pointer_cast<workLateModel>(unwrapWorkModel(late))->IsBackground());
  EXPECT_TRUE(runner_->memoryStore()->HasExtractor()) << "memory extraction has the late model too";

  // Once found it is kept: a second run neither looks it up nor refreshes.
  imported->ThenText("again");
  auto again = Post("/work", RunInput("t-again", "hello again"));
  EXPECT_EQ(Types(Events(again)).back(), "RUN_FINISHED") << again.body;
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(logs.Matching("work: default model resolved: late-local").size(), 1u);
}

// Runs the callback on a bare request, without a runner or a session, which is why the thread and
// run ids in the expected line are empty.
TEST(WorkModelCallbacksTest, TheSnapshotCountsEverySystemMessageAndToleratesNoTools) {
  LogCapture logs;
  config::WorkConfig cfg;
  // The context names no model, so the log line takes this name, with its blanks trimmed.
  cfg.Model = " cfg-model ";
  auto callbacks = newWorkModelCallbacks(cfg, nullptr);
  ASSERT_EQ(callbacks.before_model.size(), 1u);
  am::Request req;
  req.messages = {am::Message::System("first"), am::Message::User("hello"), am::Message::System("second")};
  ASSERT_TRUE(callbacks.before_model[0](base::Context(), req));
  // Counted after the callback, which edits the request in place. The two system texts alone make
  // 5 + 6 = 11 characters, so a larger sum shows the added section; the user's "hello" is not part
  // of it.
  std::size_t system_chars = 0;
  for (const auto& m : req.messages) {
    if (m.role == "system") system_chars += m.content.size();
  }
  EXPECT_GT(system_chars, std::string("firstsecond").size()) << "the tool section was written first";
  auto lines = logs.Matching("work: request snapshot ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "INFO work: request snapshot model=\"cfg-model\" thread_id=\"\" run_id=\"\" purpose=\"interactive\" "
            "profile=\"adaptive\" tier=\"high\" system_prompt_chars=" +
                std::to_string(system_chars) + " registered_tools=0 effective_tools=0 tool_names=\"\" dropped=\"\"");

  am::Request named;
  // The names come from the map's keys, so null tools do no harm. The blank name is dropped and
  // the others come back sorted, a_tool before b_tool.
  for (const char* name : {"b_tool", " ", "a_tool"}) named.tools[name] = nullptr;
  EXPECT_EQ(workRequestToolNames(&named), (std::vector<std::string>{"a_tool", "b_tool"}));
  EXPECT_TRUE(workRequestToolNames(nullptr).empty());
}

}  // namespace
}  // namespace brindell::service::work
