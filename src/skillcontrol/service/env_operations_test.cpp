/*
 * Tests environment repairs and runtime operations, from a request down to the stored operation
 * and the bus events. The repair tests wire in fakes plus a shell script that stands in for the
 * repair child: a request starts a background repair, the script appends JSON lines to a log, and
 * those lines move the operation's stage until it ends. Since the work runs in the background, the
 * tests poll the stored operation until it is no longer active, then shut down server and service
 * before reading the final state. The runtime tests call the service without that socket server
 * and compare its answers with records and failures planted in the fake runtime manager.
 */
#include "skillcontrol/service/env_operations.h"

#include "environment/repair_all.h"
#include "platform/process/process.h"
#include "skillcontrol/server.h"
#include "testing/common/wait.h"
#include "testing/skillcontrol/fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace brindell::skillcontrol {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Status "error" together with repair "automatic" is the pair resolveRepairIssues looks for. With
// either value changed, "vc_runtime" would drop out of the repairable set and a request for it
// would be refused.
environment::EnvironmentCheck FailingVCRuntime() {
  environment::EnvironmentCheck c;
  c.ID = "vc_runtime";
  c.Category = "runtime";
  c.Status = "error";
  c.Title = "Visual C++ runtime";
  c.Repair = "automatic";
  return c;
}

// The service over the socket, with a store clock that moves two seconds at
// every read (so every stage change goes out on the bus) and a repair runner
// whose child is a shell script.
class EnvRepairTest : public testkit::SkillServiceFixture {
 protected:
  void SetUp() override {
    SkillServiceFixture::SetUp();
    // Everything from here on must be in place before the first Svc() call, because the options
    // are taken when a service is built.
    diagnoser_ = std::make_shared<testkit::FakeDiagnoser>();
    diagnoser_->report.Checks = {FailingVCRuntime()};
    work_ = std::make_shared<testkit::FakeWorkRuntime>();
    // The "missing" text must not contain "no manifest": workRuntimeChecks would then report the
    // toolchain as unsupported, with no automatic repair, and "work_runtime.node" could not be
    // selected.
    work_->statuses = {base::OrderedJson{{"kind", "node"}, {"installed", false}, {"missing", "not installed"}}};
    starter_.is_elevated = [] { return base::Result<bool>(true); };
    // The executable the runner passes is ignored and /bin/sh runs script_ instead. The log path
    // is the last argument of the repair command, so args.back() hands it to the script as $1.
    // Recording the arguments first lets a test see both that a child was started and how.
    starter_.start_direct = [this](const fs::path&, const std::vector<std::string>& args) {
      child_args_ = args;
      platform::StartOptions o;
      o.executable = "/bin/sh";
      o.args = {script_.string(), args.back()};
      return platform::StartProcess(std::move(o));
    };
    auto runner = [this](const base::Context& ctx, const fs::path& exe, const fs::path& log,
                         const std::vector<std::string>& issues, const envfix::LineCallback& on_line) {
      return environment::RunDetachedRepairAllWithLog(ctx, exe, log, issues, on_line, starter_);
    };
    // The readings run 1700000000, 1700000002, 1700000004 and so on. tick_ is atomic because the
    // clock can be read from the repair's task and from request handling at once, and two reads
    // must not get the same value.
    OperationStoreOptions store{.now = [this] { return base::Time::FromUnix(1700000000 + 2 * tick_++); }};
    extra_options_ = {WithEnvironmentDiagnoser(diagnoser_), WithWorkRuntimeProvider(work_),
                      WithEnvironmentRepairRunner(runner), WithOperationStoreOptions(store)};
    // Subscribing before any service exists means the first "queued" event of an operation is
    // caught. The events wait in the queue until PublishedStages drains it.
    updates_ = bus_->Subscribe(256);
  }
  // The server stops first, so that no request is still being served while the subscription and
  // then the fixture's own state go away. server_ is null when a test never called Send or when
  // RepairToEnd has already dropped it.
  void TearDown() override {
    if (server_) server_->Stop();
    updates_.unsubscribe();
    SkillServiceFixture::TearDown();
  }
  // The repair child: appends the lines to its log, then exits with code.
  void Child(const std::vector<std::string>& lines, int code) {
    // The quoted 'EOF' keeps the shell from expanding anything in the JSON lines, so they reach
    // the log byte for byte. "cat >>" creates the log if it is not there yet. The exit code is
    // chosen apart from the lines, which lets a case set the two against each other.
    script_ = dir_.path() / "repair-child.sh";
    std::ofstream out(script_);
    out << "#!/bin/sh\ncat >> \"$1\" <<'EOF'\n";
    for (const auto& l : lines) out << l << "\n";
    out << "EOF\nexit " << code << "\n";
    // Closing flushes the script to disk; without it the shell could read a file that is cut
    // short.
    out.close();
    fs::permissions(script_, fs::perms::owner_all);
  }
  // One request through the socket.
  Response Send(const std::string& operation, base::OrderedJson input) {
    // The server is built lazily on the first request, so a test can finish setting up its script
    // or fakes first. After RepairToEnd has dropped server and service, the next Send builds a new
    // pair, which is how one test runs several repairs in a row.
    if (!server_) {
      Svc();
      server_ = std::make_unique<Server>(service_, dir_.path());
      EXPECT_TRUE(server_->Start());
    }
    Request req{.Version = 1, .RequestID = "req-env", .Operation = operation, .Input = std::move(input)};
    // The qualified name picks the free client function that goes over the socket. An unqualified
    // Call would find the fixture's member of that name instead.
    auto resp = skillcontrol::Call(base::Context(), dir_.path(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : Response{};
  }
  // Starts a repair over the socket and waits for its end.
  Operation RepairToEnd(const std::vector<std::string>& issues) {
    // Without "apply" the request would not be the one under test here; the helper covers requests
    // that really start a repair. A refused request records a test failure and yields an empty
    // Operation, so the caller's own checks fail too instead of reading a missing id.
    Response r = Send("env.repair", base::OrderedJson{{"issues", issues}, {"apply", true}});
    EXPECT_TRUE(r.OK) << (r.Error ? r.Error->Message : "");
    if (!r.OK) return {};
    const std::string id = (*r.Result)["operation"]["id"];
    EXPECT_EQ((*r.Result)["operation"]["kind"], "environment_repair");
    // The answer to the request arrives while the repair is still going, so its end is found by
    // polling the stored operation.
    EXPECT_TRUE(testkit::Eventually([&] { return !IsActiveStatus(Stored(id).Status); }));
    // Ending the service waits for the repair's task; the stored file then
    // holds its last word.
    server_->Stop();
    server_.reset();
    service_.reset();
    return Stored(id);
  }
  // The stages the bus carried for operation id, in order.
  std::vector<std::string> PublishedStages(const std::string& id) {
    std::vector<std::string> stages;
    // This empties the queue: events of other operations are thrown away, and a second call for
    // the same id finds nothing. TryReceive does not wait, so call it once the operation has ended
    // and its events are out.
    while (auto ev = updates_.queue->TryReceive()) {
      if (ev->Type != kEventSkillOperationUpdated) continue;
      const auto& op = ev->Data["operation"];
      if (op.value("id", "") == id) stages.push_back(op.value("stage", ""));
    }
    return stages;
  }

  std::shared_ptr<testkit::FakeDiagnoser> diagnoser_;
  std::shared_ptr<testkit::FakeWorkRuntime> work_;
  envfix::DetachedStarter starter_;
  fs::path script_;
  // Stays empty until a child is started, so an empty list is the proof that no repair child ran.
  std::vector<std::string> child_args_;
  std::atomic<std::int64_t> tick_{0};
  event::Subscription updates_;
  // Declared last and therefore destroyed first, before the members that the service's callbacks
  // reach through "this".
  std::unique_ptr<Server> server_;
};

TEST_F(EnvRepairTest, AWorkToolchainAloneInstallsThroughTheProviderWithItsStages) {
  // This id makes resolveRepairIssues check the "work" scope, which does not consult the
  // diagnoser; hence the zero calls below. No system issue is left over, so neither a log folder
  // nor a child process appears.
  Operation op = RepairToEnd({"work_runtime.node"});
  EXPECT_EQ(op.Status, "completed");
  EXPECT_EQ(op.Stage, "completed");
  EXPECT_THAT(op.Issues, ElementsAre("work_runtime.node"));
  EXPECT_THAT(work_->Installs(), ElementsAre("node@"));
  EXPECT_THAT(PublishedStages(op.ID), ElementsAre("queued", "repairing", "work_runtime.node:running",
                                                  "work_runtime.node:complete", "completed"));
  EXPECT_FALSE(fs::exists(dir_.path() / "skill-repair-logs"));
  EXPECT_THAT(child_args_, IsEmpty());
  EXPECT_EQ(diagnoser_->calls, 0);
}

// The cases rank the sources of the outcome. A failed line wins over exit code 0, a log without a
// final line falls back to the exit code (3 gives "exit status 3"), and a complete line ends the
// repair well. The numeric status 5 in the first case must not move the stage, so
// "vc_runtime:running" is still the last one before the end.
TEST_F(EnvRepairTest, TheRepairChildsLogDecidesTheEnd) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    int exit_code;
    const char* status;
    const char* error;       // a part of it
    const char* last_stage;  // the stage published before the end
  };
  const Case cases[] = {
      {"final failed line",
       {R"({"message":"environment.repair.started","data":{"issues":["vc_runtime"]}})",
        R"({"message":"environment.repair.item","data":{"issue_id":"vc_runtime","status":"running"}})",
        R"({"message":"environment.repair.item","data":{"issue_id":"vc_runtime","status":5}})",
        R"({"message":"environment.repair.failed","data":{"issue_id":"vc_runtime"}})"},
       0,
       "failed",
       "repair failed: vc_runtime",
       "vc_runtime:running"},
      {"no final line",
       {R"({"message":"environment.repair.started","data":{"issues":["vc_runtime"]}})",
        R"({"message":"environment.repair.item","data":{"issue_id":"vc_runtime","status":"running"}})"},
       3,
       "failed",
       "exit status 3",
       "vc_runtime:running"},
      {"final complete line",
       {R"({"message":"environment.repair.started"})", R"({"message":"environment.repair.complete"})"},
       0,
       "completed",
       "",
       "repairing"},
  };
  for (const Case& c : cases) {
    // The script has to be written before the request, since the child is started from it in the
    // background. Both files of the previous round are independent of this one: the script is
    // overwritten and the log is named after the new operation's id.
    Child(c.lines, c.exit_code);
    Operation op = RepairToEnd({"vc_runtime"});
    EXPECT_EQ(op.Status, c.status) << c.what;
    EXPECT_THAT(op.Error, HasSubstr(c.error)) << c.what;
    // HasSubstr accepts any text when the expected part is empty, so such a case is held to its
    // final stage instead.
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(op.Stage, "completed") << c.what;
    }
    const std::vector<std::string> stages = PublishedStages(op.ID);
    // Guards the index below: with fewer than two stages, size() - 2 would wrap around to a huge
    // unsigned number. The second to last entry is the stage just before the final one.
    ASSERT_GE(stages.size(), 2U) << c.what;
    EXPECT_EQ(stages[stages.size() - 2], c.last_stage) << c.what;
    const fs::path log = dir_.path() / "skill-repair-logs" / (op.ID + ".jsonl");
    EXPECT_TRUE(fs::exists(log)) << c.what;
    // Fixes the whole command line of the child. The log path has to stay last, because
    // start_direct in SetUp takes it from there.
    EXPECT_THAT(child_args_, ElementsAre("envfix", "repair-all", "--issues", "vc_runtime", "--jsonl-log",
                                         log.string()))
        << c.what;
  }
  // The mask leaves the nine read, write and execute bits and drops special ones such as setgid,
  // which a folder may inherit from its parent. What remains must be 0750: full access for the
  // owner, read and enter for the group, nothing for others.
  const fs::perms folder = fs::status(dir_.path() / "skill-repair-logs").permissions() & fs::perms::all;
  EXPECT_EQ(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

TEST_F(EnvRepairTest, CancellingARepairStopsFollowingItsLog) {
  // The child writes its first line and is still at work when the cancel comes.
  script_ = dir_.path() / "slow-child.sh";
  // The sleep keeps the child alive well past the cancel, so the operation cannot end by itself
  // first. The temporary stream closes at the end of the statement, before the permissions are set
  // and the child starts.
  std::ofstream(script_) << "#!/bin/sh\necho '{\"message\":\"environment.repair.started\"}' >> \"$1\"\nsleep 3\n";
  fs::permissions(script_, fs::perms::owner_all);
  Response r = Send("env.repair", base::OrderedJson{{"issues", {"vc_runtime"}}, {"apply", true}});
  ASSERT_TRUE(r.OK);
  const std::string id = (*r.Result)["operation"]["id"];
  const fs::path log = dir_.path() / "skill-repair-logs" / (id + ".jsonl");
  // Waits until the child has really written to the log. Cancelling earlier could hit the
  // operation while it is still queued, which is a different path from stopping a running repair.
  ASSERT_TRUE(testkit::Eventually([&] {
    std::ifstream in(log);
    std::string line;
    return std::getline(in, line) && !line.empty();
  }));
  // The cancel goes straight to the service and returns before the repair has wound down, so the
  // stored status is polled for "cancelled".
  auto cancelled = Svc().CancelSkillOperation(base::Context(), id);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  ASSERT_TRUE(testkit::Eventually([&] { return Stored(id).Status == "cancelled"; }));
}

// Feeds log lines straight into the operation, without a child or a log file, so each line's
// effect can be checked by itself.
TEST_F(EnvRepairTest, LogLinesMoveTheStageOnlyWithTextStatuses) {
  auto started = Svc().operations()->startEnvironmentRepair({"vc_runtime"});
  const std::string id = started.op.ID;
  struct Step {
    const char* message;
    base::Json data;
    const char* stage;
  };
  // The rows build on one another: a line that changes nothing must leave the stage of the row
  // before. Issue and status together give "vc_runtime:running", a status alone gives "skipped",
  // and a numeric or absent status changes nothing. The last two rows carry a text status but an
  // unrelated message, so they are ignored as well.
  const Step steps[] = {
      {"environment.repair.started", base::Json{{"issues", {"vc_runtime"}}}, "repairing"},
      {"environment.repair.item", base::Json{{"issue_id", "vc_runtime"}, {"status", "running"}}, "vc_runtime:running"},
      {"environment.repair.item", base::Json{{"issue_id", "vc_runtime"}, {"status", 5}}, "vc_runtime:running"},
      {"environment.repair.item", base::Json{{"status", "skipped"}}, "skipped"},
      {"environment.repair.item", base::Json{{"issue_id", "phison_aicache"}}, "skipped"},
      {"", base::Json{{"status", "ignored"}}, "skipped"},
      {"envfix.progress", base::Json{{"status", "ignored"}}, "skipped"},
  };
  for (const Step& s : steps) {
    Svc().updateEnvironmentRepairFromLine(id, s.message, s.data);
    EXPECT_EQ(Stored(id).Stage, s.stage) << s.message << " " << s.data.dump();
    EXPECT_EQ(Stored(id).Status, "running");
  }
  // The complete line carries no data here, so the handler has to cope with null.
  Svc().updateEnvironmentRepairFromLine(id, "environment.repair.complete", nullptr);
  EXPECT_EQ(Stored(id).Status, "completed");
  EXPECT_EQ(Stored(id).Stage, "completed");

  struct Failure {
    base::Json data;
    const char* error;
  };
  // The rows walk down the choice of error text: a usable "error" text is taken as it is,
  // otherwise the issue id is named, and with neither the general sentence is stored. The number 7
  // is not text and counts as no error given.
  const Failure failures[] = {
      {base::Json{{"issue_id", "vc_runtime"}, {"error", "installer exited 1603"}}, "installer exited 1603"},
      {base::Json{{"issue_id", "vc_runtime"}, {"error", ""}}, "repair failed: vc_runtime"},
      {base::Json{{"error", 7}}, "environment repair failed"},
  };
  for (const Failure& f : failures) {
    // A failed operation stays failed, as the end of this loop checks, so each row needs an
    // operation of its own.
    const std::string fid = Svc().operations()->startEnvironmentRepair({"vc_runtime"}).op.ID;
    Svc().updateEnvironmentRepairFromLine(fid, "environment.repair.failed", f.data);
    EXPECT_EQ(Stored(fid).Status, "failed") << f.data.dump();
    EXPECT_EQ(Stored(fid).Error, f.error) << f.data.dump();
    // A complete line after the failure leaves it failed.
    Svc().updateEnvironmentRepairFromLine(fid, "environment.repair.complete", nullptr);
    EXPECT_EQ(Stored(fid).Status, "failed");
  }
}

TEST_F(EnvRepairTest, MissingWorkOrRepairCollaboratorsFailTheOperation) {
  struct Case {
    const char* what;
    std::vector<ServiceOption> options;
    std::vector<std::string> issues;
    const char* error;
  };
  // An empty option list leaves the service without a work runtime provider, while the second case
  // passes a null runner explicitly.
  const std::vector<Case> cases = {
      {"no provider", {}, {"work_runtime.node"}, "work runtime manager is not available"},
      {"no runner", {WithEnvironmentRepairRunner(nullptr)}, {"vc_runtime"}, "environment repair is not available"},
  };
  for (const Case& c : cases) {
    service_ = NewService(models_, nullptr, dir_.path(), bus_, c.options);
    // Starting succeeds although nothing can do the work. The missing collaborator shows up later
    // as the error of the operation, so a client that holds the id still learns the reason.
    auto started = service_->startEnvironmentRepairOperation(c.issues);
    ASSERT_TRUE(started) << c.what;
    const std::string id = (*started)["operation"]["id"];
    ASSERT_TRUE(testkit::Eventually([&] { return !IsActiveStatus(Stored(id).Status); })) << c.what;
    EXPECT_EQ(Stored(id).Status, "failed") << c.what;
    EXPECT_EQ(Stored(id).Error, c.error) << c.what;
  }
  // A toolchain that fails ends the repair before the system issues start.
  work_->install_error = base::Error("download of node failed");
  service_.reset();
  Child({R"({"message":"environment.repair.complete"})"}, 0);
  service_ = NewService(models_, nullptr, dir_.path(), bus_, extra_options_);
  auto started = service_->startEnvironmentRepairOperation({"vc_runtime", "work_runtime.node"});
  ASSERT_TRUE(started);
  const std::string id = (*started)["operation"]["id"];
  ASSERT_TRUE(testkit::Eventually([&] { return !IsActiveStatus(Stored(id).Status); }));
  EXPECT_EQ(Stored(id).Error, "download of node failed");
  EXPECT_THAT(child_args_, IsEmpty());
}

// ---- runtimes ----

class RuntimeOpsTest : public testkit::SkillServiceFixture {
 protected:
  // A failed call is recorded with the service's own message, and a response without a result
  // becomes null JSON, so the caller can go on comparing.
  base::OrderedJson Ok(const std::string& operation, base::OrderedJson input) {
    Response r = Call(operation, std::move(input));
    EXPECT_TRUE(r.OK) << operation << ": " << (r.Error ? r.Error->Message : "");
    return r.Result.value_or(base::OrderedJson());
  }
  // Registers the fake under its type and hands back the same object, so a test can change its
  // state after registration and the service sees the change.
  std::shared_ptr<testkit::FakeSkillRuntime> Object(const std::string& type) {
    auto rt = std::make_shared<testkit::FakeSkillRuntime>();
    runtimes_->objects[type] = rt;
    return rt;
  }
};

TEST_F(RuntimeOpsTest, ListGivesEachRuntimesStatusWithoutHealth) {
  // The first record has a process and vendor "nvidia", which give "running" true and backend
  // "cuda". The runtime object's enabled = false is set against the record to show that the object
  // wins when there is one.
  runtimes_->records = {testkit::RuntimeRecordJSON("llama.cpp", "installed", {41}, "nvidia"),
                        testkit::RuntimeRecordJSON("whisper.cpp", "not_installed")};
  Object("llama.cpp")->enabled = false;
  base::OrderedJson list = Ok("env.runtime_list", nullptr);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0], (base::OrderedJson{{"backend", "cuda"},
                                        {"enabled", false},
                                        {"health", ""},
                                        {"install_status", "installed"},
                                        {"installed", true},
                                        {"installed_versions", base::OrderedJson::array()},
                                        {"latest_version", ""},
                                        {"models_running", base::OrderedJson::array()},
                                        {"running", true},
                                        {"runtime", "llama.cpp"},
                                        {"vendor", "nvidia"},
                                        {"version", ""}}));
  // Without a runtime object "enabled" stays the record's installable flag.
  EXPECT_EQ(list[1]["enabled"], true);
  EXPECT_EQ(list[1]["health"], "");
  EXPECT_EQ(list[1]["models_running"], base::OrderedJson::array());
  EXPECT_EQ(list[1]["running"], false);
}

TEST_F(RuntimeOpsTest, StatusHealthBackendAndRunningModels) {
  base::OrderedJson running_model = testkit::ModelRecordJSON("qwen", "installed");
  running_model["runtime_info"]["run_status"] = "running";
  // "running" follows the record's process list, not the health: "sick" and "orphan" have a
  // process and count as running. "orphan" has no runtime object, which gives "not_installed"
  // although its record says installed. Of the vendors here "amd" maps to "hip", while "intel" and
  // no vendor both give "cpu".
  runtimes_->records = {testkit::RuntimeRecordJSON("idle", "installed", {}, "amd"),
                        testkit::RuntimeRecordJSON("busy", "installed", {7}, "intel"),
                        testkit::RuntimeRecordJSON("sick", "installed", {8}),
                        testkit::RuntimeRecordJSON("fresh", "not_installed"),
                        testkit::RuntimeRecordJSON("orphan", "installed", {9})};
  Object("idle");
  Object("busy")->models = {testkit::ModelRecordJSON("stopped"), running_model};
  Object("sick")->health_error = base::Error("no answer on /health");
  Object("fresh");

  struct Case {
    const char* runtime;
    const char* health;
    const char* backend;
    bool running;
  };
  const Case cases[] = {{" idle ", "not_running", "hip", false},
                        {"busy", "healthy", "cpu", true},
                        {"sick", "unhealthy", "cpu", true},
                        {"fresh", "not_installed", "cpu", false},
                        {"orphan", "not_installed", "cpu", true}};
  for (const Case& c : cases) {
    base::OrderedJson s = Ok("env.runtime_status", base::OrderedJson{{"runtime", c.runtime}});
    EXPECT_EQ(s["health"], c.health) << c.runtime;
    EXPECT_EQ(s["backend"], c.backend) << c.runtime;
    EXPECT_EQ(s["running"], c.running) << c.runtime;
  }
  // "busy" has two models, but just the one whose run_status is "running" is listed.
  EXPECT_EQ(Ok("env.runtime_status", base::OrderedJson{{"runtime", "busy"}})["models_running"],
            (base::OrderedJson{"qwen"}));

  struct Refusal {
    std::optional<base::OrderedJson> input;
    const char* message;
  };
  // No input, a blank name and an unknown name share the code "operation_failed", so a client can
  // tell them apart by the message alone.
  const Refusal refusals[] = {{std::nullopt, "runtime is required"},
                              {base::OrderedJson{{"runtime", " "}}, "runtime is required"},
                              {base::OrderedJson{{"runtime", "ghost"}}, "runtime not found"}};
  for (const Refusal& r : refusals) {
    Response resp = Call("env.runtime_status", r.input);
    ASSERT_TRUE(resp.Error);
    EXPECT_EQ(resp.Error->Code, "operation_failed");
    EXPECT_EQ(resp.Error->Message, r.message);
  }
}

TEST_F(RuntimeOpsTest, InstallStartsOnceWhileActiveAndFailsItsOperationOnARefusal) {
  // The two spellings differ in spaces and letter case and still reach the same active operation;
  // the manager is asked to install once.
  base::OrderedJson first = Ok("env.runtime_install", base::OrderedJson{{"runtime", " llama.cpp "}});
  base::OrderedJson again = Ok("env.runtime_install", base::OrderedJson{{"runtime", "LLAMA.cpp"}});
  EXPECT_EQ(first["operation"]["id"], again["operation"]["id"]);
  EXPECT_EQ(first["operation"]["kind"], "runtime_install");
  EXPECT_EQ(first["operation"]["runtime"], "llama.cpp");
  EXPECT_EQ(first["operation"]["status"], "queued");
  EXPECT_THAT(runtimes_->Get(runtimes_->installs), ElementsAre("llama.cpp||background"));

  // A variant makes it a separate install, even though the plain one for the same runtime is still
  // queued. The variant id is trimmed before it is passed on.
  Ok("env.runtime_install", base::OrderedJson{{"runtime", "llama.cpp"}, {"variant_id", " vulkan "}});
  EXPECT_THAT(runtimes_->Get(runtimes_->installs), ElementsAre("llama.cpp||background",
                                                               "llama.cpp|variant vulkan|background"));

  // A refusal by the manager is reported twice: as the error of the response and as a failed
  // operation left in the store, which the lookup below finds by its runtime.
  runtimes_->install_error = base::Error("runtime is already installed");
  Response refused = Call("env.runtime_install", base::OrderedJson{{"runtime", "whisper.cpp"}});
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->Message, "runtime is already installed");
  std::vector<Operation> ops = Svc().operations()->list({});
  auto failed = std::find_if(ops.begin(), ops.end(), [](const Operation& o) { return o.Runtime == "whisper.cpp"; });
  ASSERT_NE(failed, ops.end());
  EXPECT_EQ(failed->Status, "failed");
  EXPECT_EQ(failed->Error, "runtime is already installed");

  for (const auto& input : {base::OrderedJson{{"runtime", "  "}}, base::OrderedJson::object()}) {
    Response r = Call("env.runtime_install", input);
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Message, "runtime is required");
  }
  // A value of the wrong type is refused while the input is read. Just the start of the message is
  // compared, as the rest describes the parse error.
  Response typed = Call("env.runtime_install", base::OrderedJson{{"runtime", 3}});
  ASSERT_TRUE(typed.Error);
  EXPECT_THAT(typed.Error->Message, ::testing::StartsWith("invalid runtime install input: "));
}

TEST_F(RuntimeOpsTest, CancelPassesTheManagersRefusalAndChangesNoOperation) {
  const std::string id = Ok("env.runtime_install", base::OrderedJson{{"runtime", "llama.cpp"}})["operation"]["id"];
  // The manager's refusal must reach the caller unchanged and leave the operation "queued".
  // Marking the operation first would strand it in "cancelling" with no cancel under way.
  runtimes_->cancel_error = base::Error("runtime is not being installed");
  Response refused = Call("env.runtime_cancel_install", base::OrderedJson{{"runtime", "llama.cpp"}});
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->Code, "operation_failed");
  EXPECT_EQ(refused.Error->Message, "runtime is not being installed");
  EXPECT_EQ(Stored(id).Status, "queued");

  runtimes_->cancel_error.reset();
  base::OrderedJson done = Ok("env.runtime_cancel_install", base::OrderedJson{{"runtime", "  llama.cpp "}});
  EXPECT_EQ(done, (base::OrderedJson{{"cancelled", true}, {"runtime", "llama.cpp"}}));
  // The fake records the refused attempt as well, hence two entries. An accepted cancel moves the
  // operation to "cancelling", not yet to "cancelled".
  EXPECT_THAT(runtimes_->Cancelled(), ElementsAre("llama.cpp", "llama.cpp"));
  EXPECT_EQ(Stored(id).Status, "cancelling");
}

TEST_F(RuntimeOpsTest, UninstallRefusesARuntimeWithProcesses) {
  runtimes_->records = {testkit::RuntimeRecordJSON("llama.cpp", "installed", {1234}),
                        testkit::RuntimeRecordJSON("whisper.cpp", "installed")};
  Object("whisper.cpp");
  // "force" confirms the uninstall but does not override the process check: even with it, a
  // runtime with a process is refused. The idle runtime without "force" gets its own code,
  // "force_required", and neither refusal reaches the manager's uninstall.
  Response busy = Call("env.runtime_uninstall", base::OrderedJson{{"runtime", " llama.cpp "}, {"force", true}});
  ASSERT_TRUE(busy.Error);
  EXPECT_EQ(busy.Error->Message, "runtime llama.cpp has running processes; stop its models first");
  Response unforced = Call("env.runtime_uninstall", base::OrderedJson{{"runtime", "whisper.cpp"}});
  ASSERT_TRUE(unforced.Error);
  EXPECT_EQ(unforced.Error->Code, "force_required");
  EXPECT_THAT(runtimes_->Get(runtimes_->uninstalled), IsEmpty());

  base::OrderedJson status = Ok("env.runtime_uninstall", base::OrderedJson{{"runtime", "whisper.cpp"}, {"force", true}});
  EXPECT_THAT(runtimes_->Get(runtimes_->uninstalled), ElementsAre("whisper.cpp"));
  EXPECT_EQ(status["runtime"], "whisper.cpp");
  EXPECT_EQ(status["health"], "not_running");
}

TEST_F(RuntimeOpsTest, WithoutTheInferenceManagerEveryRuntimeOperationIsNotReady) {
  // The null second argument is the runtime manager. The uninstall case sets "force" so that its
  // refusal comes from the missing manager and not from the missing confirmation.
  service_ = NewService(models_, nullptr, dir_.path(), bus_);
  struct Case {
    const char* operation;
    base::OrderedJson input;
  };
  const Case cases[] = {{"env.runtime_list", nullptr},
                        {"env.runtime_status", {{"runtime", "x"}}},
                        {"env.runtime_install", {{"runtime", "x"}}},
                        {"env.runtime_cancel_install", {{"runtime", "x"}}},
                        {"env.runtime_uninstall", {{"runtime", "x"}, {"force", true}}}};
  for (const Case& c : cases) {
    Response r = Call(c.operation, c.input);
    ASSERT_TRUE(r.Error) << c.operation;
    EXPECT_EQ(r.Error->Code, "operation_failed") << c.operation;
    EXPECT_EQ(r.Error->Message, "runtime service is not ready") << c.operation;
  }
  // The install was refused before an operation was created, so no operation is left behind.
  EXPECT_THAT(Svc().operations()->list({}), IsEmpty());
}

}  // namespace
}  // namespace brindell::skillcontrol
