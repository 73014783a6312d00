// The fixture of the sherpa-onnx tests: an installed package whose one-shot
// tools are small shell programs that record their arguments and answer as
// the files beside them say, and whose streaming server is the engine fake;
// three registered-able models with their files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text/json.h"
#include "manifest/platform.h"
#include "runtime/contract/health.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "runtime/sherpa_onnx/runtime.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/fake_engine.h"

namespace brindell::runtime::sherpa_onnx {

using base::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Null means that the start succeeded, so ASSERT_TRUE(StartErr(st)) asserts a failure. The tests
// keep the status in a variable for as long as they use the pointer.
inline const StartModelError* StartErr(const base::Status& st) { return st ? nullptr : AsStartModelError(st.error()); }

// A one-shot tool: its arguments go NUL-separated to "<tool>.args" and its
// pid to "<tool>.pid"; it prints "<tool>.stdout" and "<tool>.stderr", copies
// "<tool>.wav" to the path of --output-filename, sleeps "<tool>.sleep"
// seconds and exits with "<tool>.code".
inline constexpr const char* kFakeTool = R"sh(#!/bin/sh
me="$0"
printf '%s\0' "$@" > "$me.args"
echo $$ > "$me.pid"
for a in "$@"; do
  case "$a" in --output-filename=*) [ -f "$me.wav" ] && cat "$me.wav" > "${a#--output-filename=}";; esac
done
[ -f "$me.stdout" ] && cat "$me.stdout"
[ -f "$me.stderr" ] && cat "$me.stderr" >&2
[ -f "$me.sleep" ] && sleep "$(cat "$me.sleep")"
code=0
[ -f "$me.code" ] && code=$(cat "$me.code")
exit "$code"
)sh";

// SetUp lays out files but creates no runtime: rt_ is null until the test calls Build, which
// leaves room to change the tree first. Calling Build again replaces rt_.
class SherpaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart. Process ids
    // are reused, so a leftover folder of the same name is removed first.
    dir_ = fs::temp_directory_path() /
           fmt::format("sherpa_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto p = manifest::CurrentPlatform();
    // The cpu and 1.0.0 parts must agree with the manifest that Build makes, or the runtime would
    // not find this folder as its installed package.
    install_ = dir_ / "runtimes" / "sherpa-onnx" / p.os / p.arch / "cpu" / "1.0.0";
    bin_ = install_ / "sherpa-onnx-v1" / "bin";
    fs::create_directories(bin_);
    for (std::string_view tool : {kOfflineASRTool, kStreamingASRTool, kTTSTool}) {
      fs::path path = bin_ / tool;
      std::ofstream(path) << kFakeTool;
      fs::permissions(path, fs::perms::owner_all);
    }
    server_ = bin_ / kStreamingServerTool;
    // A copy of its own gives each test's server a distinct path, which is what Servers searches
    // by, so servers of other tests are not counted.
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", server_);
    record_ = dir_ / "server.jsonl";
    // Written even without extra settings, because the script also tells the fake where to record
    // its launches.
    ServerScript(Json::object());

    // The models' files.
    for (std::string f :
         {"para/p/model.onnx", "para/p/tokens.txt", "stream/s/encoder.onnx", "stream/s/decoder.onnx",
          "stream/s/joiner.onnx", "stream/s/tokens.txt", "speech/v/model.onnx", "speech/v/tokens.txt"}) {
      // One byte per file is enough, as the fake tools do not read the models and the start checks
      // pass on such files.
      fs::create_directories((dir_ / "models" / f).parent_path());
      std::ofstream(dir_ / "models" / f) << "x";
    }
    // The speech model's vits-data-dir names a folder and not a file; it may be empty.
    fs::create_directories(dir_ / "models" / "speech" / "v" / "espeak-ng-data");
  }
  void TearDown() override {
    // The runtime is released before its files are deleted. The error code keeps a failed removal
    // from throwing out of the teardown.
    rt_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Replaces the whole script, so settings from an earlier call are gone: a test that set exit and
  // then passes just load_delay_ms gets a server that no longer exits. Call it before the start it
  // is meant for.
  void ServerScript(Json extra) {
    Json script = {{"record", record_.string()}};
    // Copied after the default, so a record key in extra would win over the fixture's own path,
    // and ServerStarts would then find nothing.
    for (auto& [k, v] : extra.items()) script[k] = v;
    ASSERT_TRUE(base::WriteFileAtomic(server_.string() + ".fake-engine.json", script.dump()));
  }

  // A name other than para or stream gets the speech parameters. The value is built anew on each
  // call, so a test may edit what it receives.
  static Json Params(const std::string& name) {
    if (name == "para") {
      return {{"sherpa_task", "asr_offline"},
              {"sample_rate", 16000},
              {"language", "zh"},
              {"audio_format", "wav"},
              {"provider", "cpu"},
              {"sherpa_files", {{"tokens", "p/tokens.txt"}, {"paraformer", "p/model.onnx"}}},
              {"sherpa_args", {{"num-threads", 2}, {"model-type", "paraformer"}}}};
    }
    if (name == "stream") {
      return {{"sherpa_task", "asr_streaming"},
              {"sample_rate", 16000},
              {"language", "zh"},
              {"audio_format", "pcm16"},
              {"sherpa_files",
               {{"tokens", "s/tokens.txt"},
                {"encoder", "s/encoder.onnx"},
                {"decoder", "s/decoder.onnx"},
                {"joiner", "s/joiner.onnx"}}},
              {"sherpa_args", {{"num-threads", 2}}}};
    }
    return {{"sherpa_task", "tts"},
            {"sample_rate", 22050},
            {"language", "zh,en"},
            {"audio_format", "wav"},
            {"sherpa_files",
             {{"vits-model", "v/model.onnx"}, {"vits-tokens", "v/tokens.txt"}, {"vits-data-dir", "v/espeak-ng-data"}}},
            {"sherpa_args", {{"num-threads", 2}, {"sid", 3}}}};
  }

  // With installed false the manifest lists no versions, which is how a test gets a runtime
  // without a package. The listed URL cannot be resolved; it is the folder from SetUp that makes
  // the package count as installed.
  void Build(bool installed = true) {
    std::vector<manifest::XPUVersion> versions;
    if (installed) versions.push_back(testutil::Version("1.0.0", "https://example.invalid/s.tar.bz2", "ab"));
    auto m = testutil::HostManifest("sherpa-onnx", versions);
    auto args = testutil::Args((dir_ / "runtimes").string(), m, "sherpa-onnx");
    for (std::string name : {"para", "stream", "speech"}) {
      auto model = testutil::HostModel(name, {}, "cpu", {"sherpa-onnx"});
      model.type = name == "speech" ? "tts" : "asr";
      model.parameters = Params(name);
      args.model_manifests.push_back(model);
    }
    args.storage.ModelsDir = (dir_ / "models").string();
    args.deps.log_dir = (dir_ / "logs").string();
    auto created = CreateInitializedRuntime(std::move(args), SherpaOnnxRuntimeBuilder());
    ASSERT_TRUE(created) << created.error().message();
    // The factory hands back a more general pointer, while the tests need the concrete class for
    // calls such as SetTimings and findExecutable.
    rt_ = std::dynamic_pointer_cast<SherpaOnnxRuntime>(*created);
    ASSERT_TRUE(rt_);
    SherpaOnnxTimings t;
    // Ten seconds leave a slow machine time to bring up the fake; tests of the time-out set a
    // shorter limit after Build.
    t.ready_limit = 10s;
    t.ready_step = 100ms;
    rt_->SetTimings(t);
  }

  // Carries the same type and parameters as the manifest entry in Build, plus the folder, so a
  // test can alter one field and pass the result to StartModel directly.
  ModelInfo Model(const std::string& name) {
    ModelInfo m;
    m.Name = name;
    m.Type = name == "speech" ? "tts" : "asr";
    m.InstallPath = (dir_ / "models" / name).string();
    m.InferenceEngines = {"sherpa-onnx"};
    m.Parameters = Params(name);
    return m;
  }
  base::Status StartNamed(const std::string& name, int port) {
    return rt_->StartModel(base::Context(), Model(name), port, Json::object());
  }

  // What a tool was last run with, and its steering files.
  std::vector<std::string> ToolArgs(std::string_view tool) {
    auto text = base::ReadFile(bin_ / (std::string(tool) + ".args"));
    std::vector<std::string> out;
    if (!text) return out;
    std::string cur;
    for (char c : *text) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
  // The file stays until it is overwritten, so it steers all later runs of that tool in the test.
  void Steer(std::string_view tool, std::string_view what, std::string_view content) {
    ASSERT_TRUE(base::WriteFileAtomic(bin_ / (std::string(tool) + "." + std::string(what)), content));
  }
  // Zero means that the tool has not run. Check for it before sending a signal, because kill takes
  // 0 as the caller's own process group.
  int ToolPid(std::string_view tool) {
    auto text = base::ReadFile(bin_ / (std::string(tool) + ".pid"));
    return text ? std::atoi(text->c_str()) : 0;
  }

  // The record holds one JSON object per line. Other events are skipped, and launches come back in
  // file order, including those whose server has since ended.
  std::vector<Json> ServerStarts() {
    std::vector<Json> out;
    auto text = base::ReadFile(record_);
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json e = Json::parse(line);
      if (e.value("event", "") == "start") out.push_back(e);
    }
    return out;
  }
  // The live (not zombie) streaming servers.
  std::vector<pid_t> Servers() {
    return testkit::ProcessesRunning(server_);
  }

  // The other four paths lie below dir_, so removing that one folder clears up everything a test
  // wrote through them.
  fs::path dir_, install_, bin_, server_, record_;
  std::shared_ptr<SherpaOnnxRuntime> rt_;
};

}  // namespace brindell::runtime::sherpa_onnx
