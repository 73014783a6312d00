// Test helpers of the runtime base and its kinds: a kind with no models of
// its own, runtime and model manifests for this host, a fake machine whose
// vendor and AI-cache answer each runtime is handed, a logger that keeps its
// records, and a runtime over a temporary models folder (zip archives made
// in memory come from zip/test_util.h).
#pragma once

#include "logger/logger.h"
#include "manifest/platform.h"
#include "runtime/base_runtime.h"
#include "runtime/contract/vendor.h"
#include "zip/test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    deps.processor_limit = [] { return 0; };  // every processor of the machine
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



struct LoggedRecord {
  logger::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;  // text attributes only
};

class KeepingHandler : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    LoggedRecord rec{r.level, r.message, {}};
    for (const auto& a : r.attrs) {
      if (auto* s = std::get_if<std::string>(&a.value)) rec.attrs[a.key] = *s;
    }
    std::lock_guard lock(records_mu_);
    records_.push_back(std::move(rec));
  }
  std::vector<LoggedRecord> With(std::string_view message) {
    std::lock_guard lock(records_mu_);
    std::vector<LoggedRecord> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex records_mu_;  // guards records_
  std::vector<LoggedRecord> records_;
};

using Downloads = std::map<std::string, std::vector<manifest::DownloadSource>>;

inline manifest::DownloadSource File(std::string name, std::optional<std::int64_t> size, std::string url = "") {
  manifest::DownloadSource d;
  d.url = std::move(url);
  d.file_name = std::move(name);
  d.file_size = size;
  return d;
}

// A model for this host and vendor with the given downloads; a windows entry
// with other files sits first so that matching really picks the host's.
inline manifest::ModelManifest HostModel(std::string name, Downloads downloads, std::string vendor = "cpu",
                                         std::vector<std::string> engines = {"llama.cpp"}) {
  manifest::ModelManifest m;
  m.name = std::move(name);
  m.version = "1.0";
  m.type = "text-generation";
  m.author = "Acme";
  m.display_name = manifest::LocalizedText{{"en", "Display"}};
  auto p = manifest::CurrentPlatform();
  manifest::ModelArchitecture other;
  other.os = p.os == "windows" ? "darwin" : "windows";
  other.arch = "amd64";
  manifest::ModelXPU ox;
  ox.vendor = "all";
  ox.inference_engines = engines;
  ox.downloads = Downloads{{"model_scope", {File("windows-only.bin", 7, "http://127.0.0.1:1/w")}}};
  other.xpus = std::vector<manifest::ModelXPU>{ox};
  manifest::ModelArchitecture host;
  host.os = p.os;
  host.arch = p.arch;
  manifest::ModelXPU x;
  x.vendor = std::move(vendor);
  x.inference_engines = std::move(engines);
  x.downloads = std::move(downloads);
  host.xpus = std::vector<manifest::ModelXPU>{x};
  m.architectures = std::vector<manifest::ModelArchitecture>{other, host};
  return m;
}

inline void WriteBytes(const std::filesystem::path& p, std::size_t n, char fill = 'x') {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, fill);
}

// A temporary root with "models" and "runtimes", and runtimes over it.
class ModelsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("brindell_models_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(models_dir());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path models_dir() const { return root_ / "models"; }
  // <models>/<folder>/<host os>/<host arch>/<vendor>
  std::filesystem::path HostDir(const std::string& folder, const std::string& vendor = "cpu") const {
    auto p = manifest::CurrentPlatform();
    return models_dir() / folder / p.os / p.arch / vendor;
  }

  std::unique_ptr<BaseRuntime> Make(std::vector<manifest::ModelManifest> models,
                                    std::shared_ptr<downloader::HTTPDownloader> dl = nullptr,
                                    std::string kind = "llama.cpp",
                                    std::shared_ptr<downloader::DownloadSourceSelector> selector = nullptr) {
    auto args = Args((root_ / "runtimes").string(), HostManifest("rt", {}), std::move(kind));
    args.model_manifests = std::move(models);
    args.storage.ModelsDir = models_dir().string();
    args.deps.logger = log_;
    args.deps.downloader = std::move(dl);
    args.deps.source_selector = std::move(selector);
    args.deps.remove_model_entry = remove_model_entry_;
    return std::make_unique<BaseRuntime>(std::move(args));
  }

  std::filesystem::path root_;
  ModelEntryRemover remove_model_entry_;  // empty: the file system's
  std::shared_ptr<KeepingHandler> handler_ = std::make_shared<KeepingHandler>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(handler_);
};

}  // namespace brindell::runtime::testutil
