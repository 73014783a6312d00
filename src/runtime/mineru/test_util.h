// Test helpers of the document service kinds: a runtimes folder with the
// fake engine installed as the service under a chosen package version, its
// script beside it, the requests it recorded, and the processes running it.
#pragma once

#include "base/file.h"
#include "manifest/platform.h"
#include "manifest/records.h"
#include "platform/process.h"
#include "runtime/base_test_util.h"
#include "runtime/health.h"
#include "runtime/start_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brindell::runtime::mineru::testutil {

namespace fs = std::filesystem;
using nlohmann::json;

struct FakeInstall {
  fs::path root;     // the runtimes folder
  fs::path install;  // the version folder
  fs::path exe;
  fs::path record;

  void Script(json script) const {
    script["record"] = record.string();
    ASSERT_TRUE(base::WriteFileAtomic(exe.string() + ".fake-engine.json", script.dump()));
  }
  std::vector<json> Records(const std::string& event = "") const {
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      json r = json::parse(line);
      if (event.empty() || r.value("event", "") == event) out.push_back(r);
    }
    return out;
  }
};

inline FakeInstall InstallFake(const fs::path& root, const std::string& kind, const std::string& exe,
                               const std::string& version) {
  auto p = manifest::CurrentPlatform();
  FakeInstall f;
  f.root = root;
  f.install = root / kind / p.os / p.arch / "cpu" / version;
  f.exe = f.install / exe;
  f.record = root / (kind + ".requests.jsonl");
  fs::create_directories(f.install);
  fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", f.exe, fs::copy_options::overwrite_existing);
  return f;
}

inline manifest::RuntimeManifest Manifest(const std::string& kind, const std::string& version) {
  return runtime::testutil::HostManifest(
      kind, {runtime::testutil::Version(version, "https://example.invalid/p.zip", "ab")});
}

// A model manifest whose entry for this host asks for runtime_version.
inline std::shared_ptr<const manifest::ModelManifest> ModelManifestNeeding(const std::string& name,
                                                                           const std::string& runtime_version) {
  auto p = manifest::CurrentPlatform();
  manifest::ModelManifest m;
  m.name = name;
  manifest::ModelXPU xpu;
  xpu.vendor = "all";
  xpu.runtime_version = runtime_version;
  manifest::ModelArchitecture a;
  a.arch = p.arch;
  a.os = p.os;
  a.xpus = std::vector<manifest::ModelXPU>{xpu};
  m.architectures = std::vector<manifest::ModelArchitecture>{a};
  return std::make_shared<const manifest::ModelManifest>(std::move(m));
}

// The live (not zombie) processes running exe.
inline std::vector<pid_t> ProcessesOf(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || !ProcessRunning(pid)) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) == exe) out.push_back(pid);
  }
  return out;
}

inline const StartModelError& StartErr(const base::Status& st) {
  static const StartModelError none{"", ""};
  if (st) return none;
  const StartModelError* e = AsStartModelError(st.error());
  return e ? *e : none;
}

// One detail of a start error; null when absent.
inline nlohmann::json Detail(const base::Status& st, const std::string& key) {
  const json& d = StartErr(st).Detail;
  return d.is_object() && d.contains(key) ? d[key] : json();
}

inline fs::path TestDir(const std::string& prefix) {
  fs::path dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

}  // namespace brindell::runtime::mineru::testutil
