// Test helpers of the image server kinds: a runtimes folder with the fake
// engine installed under the server's own name, its script beside it, the
// requests it recorded, and the processes running a file.
#pragma once

#include "base/file.h"
#include "manifest/platform.h"
#include "platform/process.h"
#include "runtime/base_test_util.h"
#include "runtime/start_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brindell::runtime::sd_cpp::testutil {

namespace fs = std::filesystem;
using nlohmann::json;

// One installed runtime package holding the fake as relative_exe.
struct FakeInstall {
  fs::path root;     // the runtimes folder
  fs::path install;  // the version folder
  fs::path exe;
  fs::path record;

  // Writes the script the fake reads at its next start.
  void Script(json script) const {
    script["record"] = record.string();
    ASSERT_TRUE(base::WriteFileAtomic(exe.string() + ".fake-engine.json", script.dump()));
  }
  // Every JSON line the fake recorded so far.
  std::vector<json> Records() const {
    std::vector<json> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }
  std::vector<json> Records(const std::string& event, const std::string& path = "") const {
    std::vector<json> out;
    for (auto& r : Records()) {
      if (r.value("event", "") == event && (path.empty() || r.value("path", "") == path)) out.push_back(r);
    }
    return out;
  }
};

inline FakeInstall InstallFake(const fs::path& root, const std::string& kind, const std::string& relative_exe) {
  auto p = manifest::CurrentPlatform();
  FakeInstall f;
  f.root = root;
  f.install = root / kind / p.os / p.arch / "cpu" / "1.0.0";
  f.exe = f.install / relative_exe;
  f.record = root / (kind + ".requests.jsonl");
  fs::create_directories(f.exe.parent_path());
  fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", f.exe, fs::copy_options::overwrite_existing);
  return f;
}

inline manifest::RuntimeManifest Manifest(const std::string& kind) {
  return runtime::testutil::HostManifest(kind,
                                         {runtime::testutil::Version("1.0.0", "https://example.invalid/p.zip", "ab")});
}

// The live (not zombie) processes running exe.
inline std::vector<pid_t> ProcessesOf(const fs::path& exe) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || !platform::ProcessRunning(pid)) continue;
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

// A folder of its own for each test.
inline fs::path TestDir(const std::string& prefix) {
  fs::path dir = fs::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()) + "_" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace brindell::runtime::sd_cpp::testutil
