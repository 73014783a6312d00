// Test helpers for the runtime base: a kind with no models of its own,
// runtime manifests for this host, zip archives made in memory, and a scoped
// vendor and AI-cache answer.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manifest/platform.h"
#include "runtime/base_runtime.h"
#include "runtime/vendor.h"

namespace brindell::runtime::testutil {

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

inline BaseRuntimeArgs Args(const std::string& root, manifest::RuntimeManifest m, std::string kind = "test-kind") {
  BaseRuntimeArgs a;
  a.kind = std::move(kind);
  a.root = root;
  a.runtime_manifest = std::move(m);
  a.storage.RuntimesDir = root;
  return a;
}

// Sets the detected vendor and the AI-cache answer for one test.
class ScopedHost {
 public:
  explicit ScopedHost(std::string vendor = "cpu", bool aicache = false) {
    prev_vendor_ = SetDetectVendor([vendor] { return vendor; });
    prev_cache_ = SetPhisonAICacheProbe([aicache] { return aicache; });
  }
  ~ScopedHost() {
    SetDetectVendor(prev_vendor_);
    SetPhisonAICacheProbe(prev_cache_);
  }

 private:
  DetectVendorFunc prev_vendor_;
  AICacheExistsFunc prev_cache_;
};

struct ZipItem {
  std::string name;
  std::string data;
  bool dir = false;
  int mode = 0644;
  bool symlink = false;  // data is the link target
};

// A zip archive holding items in order.
inline std::string MakeZip(const std::vector<ZipItem>& items) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    if (it.dir) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else if (it.symlink) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, it.data.c_str());
      archive_entry_set_perm(e, 0777);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, it.mode);
      archive_entry_set_size(e, static_cast<la_int64_t>(it.data.size()));
    }
    archive_write_header(a, e);
    if (!it.dir && !it.symlink) archive_write_data(a, it.data.data(), it.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace brindell::runtime::testutil
