// SDCppRuntime over the fake engine installed as the package's sd-server:
// the command line and the linked model folder, readiness that watches the
// child, the start errors, stop with the stray sweep, and health.
#include "runtime/sd_cpp/runtime.h"

#include "platform/fs/folders.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/sd_cpp/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"
#include "utils/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace brindell::runtime::sd_cpp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::Eventually;
using testutil::StartErr;

// The fixture's 50 ms ready step and 20 s limit apply, and its model folder holds three weight
// files with no lora folder.
TEST_F(SDCppRuntimeTest, StartsTheServerWithItsCommandLineAndStopsIt) {
  fake_.Script(ServerScript({{"console",
                              {{{"text", "loading tensors from z_image_turbo-Q4_K.gguf"}},
                               {{"stream", "stderr"}, {"text", "  1/2\r  2/2\r"}, {"newline", false}}}},
                             {"load_delay_ms", 200}}));
  const int port = testkit::FreeLoopbackPort();
  json options = {{"diffusion_model", "z_image_turbo-Q4_K.gguf"},
                  {"_diffusion_model_source", "manifest"},
                  {"vae", "ae.safetensors"},
                  {"llm", "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"},
                  {"cfg_scale", 1.0},
                  {"steps", 9},
                  {"diffusion_fa", true}};
  // Copied before the call to show that StartModel leaves the caller's options as they were, even
  // though the underscore key is missing from the options it records.
  const json given = options;
  ASSERT_TRUE(rt_->StartModel(base::Context(), Model(), port, options));
  EXPECT_EQ(options, given);

  auto starts = fake_.Records("start");
  ASSERT_EQ(starts.size(), 1u);
  auto args = starts[0]["args"].get<std::vector<std::string>>();
  // Eight flags with a value and two bare switches, -v and --diffusion-fa, make 8 * 2 + 2 = 18.
  // This has to be an ASSERT because args[1] is read next.
  ASSERT_EQ(args.size(), 18u);
  // The model folder is reached through a fresh link with a plain path.
  const fs::path mapped = fs::path(args[1]).parent_path();
  auto runtime_dir = platform::RuntimeDirectory();
  ASSERT_TRUE(runtime_dir);
  EXPECT_EQ(mapped.parent_path(), *runtime_dir / "brindell" / "mapping");
  // canonical() resolves the link, so two different spellings of the folder compare equal here,
  // while the check above looks at the unresolved link.
  EXPECT_EQ(fs::canonical(mapped), fs::canonical(model_dir_));
  auto in_mapped = [&](const char* f) { return (mapped / f).string(); };
  // The value types decide the text: the float 1.0 stays "1.0", the integer 9 becomes "9", and
  // true becomes a switch with no value. The underscore key yields no argument. ElementsAre also
  // fixes the order.
  EXPECT_THAT(args, ElementsAre("--diffusion-model", in_mapped("z_image_turbo-Q4_K.gguf"), "-l", "127.0.0.1",
                                "--listen-port", std::to_string(port), "-v", "--lora-model-dir", in_mapped("loras"),
                                "--vae", in_mapped("ae.safetensors"), "--llm",
                                in_mapped("Qwen3-4B-Instruct-2507-Q4_K_M.gguf"), "--diffusion-fa", "--cfg-scale", "1.0",
                                "--steps", "9"));
  EXPECT_EQ(starts[0]["env"].get<std::vector<std::string>>(), utils::env::GetMustEnvs());
  EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()), fake_.install);
  // The fixture does not create this folder, so it must come from the start itself.
  EXPECT_TRUE(fs::is_directory(model_dir_ / "loras"));

  auto rec = rt_->RunningModel("zimage-turbo");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Port, port);
  EXPECT_EQ(rec->RunStatus, "running");
  EXPECT_EQ(rec->Options["diffusion_model"], "z_image_turbo-Q4_K.gguf");
  EXPECT_FALSE(rec->Options.contains("_diffusion_model_source"));
  EXPECT_EQ(rt_->modelNameForPort(port), "zimage-turbo");
  EXPECT_EQ(rt_->Status(), "running");
  // Events() flushes the progress queue before it copies the list, so nothing is still on its way.
  // The scripted 1/2 and 2/2 match the 50 and the 100; that text ends in carriage returns, so
  // progress cannot wait for a newline.
  EXPECT_THAT(Events(), ElementsAre("model_loading zimage-turbo 0", "model_loading zimage-turbo 50",
                                    "model_loading zimage-turbo 100", "model_ready zimage-turbo 100"));
  EXPECT_TRUE(rt_->CheckHealth());

  // Starting a running model again keeps its one server.
  ASSERT_TRUE(rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), options));
  EXPECT_EQ(fake_.Records("start").size(), 1u);
  // The second call passed another free port, so the unchanged number shows that its port argument
  // was ignored.
  EXPECT_EQ(rt_->RunningModel("zimage-turbo")->Port, port);

  // The pid comes from the child's own start record, because the runtime's record is gone once the
  // stop returns.
  const pid_t pid = starts[0]["pid"].get<pid_t>();
  ASSERT_TRUE(rt_->StopModel(base::Context(), "zimage-turbo"));
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(pid); }));
  EXPECT_FALSE(rt_->RunningModel("zimage-turbo"));
  // With no model left the latest port falls back to 0.
  EXPECT_EQ(rt_->LatestPort(), 0);
  EXPECT_EQ(rt_->Status(), "stopped");
  // Stopping a model that is no longer recorded succeeds, so callers may repeat a stop.
  EXPECT_TRUE(rt_->StopModel(base::Context(), "zimage-turbo"));
}

TEST_F(SDCppRuntimeTest, StopEndsStraysButSparesOtherModels) {
  fake_.Script(ServerScript());
  // Both models share one install folder and one executable, so a sweep by executable path can
  // tell b's server from a stray only by its pid.
  ASSERT_TRUE(rt_->StartModel(base::Context(), Model("a"), testkit::FreeLoopbackPort(), json::object()));
  const int port_b = testkit::FreeLoopbackPort();
  ASSERT_TRUE(rt_->StartModel(base::Context(), Model("b"), port_b, json::object()));
  // A server of this executable that no model owns, as an earlier run may leave behind.
  platform::StartOptions o;
  o.executable = fake_.exe;
  o.args = {"--listen-port", std::to_string(testkit::FreeLoopbackPort())};
  o.detached = true;
  auto stray = platform::StartProcess(std::move(o));
  ASSERT_TRUE(stray);
  // The three are a, b and the stray. Waiting here matters: a stop that ran before the stray
  // showed up under this path would have nothing to sweep.
  ASSERT_TRUE(Eventually([&] { return testkit::ProcessesRunning(fake_.exe).size() == 3; }));

  ASSERT_TRUE(rt_->StopModel(base::Context(), "a"));
  // Stopping a takes away its own server and the stray, 3 - 2 = 1. The pid check below proves that
  // the one left is b's.
  EXPECT_TRUE(Eventually([&] { return testkit::ProcessesRunning(fake_.exe).size() == 1; }));
  auto b = rt_->RunningModel("b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(platform::ProcessRunning(b->cmd->pid()));
  EXPECT_EQ(rt_->LatestPort(), port_b);
  EXPECT_EQ(rt_->Status(), "running");

  // A server that died is reported by the health check and stays recorded until stopped.
  platform::KillProcessTree(b->cmd->pid());
  // The kill may take a moment to show, and a health check made too early could still find the
  // process alive.
  ASSERT_TRUE(Eventually([&] { return !platform::ProcessRunning(b->cmd->pid()); }));
  auto health = rt_->CheckHealth();
  ASSERT_FALSE(health);
  // The text is the model's name, a colon and the failure, so a caller can tell which server is
  // meant.
  EXPECT_EQ(health.error().message(), "b: sd-server process exited");
  EXPECT_EQ(rt_->RunningModel("b")->RunStatus, "error");
  EXPECT_EQ(rt_->Status(), "error");
}

TEST_F(SDCppRuntimeTest, ReadinessFailures) {
  // Each row scripts one way to fail, the error code expected for it, and a piece of child output
  // that the error's log tail must carry.
  struct Case {
    const char* name;
    json script;
    std::string code;
    std::string tail_has;
  } cases[] = {
      {"cuda", ServerScript({{"console",
                              {{{"stream", "stderr"}, {"text", "ggml_cuda_init: failed to initialize CUDA: x"}},
                               {{"stream", "stderr"},
                                {"text", "CUDA driver version is insufficient for CUDA runtime version"}}}},
                             {"load_delay_ms", 60000}}),
       "GPU_DRIVER_OUTDATED", "insufficient for CUDA runtime"},
      {"early exit", ServerScript({{"console", {{{"text", "fatal: cannot load model"}}}}, {"exit", {{"after_ms", 100}, {"code", 3}}},
                                   {"load_delay_ms", 60000}}),
       "PROCESS_EXITED", "fatal: cannot load model"},
      {"only the first cuda text", ServerScript({{"console", {{{"text", "failed to initialize CUDA"}}}},
                                                  {"exit", {{"after_ms", 100}, {"code", 1}}},
                                                  {"load_delay_ms", 60000}}),
       "PROCESS_EXITED", "failed to initialize CUDA"},
  };
  // The rows share one runtime and one model name, so a failed start must leave nothing behind
  // that would disturb the next. The 60 s load delay outlasts the 20 s limit, so each row must end
  // by its own cause. The first row scripts no exit: its code has to come from the log text while
  // the child still runs. The last row shows that the first CUDA message alone does not count as
  // an outdated driver.
  for (const auto& c : cases) {
    fake_.Script(c.script);
    auto st = rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), json::object());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(StartErr(st).Code, c.code) << c.name << ": " << st.error().message();
    // The default "" turns a missing tail into a failed match with the row's name.
    EXPECT_THAT(StartErr(st).Detail.value("recent_log_tail", ""), HasSubstr(c.tail_has)) << c.name;
    EXPECT_FALSE(rt_->RunningModel("zimage-turbo")) << c.name;
    // This matters most for the first row, whose child would otherwise go on loading for a minute.
    EXPECT_TRUE(Eventually([&] { return testkit::ProcessesRunning(fake_.exe).empty(); })) << c.name;
  }
}

TEST_F(SDCppRuntimeTest, AStrangerOnThePortIsNotOurServer) {
  // The stranger listens before the start, so a connection to the port would succeed at once. The
  // start must fail all the same, because the child that cannot take the port exits.
  testkit::FakeServer stranger;
  fake_.Script(ServerScript());
  auto st = rt_->StartModel(base::Context(), Model(), stranger.port(), json::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(StartErr(st).Code, "PROCESS_EXITED") << st.error().message();
  EXPECT_THAT(StartErr(st).Detail.value("recent_log_tail", ""), HasSubstr("cannot listen"));
}

TEST_F(SDCppRuntimeTest, TimeoutAndCancelEndTheChild) {
  // The 60 s load outlasts both limits used below, so neither start can succeed: the first ends by
  // its limit, the second by the cancel.
  fake_.Script(ServerScript({{"load_delay_ms", 60000}}));
  SDCppTimings t;
  t.ready_step = 50ms;
  t.ready_limit = 500ms;
  rt_->SetTimings(t);
  auto st = rt_->StartModel(base::Context(), Model(), testkit::FreeLoopbackPort(), json::object());
  // StartErr returns a blank error for a successful status, so a start that wrongly succeeds fails
  // here on an empty code.
  EXPECT_EQ(StartErr(st).Code, "STARTUP_TIMEOUT");
  EXPECT_EQ(StartErr(st).Message, "timeout waiting for sd-server port");
  EXPECT_TRUE(Eventually([&] { return testkit::ProcessesRunning(fake_.exe).empty(); }));

  // Raised well above the 300 ms of the canceller, so that the timeout cannot come first and hide
  // the cancel.
  t.ready_limit = 20s;
  rt_->SetTimings(t);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // StartModel blocks this thread, so the cancel has to come from another one. The jthread joins
  // when it goes out of scope, before the test returns.
  std::jthread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  st = rt_->StartModel(ctx, Model(), testkit::FreeLoopbackPort(), json::object());
  EXPECT_EQ(StartErr(st).Code, "CONTEXT_CANCELED");
  EXPECT_TRUE(Eventually([&] { return testkit::ProcessesRunning(fake_.exe).empty(); }));
}

TEST_F(SDCppRuntimeTest, ChecksBeforeTheLaunch) {
  // Port 1 is only a placeholder in this test, since each of the three calls fails before a server
  // is launched.
  auto st = rt_->StartModel(base::Context(), Model(), 1, {{"vae", "missing.safetensors"}});
  EXPECT_EQ(StartErr(st).Code, "MODEL_FILE_MISSING");
  EXPECT_EQ(StartErr(st).Message, "-vae model not found");

  ModelInfo gone = Model();
  gone.InstallPath = (dir_ / "nowhere").string();
  st = rt_->StartModel(base::Context(), gone, 1, json::object());
  EXPECT_EQ(StartErr(st).Code, "MODEL_PATH_MISSING");
  EXPECT_EQ(StartErr(st).Detail["path"], gone.InstallPath);

  // Done last, because the file is not put back and the two cases above are meant to fail with the
  // executable in place.
  fs::remove(fake_.exe);
  st = rt_->StartModel(base::Context(), Model(), 1, json::object());
  EXPECT_EQ(StartErr(st).Code, "EXECUTABLE_MISSING");
  EXPECT_EQ(StartErr(st).Message, "sd-server.exe not found");
  // No start record exists, so none of the three failures came from a child that ran and was then
  // ended.
  EXPECT_TRUE(fake_.Records("start").empty());
}

}  // namespace
}  // namespace brindell::runtime::sd_cpp
