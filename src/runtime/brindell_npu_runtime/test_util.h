// Helpers of the NPU kind's tests: a runtime over a temporary runtimes
// folder, an NPU answer the test sets, an environment of its own, model
// manifests for this host, and the fake server installed as the package's
// executable.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text/json.h"
#include "manifest/platform.h"
#include "runtime/test_util.h"
#include "runtime/brindell_npu_runtime/runtime.h"
#include "testing/common/port.h"
#include "testing/common/temp_dir.h"
#include "utils/gpu/npu.h"

namespace brindell::runtime::brindell_npu_runtime::testutil {

namespace fs = std::filesystem;
using base::Json;

inline utils::gpu::NPUInfo IntelNPU() {
  utils::gpu::NPUInfo n;
  n.Present = true;
  n.Vendor = "intel";
  n.NPURuntimeSupported = true;
  n.Source = "pnp";
  return n;
}

// One NPU entry for this host. provider "" leaves the key out.
inline manifest::ModelXPU NPUEntry(std::string vendor = "intel", std::string provider = "fake", Json extra = {}) {
  manifest::ModelXPU x;
  x.vendor = std::move(vendor);
  x.type = "npu";
  x.inference_engines = {"brindell-npu-runtime"};
  x.parameters = Json::object();
  if (!provider.empty()) x.parameters["npu_runtime_provider"] = provider;
  if (extra.is_object()) {
    for (auto it = extra.begin(); it != extra.end(); ++it) x.parameters[it.key()] = it.value();
  }
  return x;
}

inline manifest::ModelManifest NPUModel(std::string name, std::vector<manifest::ModelXPU> xpus,
                                        std::string type = "text-generation") {
  manifest::ModelManifest m;
  m.name = std::move(name);
  m.type = std::move(type);
  m.version = "1";
  auto p = manifest::CurrentPlatform();
  manifest::ModelArchitecture a;
  a.arch = p.arch;
  a.os = p.os;
  a.xpus = std::move(xpus);
  m.architectures = std::vector<manifest::ModelArchitecture>{a};
  return m;
}

// The runtime manifest of the kind with one build for this host's "intel" NPU.
inline manifest::RuntimeManifest NPURuntimeManifest() {
  return runtime::testutil::HostManifest("brindell-npu-runtime",
                                         {runtime::testutil::Version("0.1.0", "https://example.invalid/npu.zip", "aa")},
                                         "intel");
}

class NPUFixture {
 public:
  NPUFixture() : root_(dir_.path() / "runtimes") {
    fs::create_directories(root_);
    npu_ = std::make_shared<Shared>();
    npu_->info = IntelNPU();
  }

  void SetNPU(utils::gpu::NPUInfo info) {
    std::lock_guard lock(npu_->mu);
    npu_->info = std::move(info);
  }
  void SetEnv(const std::string& name, const std::string& value) {
    std::lock_guard lock(npu_->mu);
    npu_->env[name] = value;
  }

  // The package folder of version 0.1.0 for the "intel" NPU.
  fs::path PackageDir() const {
    auto p = manifest::CurrentPlatform();
    return root_ / "brindell-npu-runtime" / p.os / p.arch / "intel" / "0.1.0";
  }
  // Installs the fake server as the package's executable, with its sidecar.
  void InstallFakeServer(const Json& behaviour = Json::object()) {
    fs::create_directories(PackageDir());
    std::error_code ec;
    fs::remove(PackageDir() / "npu-server", ec);
    fs::create_symlink(fs::path(BRINDELL_TOOLS_DIR) / "fake-npu-server", PackageDir() / "npu-server");
    std::ofstream(PackageDir() / "fake-npu-server.json") << behaviour.dump();
  }

  std::unique_ptr<BrindellNPURuntime> Make(std::vector<manifest::ModelManifest> models, NPURuntimeOptions options = {},
                                           manifest::RuntimeManifest rm = NPURuntimeManifest()) {
    auto args = runtime::testutil::Args(root_.string(), std::move(rm), "brindell-npu-runtime");
    args.model_manifests = std::move(models);
    args.storage.ModelsDir = (dir_.path() / "models").string();
    args.deps.log_dir = (dir_.path() / "logs").string();
    args.deps.detect_npu = [s = npu_] {
      std::lock_guard lock(s->mu);
      return s->info;
    };
    options.env.lookup = [s = npu_](const std::string& name) -> std::optional<std::string> {
      std::lock_guard lock(s->mu);
      auto it = s->env.find(name);
      if (it == s->env.end()) return std::nullopt;
      return it->second;
    };
    options.env.list = [s = npu_] {
      std::lock_guard lock(s->mu);
      std::vector<std::string> out;
      for (const auto& [k, v] : s->env) out.push_back(k + "=" + v);
      return out;
    };
    auto rt = std::make_unique<BrindellNPURuntime>(std::move(args), std::move(options));
    EXPECT_TRUE(InitializeRuntime(*rt));
    return rt;
  }

  const fs::path& root() const { return root_; }
  fs::path dir() const { return dir_.path(); }

 private:
  using TempDir = ::brindell::testkit::TempDir;
  struct Shared {
    std::mutex mu;  // guards info and env
    utils::gpu::NPUInfo info;
    std::map<std::string, std::string> env;
  };
  TempDir dir_;
  fs::path root_;
  std::shared_ptr<Shared> npu_;
};

}  // namespace brindell::runtime::brindell_npu_runtime::testutil
