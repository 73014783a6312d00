// Test helper of the meeting feature's live transcription: the native FunASR
// runtime with the engine fake as its server (test binaries only; the
// benchmarks share test_util.h, not this).
#pragma once

#include "base/file.h"
#include "base/json.h"
#include "manifest/platform.h"
#include "runtime/funasr_native/runtime.h"
#include "runtime/test_util.h"
#include "service/meeting/test_util.h"
#include "testing/port.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace brindell::service::meeting::testutil {

// The native FunASR runtime with the engine fake installed as its server,
// serving "funasr-nano" on free loopback ports with a scripted answer to the
// live route, and the inference manager that reports the model running.
class FakeFunAsr {
 public:
  static constexpr const char* kModel = "funasr-nano";
  ~FakeFunAsr() {
    if (rt) (void)rt->StopModel(base::Context(), kModel);
  }
  // Installs and starts it under dir; live_reply is the live route's one reply.
  base::Status Start(const std::filesystem::path& dir, const base::Json& live_reply) {
    namespace fs = std::filesystem;
    dir_ = dir;
    const auto p = manifest::CurrentPlatform();
    const fs::path root = dir / "runtimes";
    const fs::path exe = root / "funasr-native" / p.os / p.arch / "cpu" / "1.0.0" / "bin" /
                         std::string(runtime::funasr_native::kFunAsrServerExecutable);
    fs::create_directories(exe.parent_path());
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe, fs::copy_options::overwrite_existing);
    base::Json script = {
        {"port", {{"arg", "--http-port"}}},
        {"also_listen", {"--ws-port"}},
        {"record", (dir / "requests.jsonl").string()},
        {"routes",
         {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
          {{"method", "POST"}, {"path", "/v1/audio/transcriptions/live"}, {"replies", {live_reply}}}}}};
    if (auto st = base::WriteFileAtomic(exe.string() + ".fake-engine.json", script.dump()); !st) return st;

    auto v = runtime::testutil::Version("1.0.0", "https://example.invalid/funasr.zip", "ab");
    auto m = runtime::testutil::HostManifest("funasr-native", {v}, "cpu");
    auto args = runtime::testutil::Args(root.string(), m, "funasr-native", runtime::testutil::FakeHost("cpu"));
    args.storage.ModelsDir = (dir / "models").string();
    args.deps.log_dir = (dir / "logs").string();
    auto created =
        runtime::CreateInitializedRuntime(std::move(args), runtime::funasr_native::FunAsrNativeRuntimeBuilder());
    if (!created) return tl::unexpected(created.error());
    rt = *created;
    auto* funasr = dynamic_cast<runtime::funasr_native::FunAsrNativeRuntime*>(rt.get());
    runtime::funasr_native::FunAsrTimings t;
    t.startup_limit = std::chrono::seconds(20);
    t.ready_step = std::chrono::milliseconds(50);
    funasr->SetTimings(t);
    runtime::ModelInfo model;
    model.Name = kModel;
    model.Type = "asr";
    model.InferenceEngines = {"funasr-native"};
    model.InstallPath = (dir / "models" / kModel).string();
    fs::create_directories(model.InstallPath);
    models->port = testkit::FreeLoopbackPortPair();
    if (auto st = funasr->StartModel(base::Context(), model, models->port, base::Json{{"enable_vad", false}}); !st) {
      return st;
    }
    models->runtime = rt;
    return base::Ok();
  }
  // The live requests the fake has recorded.
  std::vector<base::Json> LiveRequests() const {
    std::vector<base::Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      base::Json j = base::Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("path", "") == "/v1/audio/transcriptions/live") out.push_back(std::move(j));
    }
    return out;
  }

  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<RunningASRModels> models = std::make_shared<RunningASRModels>();

 private:
  std::filesystem::path dir_;
};

}  // namespace brindell::service::meeting::testutil
