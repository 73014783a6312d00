// Test helpers for the runtime base: a kind with no models of its own,
// runtime manifests for this host, and a fake machine whose vendor and
// AI-cache answer each runtime is handed (zip archives made in memory come
// from zip/test_util.h).
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manifest/platform.h"
#include "runtime/base_runtime.h"
#include "runtime/vendor.h"
#include "zip/test_util.h"

namespace brindell::runtime::testutil {

using zip::testutil::MakeZip;
using zip::testutil::ZipItem;

// A kind that answers only what the base does not.
class TestKind : public BaseRuntime {
 public:
  using BaseRuntime::BaseRuntime;
  base::Status AfterInstallModel(const base::Context&, const manifest::ModelManifest&) override { return base::Ok(); }
  base::Status AfterMigrate(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Status AfterMigrateModel(const base::Context&, const std::string&, const std::string&) override {
    return base::Ok();
  }
  base::Status AfterUnInstallModel(const base::Context&, const ModelInfo&) override { return base::Ok(); }
  base::Status CancelModelDownload(const base::Context&, const std::string&) override { return base::Ok(); }
  base::Result<ModelInfo> GetModelInfo(const std::string&) override { return base::Err("no models"); }
  base::Status InstallModel(const base::Context&, const manifest::ModelManifest&, ModelDownloadProgressFunc) override {
    return base::Ok();
  }
  base::Result<std::vector<ModelInfo>> ListModels(const base::Context&, const ModelFilter&) override {
    return std::vector<ModelInfo>{};
  }
  void TriggerModelRefresh() override { refreshes++; }
  base::Status UnInstallModel(const base::Context&, const ModelInfo&) override { return base::Ok(); }

  using BaseRuntime::currentPlatformRuntimeVersions;
  using BaseRuntime::runtimeVersionForVersion;
  using BaseRuntime::SetLastHealthCheck;
  using BaseRuntime::SetPids;
  using BaseRuntime::SetStartTime;
  using BaseRuntime::SetStatus;
  std::atomic<int> refreshes{0};
};

// A kind with a variant filter that records what it was asked.
class FilteredKind : public TestKind, public RuntimeVariantCapabilityFilter {
 public:
  using TestKind::TestKind;
  bool IsRuntimeVariantEnabled(const std::string& id) override {
    std::lock_guard lock(asked_mu);
    asked.push_back(id);
    return allow;
  }
  std::mutex asked_mu;  // guards asked
  std::vector<std::string> asked;
  bool allow = true;
};

inline manifest::XPUVersion Version(std::string version, std::string url, std::string sha, std::string variant = "",
                                    bool manual = false) {
  manifest::XPUVersion v;
  v.version = std::move(version);
  v.downloads.model_scope = std::move(url);
  v.sha_256 = std::move(sha);
  v.variant_id = std::move(variant);
  v.manual_install = manual;
  return v;
}

// A manifest whose versions serve vendor "cpu" on this host; a windows entry
// with other builds sits first so that matching really picks the host's.
inline manifest::RuntimeManifest HostManifest(std::string name, std::vector<manifest::XPUVersion> versions,
                                              std::string vendor = "cpu") {
  manifest::RuntimeManifest m;
  m.name = std::move(name);
  m.description = {{"en", "test runtime"}};
  auto p = manifest::CurrentPlatform();
  manifest::Architecture other;
  other.arch = "amd64";
  other.os = p.os == "windows" ? "darwin" : "windows";
  manifest::XPU ox;
  ox.vendor = "all";
  ox.versions = std::vector<manifest::XPUVersion>{Version("w1", "https://example.invalid/w1.zip", "aa")};
  other.xpus = std::vector<manifest::XPU>{ox};
  manifest::Architecture host;
  host.arch = p.arch;
  host.os = p.os;
  manifest::XPU x;
  x.vendor = std::move(vendor);
  x.versions = std::move(versions);
  host.xpus = std::vector<manifest::XPU>{x};
  m.architectures = std::vector<manifest::Architecture>{other, host};
  return m;
}

// A machine for tests: the vendor and AI-cache answers (the partition, and the
// llama.cpp kind's status of it) the runtimes built with its Deps() see. A test may change them while the runtimes run.
class FakeHost {
 public:
  explicit FakeHost(std::string vendor = "cpu", bool aicache = false) : state_(std::make_shared<State>()) {
    state_->vendor = std::move(vendor);
    state_->aicache = aicache;
  }
  void SetVendor(std::string vendor) {
    std::lock_guard lock(state_->mu);
    state_->vendor = std::move(vendor);
  }
  void SetAICache(bool exists) { state_->aicache = exists; }
  // Probes reading this host; they stay valid after the host is gone.
  RuntimeDeps Deps() const {
    RuntimeDeps deps;
    deps.detect_vendor = [state = state_] {
      std::lock_guard lock(state->mu);
      return state->vendor;
    };
    deps.aicache_exists = [state = state_] { return state->aicache.load(); };
    deps.phison_aicache_status = [state = state_] {
      utils::AICacheInfo info;
      info.Exists = state->aicache.load();
      return info;
    };
    deps.ensure_phison_ada_service = [](const base::Context&, const std::string&, const std::string&) {
      return base::Status(base::Err("no vendor service in tests"));
    };
    return deps;
  }

 private:
  struct State {
    std::mutex mu;  // guards vendor
    std::string vendor;
    std::atomic<bool> aicache{false};
  };
  std::shared_ptr<State> state_;
};

inline BaseRuntimeArgs Args(const std::string& root, manifest::RuntimeManifest m, std::string kind = "test-kind",
                            const FakeHost& host = FakeHost()) {
  BaseRuntimeArgs a;
  a.kind = std::move(kind);
  a.root = root;
  a.runtime_manifest = std::move(m);
  a.storage.RuntimesDir = root;
  a.deps = host.Deps();
  return a;
}

}  // namespace brindell::runtime::testutil
