/*
 * These tests run a ComfyUIRuntime against a scripted fake engine that starts as a real child
 * process, so pids, signals and process groups are the system's own. A test edits script_ first
 * and then calls Make, which writes the script to disk and builds the runtime; an edit made later
 * needs another WriteScript before the next start. What the server saw is read back from its
 * record file through Records and ServerPid. The later tests use a derived fixture that serves
 * files over HTTP, and check where an install places them and what an uninstall deletes.
 */
#include <signal.h>

#include "platform/process/process.h"
#include "runtime/comfyui/test_util.h"
#include "runtime/contract/health.h"
#include "testing/http/fake_server.h"
#include "utils/env/env.h"
#include "zip/test_util.h"

namespace brindell::runtime::comfyui {
namespace {

using runtime::testutil::Downloads;
using runtime::testutil::File;

// A manifest of this kind for the host whose files map as paths says.
manifest::ModelManifest ComfyModel(const std::string& name, Downloads downloads, json paths) {
  auto m = runtime::testutil::HostModel(name, std::move(downloads), "cpu", {"comfyui"});
  m.type = "image-generation";
  // Null paths leave the manifest without the mapping parameter, so its files fall to the
  // "checkpoints" folder.
  if (!paths.is_null()) m.parameters = json{{"comfyui_model_paths", std::move(paths)}};
  return m;
}

TEST_F(ComfyUITest, StartWritesTheModelPathsAndRunsThePackagePythonUntilSystemStatsAnswers) {
  Make();
  const int port = StartModel("sdxl", {{"checkpoint_name", "sdxl.safetensors"}, {"steps", 30}});

  const std::string yaml = (install_ / "ComfyUI" / "extra_model_paths.yaml").string();
  auto written = base::ReadFile(yaml);
  ASSERT_TRUE(written);
  // The text is compared whole, so the order of the folders, the four-space indent and the final
  // newline all count.
  EXPECT_EQ(*written,
            "brindell:\n    base_path: " + models_root().string() +
                "\n    checkpoints: checkpoints\n    vae: vae\n    loras: loras\n    clip: clip\n"
                "    clip_vision: clip_vision\n    controlnet: controlnet\n    upscale_models: upscale_models\n"
                "    embeddings: embeddings\n    diffusion_models: diffusion_models\n    configs: configs\n");
  for (std::string_view d : kModelSubDirs) EXPECT_TRUE(fs::is_directory(models_root() / d)) << d;

  auto starts = Records("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["executable"], python_.string());
  // The -s flag keeps the user's own site-packages off the interpreter's path, so the package runs
  // with its bundled modules. The last argument must be the same file that was read above, or the
  // server would not find the models tree.
  EXPECT_EQ(starts[0]["args"],
            json({"-s", (install_ / "ComfyUI" / "main.py").string(), "--listen", "127.0.0.1", "--port",
                  std::to_string(port), "--disable-auto-launch", "--extra-model-paths-config", yaml}));
  EXPECT_EQ(starts[0]["cwd"], install_.string());
  // Equality rather than containment: a variable too many in the child's environment fails here as
  // well as one too few.
  EXPECT_EQ(starts[0]["env"], json(utils::env::GetMustEnvs()));
  // One request in the whole start; the scripted reply lists of other tests count on this.
  EXPECT_EQ(Records("request", "/system_stats").size(), 1u);
  // The server leads a process group of its own, which ends with its handle.
  const pid_t pid = ServerPid();
  EXPECT_EQ(::getpgid(pid), pid);

  auto rec = rt_->RunRecord("sdxl");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Port, port);
  EXPECT_EQ(rec->RunStatus, "running");
  EXPECT_EQ(rec->InferenceEngine, "comfyui");
  EXPECT_EQ(rec->Options, json({{"checkpoint_name", "sdxl.safetensors"}, {"steps", 30}}));
  EXPECT_EQ(rt_->Status(), "running");
  EXPECT_EQ(rt_->ActiveModel(), "sdxl");
}

TEST_F(ComfyUITest, ASecondModelSharesTheServerAndTheLastStopEndsIt) {
  Make();
  const int port = StartModel("a");
  const pid_t pid = ServerPid();
  // The port offered here is only a proposal: b joins the running server, and its record must show
  // the port a was started on.
  const int other_port = StartModel("b");
  EXPECT_EQ(Records("start").size(), 1u);
  EXPECT_EQ(rt_->RunRecord("b")->Port, port);
  // Guards the check above, which would prove nothing if both starts had been offered the same
  // port.
  EXPECT_NE(other_port, port);
  EXPECT_EQ(rt_->ActiveModel(), "b");

  ASSERT_TRUE(rt_->StopModel(base::Context(), "b"));
  EXPECT_TRUE(ProcessRunning(pid));
  // Stopping the active model hands the role back to one that is still started.
  EXPECT_EQ(rt_->ActiveModel(), "a");
  EXPECT_EQ(rt_->Port(), port);

  ASSERT_TRUE(rt_->StopModel(base::Context(), "a"));
  EXPECT_TRUE(testkit::Eventually([&] { return !ProcessRunning(pid); }));
  EXPECT_EQ(rt_->Port(), 0);
  EXPECT_EQ(rt_->ActiveModel(), "");
  EXPECT_EQ(rt_->Status(), "stopped");

  // The next start brings a fresh server up.
  StartModel("a");
  // The record file is kept across servers, so the count is the first start plus this one.
  EXPECT_EQ(Records("start").size(), 2u);
}

TEST_F(ComfyUITest, FailedStartsEndTheServerAndCarryTheirCodes) {
  // An empty detail_key skips the detail check; a key with an empty detail asks only that the key
  // is present, as with the paths, which differ from run to run.
  struct Case {
    std::string name;
    std::function<void(ComfyUITest&)> setup;
    std::string code, message;
    std::string detail_key, detail;
  };
  const std::vector<Case> cases = {
      {"not ready",
       [](ComfyUITest& t) {
         t.Replies("GET", "/system_stats") = json::array({{{"status", 503}, {"body", "busy"}}});
       },
       "STARTUP_TIMEOUT", "ComfyUI health check returned non-200", "status_code", "503"},
      {"exits",
       [](ComfyUITest& t) {
         // The load delay keeps the port closed for two seconds while the process exits at once,
         // so the start has to notice the exit itself and not a server that was briefly ready.
         t.script_["exit"] = {{"after_ms", 0}, {"code", 3}};
         t.script_["load_delay_ms"] = 2000;
       },
       "PROCESS_EXITED", "ComfyUI process exited unexpectedly", "", ""},
      {"no python", [](ComfyUITest& t) { fs::remove(t.python_); }, "EXECUTABLE_MISSING", "python.exe not found", "path",
       ""},
      {"no main.py", [](ComfyUITest& t) { fs::remove(t.install_ / "ComfyUI" / "main.py"); }, "EXECUTABLE_MISSING",
       "ComfyUI main.py not found", "path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round undoes the one before: the script is read afresh to drop its edits, and the
    // removed interpreter or main.py is put back.
    script_ = json::parse(std::ifstream(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "comfyui.json"));
    // Without this, ServerPid would return the pid of an earlier round in the cases where no
    // server is launched.
    fs::remove(record_);
    // Copied only when missing, since copy_file throws if the target exists.
    if (!fs::exists(python_)) fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", python_);
    std::ofstream(install_ / "ComfyUI" / "main.py") << "# ComfyUI\n";
    // Runs before Make, which writes script_ to disk; a later edit would not reach the fake.
    c.setup(*this);
    Make();
    auto st = rt_->StartModel(base::Context(), Model("m"), testkit::FreeLoopbackPort(), json::object());
    auto e = StartErr(st);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    if (!c.detail_key.empty()) {
      ASSERT_TRUE(e->Detail.contains(c.detail_key));
      if (!c.detail.empty()) {
        EXPECT_EQ(e->Detail[c.detail_key], c.detail);
      }
    }
    // The cases with a missing file launch nothing and give pid 0, so only a server that did start
    // is awaited.
    if (pid_t pid = ServerPid(); pid > 0) {
      EXPECT_TRUE(testkit::Eventually([&] { return !ProcessRunning(pid); }));
    }
    EXPECT_EQ(rt_->Port(), 0);
    EXPECT_FALSE(rt_->RunRecord("m"));
    rt_.reset();
  }
}

TEST_F(ComfyUITest, StartChecksTheInstallFirstAndHonoursItsContext) {
  Make();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(StartCode(rt_->StartModel(ctx, Model("m"), 1, json::object())), "CONTEXT_CANCELED");

  script_["load_delay_ms"] = 5000;
  // Make has already written the script, so the new delay must be written again before the next
  // start.
  WriteScript();
  auto [slow, stop] = base::WithCancel(base::Context());
  // Cancelled once the server runs and while it has not opened its port.
  std::jthread canceller([this, &stop] {
    (void)testkit::Eventually([this] { return ServerPid() > 0; });
    // The lambda holds stop by reference. The thread is declared after it and so is joined before
    // it is destroyed.
    stop();
  });
  // This call blocks until the start ends, which is why the cancel has to come from another
  // thread.
  auto st = rt_->StartModel(slow, Model("m"), testkit::FreeLoopbackPort(), json::object());
  EXPECT_EQ(StartCode(st), "CONTEXT_CANCELED");
  const pid_t pid = ServerPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testkit::Eventually([&] { return !ProcessRunning(pid); }));

  // The folder goes while the runtime still holds it as installed, which gives
  // RUNTIME_PATH_MISSING. Once the install state is refreshed, the same call gives
  // RUNTIME_NOT_INSTALLED instead.
  fs::remove_all(install_);
  auto missing = StartErr(rt_->StartModel(base::Context(), Model("m"), 1, json::object()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Code, "RUNTIME_PATH_MISSING");
  EXPECT_EQ(rt_->GetInfo().InstallStatus, "error");

  rt_->RefreshInstallState();  // no version folder is left now
  EXPECT_EQ(StartCode(rt_->StartModel(base::Context(), Model("m"), 1, json::object())), "RUNTIME_NOT_INSTALLED");
}

TEST_F(ComfyUITest, HealthMarksEveryModelWhenTheServerFailsOrDies) {
  // The replies are used in order: the start of a takes the first, the failing check the 500, the
  // recovering check the third. Starting b must send no request, or it would use up the 500.
  Replies("GET", "/system_stats") =
      json::array({{{"json", json::object()}}, {{"status", 500}, {"body", "x"}}, {{"json", json::object()}}});
  Make();
  EXPECT_TRUE(rt_->CheckHealth());  // no server yet
  StartModel("a");
  StartModel("b");

  auto bad = rt_->CheckHealth();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "a,b: ComfyUI health check returned status 500");
  EXPECT_EQ(rt_->RunRecord("a")->RunStatus, "error");
  EXPECT_EQ(rt_->Status(), "error");

  // One good answer clears the error from the records of all started models, not just the active
  // one.
  ASSERT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->RunRecord("b")->RunStatus, "running");
  EXPECT_EQ(rt_->RunRecord("b")->HealthError, "");

  ASSERT_EQ(::kill(ServerPid(), SIGKILL), 0);
  // The process must be gone before the check, which could otherwise still find it alive and probe
  // it.
  ASSERT_TRUE(testkit::Eventually([&] { return !ProcessRunning(ServerPid()); }));
  auto dead = rt_->CheckHealth();
  ASSERT_FALSE(dead);
  const auto* he = base::As<RuntimeHealthError>(dead.error());
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->Models, (std::vector<std::string>{"a", "b"}));
  // Err holds the bare cause; the "a,b: " prefix appears only in the message of the whole error.
  EXPECT_EQ(he->Err.message(), "ComfyUI process exited");
  EXPECT_EQ(rt_->RunRecord("a")->HealthError, "ComfyUI process exited");
  // Dead until a start or the last stop: later checks do not probe.
  const auto stats = Records("request", "/system_stats").size();
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(Records("request", "/system_stats").size(), stats);

  // A start after the death brings a new server up.
  StartModel("c");
  EXPECT_EQ(Records("start").size(), 2u);
}

TEST_F(ComfyUITest, ListingReadsTheMappedFilesAndShowsOnlyStartedModelsRunning) {
  // The entry "n" maps to a number and not a folder name. It must be ignored, since "full" is
  // expected to list as installed without such a file.
  Make({ComfyModel("full", {}, {{"full.safetensors", "checkpoints"}, {"full_vae.pt", "vae"}, {"n", 1}}),
        ComfyModel("partial", {}, {{"p.safetensors", "checkpoints"}, {"p_clip.bin", "clip"}}),
        ComfyModel("unmapped", {}, nullptr)});
  runtime::testutil::WriteBytes(models_root() / "checkpoints" / "full.safetensors", 3);
  runtime::testutil::WriteBytes(models_root() / "vae" / "full_vae.pt", 3);
  runtime::testutil::WriteBytes(models_root() / "checkpoints" / "p.safetensors", 3);
  const int port = StartModel("full");

  auto list = rt_->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, ModelInfo> by;
  for (auto& m : *list) by[m.Name] = m;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["full"].Status, "installed");
  EXPECT_EQ(by["full"].InstallPath, models_root().string());
  EXPECT_EQ(by["full"].RuntimeInfo.RunStatus, "running");
  EXPECT_EQ(by["full"].RuntimeInfo.Port, port);
  // One of the two mapped files is present, and that is not enough: a model counts as installed
  // only with all of them.
  EXPECT_EQ(by["partial"].Status, "uninstalled");
  EXPECT_EQ(by["partial"].InstallPath, "");
  EXPECT_EQ(by["partial"].RuntimeInfo.RunStatus, "stopped");
  EXPECT_EQ(by["partial"].RuntimeInfo.Port, 0);
  EXPECT_EQ(by["unmapped"].RuntimeInfo.RunStatus, "stopped");
}

class ComfyUIInstallTest : public ComfyUITest {
 protected:
  // An empty file_name gives a source without a name, for which the runtime has to make one up.
  manifest::DownloadSource Serve(const std::string& path, const std::string& data, std::string file_name) {
    server_.ServeBytes(path, fs::path(path).filename().string(), data);
    return File(std::move(file_name), static_cast<std::int64_t>(data.size()), server_.URL(path));
  }
  testkit::FakeServer server_;
};

TEST_F(ComfyUIInstallTest, PlacesFilesByTheirMappingWithPlaceholdersAndArchives) {
  const std::string zip = zip::testutil::MakeZip({{"inner/text_encoder.bin", "enc"}});
  auto unnamed = Serve("/files/weights.safetensors", "unnamed", "");
  auto unnamed_plain = Serve("/files/weights", "plain", "");
  // Names for unnamed files come from the model, the zero-based position and the extension in the
  // URL: the third source becomes "m_2.safetensors", and the fourth, with no extension, "m_3".
  Downloads d{{"model_scope",
               {Serve("/files/ckpt.bin", "ckpt", "model.safetensors"), File("vae.pt", 0), unnamed, unnamed_plain,
                Serve("/files/bundle.ZIP", zip, "bundle.ZIP")}}};
  // The mapping is looked up by the generated name too, so "m_2.safetensors" lands in
  // diffusion_models, while "m_3" has no entry and goes to checkpoints.
  auto m = ComfyModel("m", d, {{"vae.pt", "vae"}, {"m_2.safetensors", "diffusion_models"}, {"bundle.ZIP", "clip"}});
  Make({m});
  std::vector<double> percents;
  ASSERT_TRUE(rt_->InstallModel(base::Context(), m, [&](double p, double) { percents.push_back(p); }));

  EXPECT_EQ(*base::ReadFile((models_root() / "checkpoints" / "model.safetensors").string()), "ckpt");
  // A source of size 0 has no URL and is made as an empty file without a download.
  EXPECT_EQ(fs::file_size(models_root() / "vae" / "vae.pt"), 0u);
  EXPECT_EQ(*base::ReadFile((models_root() / "diffusion_models" / "m_2.safetensors").string()), "unnamed");
  EXPECT_EQ(*base::ReadFile((models_root() / "checkpoints" / "m_3").string()), "plain");
  // The archive is unpacked into its own mapped folder with its inner path kept; the upper-case
  // extension must be recognised too.
  EXPECT_EQ(*base::ReadFile((models_root() / "clip" / "inner" / "text_encoder.bin").string()), "enc");
  EXPECT_FALSE(fs::exists(models_root() / "clip" / "bundle.ZIP"));
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);

  // The archive it names is gone after extraction, so the model lists as not installed.
  auto list = rt_->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Status, "uninstalled");

  runtime::testutil::WriteBytes(models_root() / "vae" / "vae.pt.downloading", 2);
  ASSERT_TRUE(rt_->UnInstallModel(base::Context(), Model("m")));
  EXPECT_FALSE(fs::exists(models_root() / "vae" / "vae.pt"));
  EXPECT_FALSE(fs::exists(models_root() / "vae" / "vae.pt.downloading"));
  EXPECT_FALSE(fs::exists(models_root() / "diffusion_models" / "m_2.safetensors"));
  EXPECT_TRUE(fs::exists(models_root() / "checkpoints" / "model.safetensors"));  // not in the table

  auto unknown = rt_->UnInstallModel(base::Context(), Model("other"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "model manifest not found: other");
}

TEST_F(ComfyUIInstallTest, RefusesManifestPathsThatLeaveTheModelsTree) {
  struct Case {
    std::string file;
    json paths;
  };
  // From models/comfyui, "../../outside" leads to outside in the test folder. The second case has
  // no mapping, so it starts from checkpoints, one level deeper, and leads to outside in the
  // models folder. The two checks at the end of the loop cover one each.
  const Case cases[] = {
      {"x.bin", {{"x.bin", "../../outside"}}},
      {"../../outside/x.bin", {}},
      {"/tmp/x.bin", {{"/tmp/x.bin", "checkpoints"}}},
  };
  Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Size 0 makes the file a placeholder, which would be written without any download if the path
    // were accepted.
    auto m = ComfyModel("m", {{"model_scope", {File(c.file, 0)}}}, c.paths);
    auto st = rt_->InstallModel(base::Context(), m, nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("invalid ComfyUI model file path"), std::string::npos) << st.error().message();
    EXPECT_FALSE(fs::exists(models_dir() / "outside"));
    EXPECT_FALSE(fs::exists(dir_ / "outside"));
  }

  // Uninstalling such a manifest deletes nothing outside either.
  runtime::testutil::WriteBytes(dir_ / "victim.bin", 1);
  // From models/comfyui, "../.." is the test folder itself, so the entry points exactly at
  // victim.bin.
  auto evil = ComfyModel("evil", {}, {{"victim.bin", "../.."}});
  Make({evil});
  // The uninstall succeeds all the same: the entry is passed over and not reported as an error.
  ASSERT_TRUE(rt_->UnInstallModel(base::Context(), Model("evil")));
  EXPECT_TRUE(fs::exists(dir_ / "victim.bin"));
}

TEST_F(ComfyUIInstallTest, AModelOfPlaceholdersOnlyWritesThemAndFailsAsTheDownloaderDoes) {
  auto m = ComfyModel("m", {{"model_scope", {File("empty.safetensors", 0)}}}, nullptr);
  Make({m});
  auto st = rt_->InstallModel(base::Context(), m, nullptr);
  ASSERT_FALSE(st);
  // The placeholder is written before the error is returned, and it stays on disk after the failed
  // install.
  EXPECT_TRUE(fs::exists(models_root() / "checkpoints" / "empty.safetensors"));
  // The text says that the task list is empty: with placeholders only, nothing is left to
  // download.
  EXPECT_EQ(st.error().message(), "任务列表为空");
}

}  // namespace
}  // namespace brindell::runtime::comfyui
