// QwenVoiceOvRuntime's model lifecycle over the engine fake: launch, loading
// into the running service, readiness, stop, health and listing.
#include "runtime/qwen_voice_ov/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/qwen_voice_ov/test_util.h"

namespace brindell::runtime::qwen_voice_ov {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testkit::Eventually;

using QwenRuntimeTest = QwenFixture;

// One service is followed through three starts. The first start's port goes into the launch
// arguments; the later starts pass fresh ports, which must be ignored because a running service is
// found first.
TEST_F(QwenRuntimeTest, FirstModelLaunchesTheServiceAndLaterModelsLoadIntoIt) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("asr", port));
  auto starts = Events("start");
  // Must stop the test on failure, since starts[0] is read next and an empty list has no such
  // element.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"], Json({"--host", "127.0.0.1", "--port", std::to_string(port), "--device", "GPU",
                                     "--cache-dir", (install_ / "cache").string()}));
  EXPECT_EQ(starts[0]["cwd"], install_.string());
  EXPECT_TRUE(fs::is_directory(install_ / "cache"));
  // Checked entry by entry, so other variables in the service's environment don't matter, while
  // the argument list above must match exactly and in order.
  for (const char* entry : {"PYTHONUTF8=1", "PYTHONIOENCODING=utf-8", "PYTHONLEGACYWINDOWSSTDIO=0", "LANG=en_US.UTF-8",
                            "LC_ALL=en_US.UTF-8", "TRANSFORMERS_OFFLINE=1", "HF_HUB_OFFLINE=1"}) {
    EXPECT_THAT(starts[0]["env"].get<std::vector<std::string>>(), Contains(entry));
  }
  auto loads = Events("/model/load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(Body(loads[0]), Json({{"model_path", (dir_ / "models" / "asr").string()},
                                  {"model_type", "asr_1.7b"},
                                  {"device", "GPU"},
                                  {"max_inference_batch_size", 32},
                                  {"max_new_tokens", 256}}));
  EXPECT_EQ(rt_->getServiceModelID("asr"), "m1");
  auto first = rt_->ModelRecord("asr");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Port, port);
  EXPECT_EQ(rt_->Status(), "running");

  // The second model joins the running service: one load, no launch, the
  // caller's port unused. A model without a type is loaded as "voice_design".
  ASSERT_TRUE(StartNamed("plain", testkit::FreeLoopbackPort()));
  EXPECT_EQ(Events("start").size(), 1u);
  // Fetched again because the earlier list holds just the first load; loads[0] is still the one
  // for "asr", and loads[1] is the new one.
  loads = Events("/model/load");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(Body(loads[1])["model_type"], "voice_design");
  auto second = rt_->ModelRecord("plain");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Port, port);
  // A joining model takes over the start time of the service it joins, not the moment of its own
  // start.
  EXPECT_EQ(second->StartTime, first->StartTime);
  EXPECT_EQ(rt_->getServiceModelID("plain"), "m2");

  // A model already loaded is only recorded again.
  ASSERT_TRUE(StartNamed("plain", testkit::FreeLoopbackPort()));
  EXPECT_EQ(Events("/model/load").size(), 2u);
  EXPECT_EQ(Services().size(), 1u);

  auto listed = rt_->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(listed) << listed.error().message();
  // Keyed by name so that the checks don't depend on the order of the list. A model missing from
  // it would read as an empty status and so fail the "stopped" check too.
  std::map<std::string, std::pair<std::string, int>> seen;
  for (const auto& m : *listed) seen[m.Name] = {m.RuntimeInfo.RunStatus, m.RuntimeInfo.Port};
  EXPECT_EQ(seen["asr"], std::make_pair(std::string("running"), port));
  EXPECT_EQ(seen["plain"], std::make_pair(std::string("running"), port));
  EXPECT_EQ(seen["voice"].first, "stopped");
}

// Fixes the order inside StartModel: the search for a running service comes before any check of
// the installed files. The service already running doesn't need its file on disk any more.
TEST_F(QwenRuntimeTest, ARunningServiceIsUsedBeforeTheInstallIsChecked) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("asr", port));
  fs::remove(exe_);  // a start that had to launch would now fail
  ASSERT_TRUE(StartNamed("voice", testkit::FreeLoopbackPort()));
  EXPECT_EQ(rt_->ModelRecord("voice")->Port, port);
}

// An answering port is not enough to join. The record of "asr" still names the port after its
// process is killed, but no live process of ours serves it, so "voice" must get a service of its
// own.
TEST_F(QwenRuntimeTest, OnlyOurOwnLiveServiceIsTrustedWithAModel) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("asr", port));
  auto ours = Services();
  ASSERT_EQ(ours.size(), 1u);
  platform::KillProcessTree(ours[0]);
  // The killed service has to be gone first, or the stranger could not bind the same port.
  ASSERT_TRUE(Eventually([&] { return Services().empty(); }));
  // Another program takes the port; it answers like the service would.
  platform::StartOptions o;
  o.executable = exe_;
  o.args = {"--port", std::to_string(port)};
  auto stranger = platform::StartProcess(std::move(o));
  ASSERT_TRUE(stranger);
  // Without this wait the next start might pass over the port merely because nothing listened
  // there yet, which would prove nothing about ownership.
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(CheckTCPPort(base::Context(), port)); }));

  int own_port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("voice", own_port));
  EXPECT_EQ(rt_->ModelRecord("voice")->Port, own_port);
  // Three launches are logged: the service of "asr", the stranger, which runs the same program,
  // and the new service of "voice".
  EXPECT_EQ(Events("start").size(), 3u);
}

// The owner is alive and its port is open, yet the 404 from "/health" rules the service out for a
// second model. The start of "asr" still succeeds, because launch readiness comes from the console
// line or the port, not from this route.
TEST_F(QwenRuntimeTest, AServiceThatDoesNotAnswerItsHealthRouteIsNotJoined) {
  Script({{"routes", {Route("GET", "/health", {{{"status", 404}}})}}});
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("asr", port));
  int other = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("voice", other));
  EXPECT_EQ(rt_->ModelRecord("voice")->Port, other);
  EXPECT_EQ(Services().size(), 2u);
}

TEST_F(QwenRuntimeTest, ReadinessComesFromALineOrTheLatePortProbe) {
  // No readiness line: after the wait the open port counts.
  Script({{"ready_console", Json::array()}});
  Build();
  QwenVoiceTimings t;
  // With these limits a launch waits 300 ms for a line, then dials the port for up to 2 s, with
  // 100 ms for a dial and for the pause after a failed one.
  t.ready_limit = 300ms;
  t.port_window = 2s;
  t.port_dial = 100ms;
  rt_->SetTimings(t);
  ASSERT_TRUE(StartNamed("asr", testkit::FreeLoopbackPort()));
  // Stopped so that the next start has to launch again; a service left running would be reused and
  // its readiness never tested.
  ASSERT_TRUE(rt_->StopModel(base::Context(), "asr"));

  // A readiness line longer than the line limit is not looked for; the port
  // decides, and nothing may answer on it.
  Script({{"console", {{{"text", std::string(70 << 10, 'x') + " Application startup complete"}}}},
          {"load_delay_ms", 60000}});
  testkit::SilentLoopbackPort silent;
  ASSERT_NE(silent.port(), 0);
  // The wait gives up after about 300 ms + 2 s = 2.3 s, so the overlong line must not have counted
  // as readiness.
  auto st = StartNamed("asr", silent.port());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "STARTUP_TIMEOUT");
  EXPECT_EQ(StartErr(st)->Message, "timeout waiting for qwen3-tts-asr-api");

  // The same line at its normal length is enough, without an open port.
  Script({{"console", {{{"text", "INFO: Application startup complete."}}}}, {"load_delay_ms", 60000}});
  // Gives the line time to arrive. At 300 ms a slow process start could fall through to the port
  // probe, which cannot succeed while the port is held back.
  t.ready_limit = 10s;
  rt_->SetTimings(t);
  st = StartNamed("asr", testkit::FreeLoopbackPort());
  // The load cannot reach the port yet: the service stays up, owned by the model.
  ASSERT_TRUE(StartErr(st));
  // This message shows that the launch itself passed: a missed readiness line would have given the
  // timeout error above instead.
  EXPECT_EQ(StartErr(st)->Message, "failed to load model to service");
  EXPECT_EQ(rt_->ModelRecord("asr")->RunStatus, "running");
  EXPECT_EQ(Services().size(), 1u);
}

// Goes through the failures in the order a start can meet them: no install, no executable, an
// early exit, a cancelled wait. No StopModel runs in between, so the checks at the end cover what
// all four leave behind.
TEST_F(QwenRuntimeTest, StartFailuresLeaveNoRecordAndNoProcess) {
  // Moved aside, not deleted, so that the next step can put the same install back.
  fs::rename(install_, dir_ / "aside");
  Build(/*installed=*/false);
  auto st = StartNamed("asr", testkit::FreeLoopbackPort());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "RUNTIME_NOT_INSTALLED");

  fs::rename(dir_ / "aside", install_);
  Build();
  fs::remove(exe_);
  st = StartNamed("asr", testkit::FreeLoopbackPort());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "EXECUTABLE_MISSING");
  EXPECT_EQ(StartErr(st)->Detail.value("path", ""), exe_.string());
  fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe_);

  // An exit before readiness carries at most the last 8000 bytes of the log.
  Script({{"console", {{{"text", std::string(9000, 'x') + " fatal: no GPU"}}}},
          {"exit", {{"after_ms", 100}, {"code", 3}}},
          {"load_delay_ms", 60000}});
  st = StartNamed("asr", testkit::FreeLoopbackPort());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "PROCESS_EXITED");
  std::string tail = StartErr(st)->Detail.value("recent_log_tail", "");
  // The log text is 9000 + 14 = 9014 bytes, so it has to be cut. Cutting from the front keeps the
  // last words, where the cause of the exit stands.
  EXPECT_LE(tail.size(), 8000u);
  EXPECT_THAT(tail, HasSubstr("fatal: no GPU"));

  // A cancelled launch ends the service.
  Script({{"ready_console", Json::array()}, {"load_delay_ms", 60000}});
  // No readiness line is printed and the port stays closed for 60 s, so the 300 ms deadline is
  // what ends the wait. A deadline is reported under the same code as a cancellation.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  st = rt_->StartModel(ctx, Model("asr"), testkit::FreeLoopbackPort(), Json::object());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "CONTEXT_CANCELED");

  EXPECT_TRUE(Eventually([&] { return Services().empty(); }));
  EXPECT_FALSE(rt_->ModelRecord("asr"));
}

// The scripted route answers "busy" first and "loaded" second. Owning a service and having a model
// loaded are separate states: after the first start "voice" has the former without the latter.
TEST_F(QwenRuntimeTest, AFailedLoadIntoAFreshServiceKeepsItForTheNextStart) {
  Script({{"routes",
           {Route("POST", "/model/load",
                  {{{"json", {{"model_id", "m1"}, {"status", "busy"}}}},
                   {{"json", {{"model_id", "m2"}, {"status", "loaded"}}}}})}}});
  Build();
  int port = testkit::FreeLoopbackPort();
  auto st = StartNamed("voice", port);
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "PROCESS_START_FAILED");
  EXPECT_THAT(st.error().message(), HasSubstr("failed to load model to service: model not loaded, status: busy"));
  EXPECT_EQ(rt_->ModelRecord("voice")->RunStatus, "running");
  // The "busy" answer carried the id "m1", but an id is kept only from an answer whose status is
  // "loaded". A kept id would make the next start skip the load.
  EXPECT_FALSE(rt_->getServiceModelID("voice"));

  ASSERT_TRUE(StartNamed("voice", testkit::FreeLoopbackPort()));
  EXPECT_EQ(Events("start").size(), 1u);
  EXPECT_EQ(Events("/model/load").size(), 2u);
  EXPECT_EQ(rt_->getServiceModelID("voice"), "m2");
  // The second start passed another port, but the model stays on the service it launched the first
  // time.
  EXPECT_EQ(rt_->ModelRecord("voice")->Port, port);
}

// The delay keeps the first start busy while the second arrives. Starts are serialised by
// startMu_, so the later one finds the model loaded and just records it; whichever thread wins,
// there is one launch and one load.
TEST_F(QwenRuntimeTest, TwoStartsOfOneModelLaunchOnce) {
  Script({{"load_delay_ms", 300}});
  Build();
  int port = testkit::FreeLoopbackPort();
  auto first = std::async(std::launch::async, [&] { return StartNamed("asr", port); });
  auto second = std::async(std::launch::async, [&] { return StartNamed("asr", port); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(Events("start").size(), 1u);
  EXPECT_EQ(Events("/model/load").size(), 1u);
}

TEST_F(QwenRuntimeTest, StoppingTheOwnerUnloadsOnlyItsModelAndEndsTheService) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("asr", port));
  ASSERT_TRUE(StartNamed("voice", testkit::FreeLoopbackPort()));

  // A model loaded into another model's service changes nothing by stopping.
  ASSERT_TRUE(rt_->StopModel(base::Context(), "voice"));
  EXPECT_EQ(Services().size(), 1u);
  // The guest keeps its service id as well as its process, so a later start of it would find it
  // still loaded.
  EXPECT_TRUE(rt_->getServiceModelID("voice"));
  EXPECT_TRUE(Events("/model/unload").empty());

  // A stray copy of the program goes with the owner.
  platform::StartOptions o;
  o.executable = exe_;
  o.args = {"--port", std::to_string(testkit::FreeLoopbackPort())};
  auto stray = platform::StartProcess(std::move(o));
  ASSERT_TRUE(stray);
  // The stray must be visible before the stop; otherwise the check for no services could pass
  // before the stray had even appeared.
  ASSERT_TRUE(Eventually([&] { return Services().size() == 2u; }));

  ASSERT_TRUE(rt_->StopModel(base::Context(), "asr"));
  EXPECT_TRUE(Eventually([&] { return Services().empty(); }));
  EXPECT_FALSE(rt_->ModelRecord("asr"));
  EXPECT_FALSE(rt_->getServiceModelID("asr"));
  // The runtime counts as stopped although "voice" still has a record, since no owned service is
  // left.
  EXPECT_EQ(rt_->Status(), "stopped");
  // The loaded model keeps its record until the health check finds the service gone.
  EXPECT_EQ(rt_->ModelRecord("voice")->Port, port);
  // Stopping a model without a record is a success, so callers need not check first.
  EXPECT_TRUE(rt_->StopModel(base::Context(), "unknown"));
}

// The failing "/health" route keeps "voice" from joining, which gives two owners at once. The
// clean-up of stray copies that comes with a stop must then skip the process that "asr" owns: one
// service has to remain, not zero.
TEST_F(QwenRuntimeTest, StopSparesTheServicesOfOtherOwners) {
  Script({{"routes", {Route("GET", "/health", {{{"status", 500}}})}}});
  Build();
  ASSERT_TRUE(StartNamed("asr", testkit::FreeLoopbackPort()));
  ASSERT_TRUE(StartNamed("voice", testkit::FreeLoopbackPort()));  // not joined: its own service
  ASSERT_EQ(Services().size(), 2u);
  ASSERT_TRUE(rt_->StopModel(base::Context(), "voice"));
  EXPECT_TRUE(Eventually([&] { return Services().size() == 1u; }));
  EXPECT_TRUE(rt_->ModelRecord("asr"));
  EXPECT_EQ(rt_->Status(), "running");
}

TEST_F(QwenRuntimeTest, AnEndedServiceFailsItsOwnerAtOnceAndItsGuestsAtTheSecondProbe) {
  Build();
  EXPECT_TRUE(rt_->CheckHealth());  // nothing recorded: no probe, status unchanged
  EXPECT_EQ(rt_->Status(), "stopped");
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("asr", port));
  ASSERT_TRUE(StartNamed("voice", testkit::FreeLoopbackPort()));
  EXPECT_TRUE(rt_->CheckHealth());

  // Killed directly and not through StopModel, so both records stay and the health check has to
  // discover the loss.
  for (pid_t pid : Services()) platform::KillProcessTree(pid);
  std::string failure;
  // Polled because the exit may not be noticed at once. Each round also probes the guest's port,
  // so the guest's failure count can already rise in this loop.
  EXPECT_TRUE(Eventually([&] {
    auto st = rt_->CheckHealth();
    failure = st ? "" : st.error().message();
    return failure.find("qwen3-tts-asr-api process exited") != std::string::npos;
  })) << failure;
  EXPECT_EQ(rt_->ModelRecord("asr")->RunStatus, "error");
  EXPECT_EQ(rt_->Status(), "error");
  // The guest fails once its port has refused twice in a row; the port may
  // still have answered while the killed service was going down.
  std::vector<std::string> models;
  EXPECT_TRUE(Eventually([&] {
    auto st = rt_->CheckHealth();
    const auto* health = st ? nullptr : base::As<RuntimeHealthError>(st.error());
    models = health ? health->Models : std::vector<std::string>{};
    return models.size() == 2;
  }));
  // An owner that failed in an earlier check is reported again, so the error names both models and
  // not just the newly failed guest.
  EXPECT_EQ(models, (std::vector<std::string>{"asr", "voice"}));
  EXPECT_THAT(rt_->ModelRecord("voice")->HealthError, HasSubstr("unavailable"));
  EXPECT_EQ(rt_->ModelRecord("voice")->Port, port);
}

// Follows the guest's count: 1 after the first failed probe, back to 0 on its new start, then 1
// and 2 once the second service is gone.
TEST_F(QwenRuntimeTest, OneFailedProbeWaitsForConfirmationAndAStartResetsTheCount) {
  Build();
  ASSERT_TRUE(StartNamed("asr", testkit::FreeLoopbackPort()));
  ASSERT_TRUE(StartNamed("voice", testkit::FreeLoopbackPort()));
  ASSERT_TRUE(rt_->StopModel(base::Context(), "asr"));
  // The port must have stopped answering, or the next probe could succeed and leave the count at
  // 0.
  ASSERT_TRUE(Eventually([&] { return Services().empty(); }));

  // The guest's service is gone: the first failed probe only warns.
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->ModelRecord("voice")->RunStatus, "running");

  // The owner comes back on a service of its own and the guest joins it:
  // the guest's count starts again.
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("asr", port));
  ASSERT_TRUE(StartNamed("voice", testkit::FreeLoopbackPort()));
  ASSERT_EQ(rt_->ModelRecord("voice")->Port, port);
  ASSERT_TRUE(rt_->StopModel(base::Context(), "asr"));
  ASSERT_TRUE(Eventually([&] { return Services().empty(); }));
  // This is the guest's second failed probe overall but its first since the start. With the old
  // count kept it would reach two here and fail the model too early.
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->ModelRecord("voice")->RunStatus, "running");
  auto st = rt_->CheckHealth();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("voice: port"));
}

// A health check treats "/health" more mildly than a joining start does: an open port is enough to
// keep the model running, and the 503 leaves no health error in its record.
TEST_F(QwenRuntimeTest, AFailingHealthRouteKeepsAnOpenPortRunning) {
  Script({{"routes", {Route("GET", "/health", {{{"status", 503}}})}}});
  Build();
  ASSERT_TRUE(StartNamed("asr", testkit::FreeLoopbackPort()));
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->ModelRecord("asr")->RunStatus, "running");
  EXPECT_EQ(rt_->ModelRecord("asr")->HealthError, "");
  EXPECT_EQ(rt_->Status(), "running");
}

TEST_F(QwenRuntimeTest, UninstallEndsEveryService) {
  Build();
  ASSERT_TRUE(StartNamed("asr", testkit::FreeLoopbackPort()));
  (void)rt_->Uninstall(base::Context());
  EXPECT_TRUE(Eventually([&] { return Services().empty(); }));
  // The record goes too, because Uninstall ends services by stopping their owners, and a stopped
  // owner loses its record.
  EXPECT_FALSE(rt_->ModelRecord("asr"));
}

}  // namespace
}  // namespace brindell::runtime::qwen_voice_ov
