// Test helpers for model files and the catalogue: a logger that keeps its
// records, model manifests for this host, and a runtime over a temporary
// models folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "manifest/platform.h"
#include "runtime/base_runtime.h"
#include "runtime/base_test_util.h"

namespace brindell::runtime::testutil {

// A copy that owns its strings, so a test can read it after the logging call has returned.
struct LoggedRecord {
  logger::Level level;
  std::string message;
  std::map<std::string, std::string> attrs;  // text attributes only
};

// Records may arrive from one thread while a test reads from another, since Handle and With both
// take the mutex. With hands out copies, so a result stays valid as more records come in.
class KeepingHandler : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    LoggedRecord rec{r.level, r.message, {}};
    for (const auto& a : r.attrs) {
      // get_if yields null for a value of another type, so a numeric attribute leaves no entry in
      // attrs and a test can't find it there.
      if (auto* s = std::get_if<std::string>(&a.value)) rec.attrs[a.key] = *s;
    }
    // The record is built before the lock is taken, so the mutex covers just the push.
    std::lock_guard lock(records_mu_);
    records_.push_back(std::move(rec));
  }
  // Compares the whole message, case included, and returns the hits in arrival order; no match
  // gives an empty vector.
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
  // Differs from the host's os on every platform: "darwin" on a windows host, "windows" elsewhere.
  other.os = p.os == "windows" ? "darwin" : "windows";
  other.arch = "amd64";
  manifest::ModelXPU ox;
  // With vendor "all" and the same engines as the host entry, this one can be ruled out by os or
  // arch alone; a match on vendor and engine only would pick windows-only.bin. The engines are
  // copied here because the host entry moves them away below.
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

// Replaces a file that already exists, and n = 0 leaves an empty one. The temporary stream closes
// at the end of its statement, so the bytes are written out before the helper returns.
inline void WriteBytes(const std::filesystem::path& p, std::size_t n, char fill = 'x') {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, fill);
}

// A temporary root with "models" and "runtimes", and runtimes over it.
class ModelsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running at the same time out of each other's
    // folders.
    root_ = std::filesystem::temp_directory_path() /
            ("brindell_models_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(models_dir());
  }
  void TearDown() override {
    std::error_code ec;
    // A test may have taken rights away from the root, which would stop the removal. Only the root
    // itself gets them back, so rights removed deeper down must be restored by the test. The
    // error_code overloads keep teardown from throwing.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path models_dir() const { return root_ / "models"; }
  // <models>/<folder>/<host os>/<host arch>/<vendor>
  std::filesystem::path HostDir(const std::string& folder, const std::string& vendor = "cpu") const {
    auto p = manifest::CurrentPlatform();
    return models_dir() / folder / p.os / p.arch / vendor;
  }

  // Runtimes made within one test share the folders and the log. remove_model_entry_ is read here,
  // so a test sets it before calling Make.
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
  // Must stay declared before log_, whose initializer uses it; members are initialized in
  // declaration order.
  std::shared_ptr<KeepingHandler> handler_ = std::make_shared<KeepingHandler>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(handler_);
};

}  // namespace brindell::runtime::testutil
